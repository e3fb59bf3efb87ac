-- Run with "call_timeout" set to 1 (second): a call that names no deadline
-- gives up after it; newservice and timedcall with no deadline wait as long
-- as it takes.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  local echo = orvane.newservice("s_echo")
  check.raises("failed: timeout", orvane.call, echo, "lua", "slow", 300, "x")
  check.same({ "y" }, { orvane.timedcall(nil, echo, "lua", "slow", 120, "y") })
  orvane.kill(orvane.newservice("s_slowstart", 120))
end)
