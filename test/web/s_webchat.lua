-- The chat and the web chat of the examples on ports the system picks
-- (each logs its port), for the browser test.
local orvane = require "orvane"

orvane.start(function()
  orvane.newservice("chat", "127.0.0.1:0")
  orvane.newservice("webchat", "127.0.0.1:0")
end)
