-- Aborts the node while another service is stuck in an endless loop; with
-- the key "wait_for_ctrl_c" set it waits instead, for a stop from outside.
local orvane = require "orvane"

orvane.start(function()
  local loop = orvane.newservice("s_loop")
  orvane.send(loop, "lua", "spin")
  orvane.sleep(5)
  if orvane.getenv("wait_for_ctrl_c") then
    orvane.error("waiting with a service in a loop")
    return
  end
  orvane.error("aborting with a service in a loop")
  orvane.sleep(5)  -- let the logger write it
  orvane.abort()
end)
