-- A service with a shutdown hook that still calls another service, so the
-- services it needs are up while it finishes. The key "stopper_hook" set to
-- "hang" makes the hook never finish.
local orvane = require "orvane"

orvane.start(function()
  local echo = orvane.newservice("s_echo")
  local hang = orvane.getenv("stopper_hook") == "hang"
  orvane.onshutdown(function(why)
    orvane.error("stopper: stopping (" .. why .. ")")
    if hang then orvane.wait() end
    orvane.sleep(20)
    orvane.error("stopper: saved", orvane.call(echo, "lua", "echo", "the state"))
  end)
  orvane.error("stopper: ready")
end)
