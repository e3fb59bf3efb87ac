-- Greets by name; asks the counter (by its name) how busy things are.
local orvane = require "orvane"

local greeting = ...

orvane.start(function()
  orvane.dispatch("lua", function(_, _, cmd, who)
    assert(cmd == "greet", "the greeter only greets")
    local total = orvane.call(".counter", "lua", "get")
    orvane.ret(string.format("%s, %s! (the counter is at %d)", greeting, who, total))
  end)
end)
