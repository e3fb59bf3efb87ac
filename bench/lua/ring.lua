-- One actor of the ring benchmark: receiving k > 0 it sends k - 1 to its
-- successor; receiving 0 it tells the benchmark that the ring is done.
local orvane = require "orvane"

local owner = math.tointeger(...)
local successor

orvane.start(function()
  orvane.dispatch("lua", function(_, _, k, next_handle)
    if k == "next" then
      successor = next_handle
      return orvane.ret()
    end
    if k > 0 then
      orvane.send(successor, "lua", k - 1)
    else
      orvane.send(owner, "lua", "done")
    end
  end)
end)
