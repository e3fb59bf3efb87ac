-- Fails its start, but only once the service named by its argument has
-- answered it: whoever started it has had the time to monitor it.
local orvane = require "orvane"
local after = ...

orvane.start(function()
  orvane.call(after, "lua", "go?")
  error("start failed on purpose")
end)
