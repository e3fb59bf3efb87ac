-- Keeps a running total; "add" answers with the new total.
local orvane = require "orvane"

local total = 0

orvane.start(function()
  orvane.dispatch("lua", function(_, _, cmd, n)
    if cmd == "add" then
      total = total + n
      orvane.ret(total)
    elseif cmd == "get" then
      orvane.ret(total)
    else
      error("unknown command " .. tostring(cmd))
    end
  end)
end)
