-- Leaves another service stuck in an endless loop and waits: only a stop
-- from outside (Ctrl-C) ends the node.
local orvane = require "orvane"

orvane.start(function()
  local loop = orvane.newservice("s_loop")
  orvane.send(loop, "lua", "spin")
  orvane.sleep(5)
  orvane.error("waiting with a service in a loop")
end)
