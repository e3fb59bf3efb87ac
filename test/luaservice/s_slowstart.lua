-- A service that stays in its start function for a minute, to be seen
-- starting.
local orvane = require "orvane"

orvane.start(function()
  orvane.error("slowstart: starting")
  orvane.sleep(6000)
end)
