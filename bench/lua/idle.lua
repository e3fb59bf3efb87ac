-- An idle service for the spawn benchmark: it only answers how much memory
-- its Lua state holds.
local orvane = require "orvane"

orvane.start(function()
  orvane.dispatch("lua", function()
    orvane.ret(orvane.memory())
  end)
end)
