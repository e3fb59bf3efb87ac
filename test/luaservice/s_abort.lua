-- Aborts the node while another service is stuck in an endless loop.
local orvane = require "orvane"

orvane.start(function()
  local loop = orvane.newservice("s_loop")
  orvane.send(loop, "lua", "spin")
  orvane.sleep(5)
  orvane.error("aborting with a service in a loop")
  orvane.sleep(5)  -- let the logger write it
  orvane.abort()
end)
