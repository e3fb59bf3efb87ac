-- A service that stays in its start function for a while (the centiseconds
-- of its argument; a minute without one), to be seen starting.
local orvane = require "orvane"
local cs = tonumber((...)) or 6000

orvane.start(function()
  orvane.error("slowstart: starting")
  orvane.sleep(cs)
end)
