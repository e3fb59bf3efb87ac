-- The far side of the pingpong benchmark: answers a call with its argument,
-- and answers a "ping" send with a "pong" send to whoever sent it.
local orvane = require "orvane"

orvane.start(function()
  orvane.dispatch("lua", function(_, source, cmd, n)
    if cmd == "call" then
      orvane.ret(n)
    elseif cmd == "ping" then
      orvane.send(source, "lua", "pong", n)
    end
  end)
end)
