-- call, ret, deferred responses, errors across a call, call inside call.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  local echo = orvane.newservice("s_echo")
  check.same({ "a", 1, true }, { orvane.call(echo, "lua", "echo", "a", 1, true) })
  check.same({}, { orvane.call(echo, "lua", "nothing") })          -- no ret: empty answer
  check.same({ 6 }, { orvane.call(echo, "lua", "later", 3) })     -- deferred response
  check.raises("boom", orvane.call, echo, "lua", "raise", "boom") -- handler error
  check.raises("no such service", orvane.call, 0x00ffffff, "lua", "x")
  -- call inside call: the echo service calls a second service while it serves us
  local other = orvane.newservice("s_echo")
  check.same({ "inner", 7 }, { orvane.call(echo, "lua", "relay", other, "inner", 7) })
  -- a call pending while its service exits, or is killed
  check.raises("exited", orvane.call, echo, "lua", "exit")
  local victim = orvane.newservice("s_echo")
  orvane.fork(function()
    orvane.sleep(5)
    orvane.kill(victim)
  end)
  check.raises("gone", orvane.call, victim, "lua", "hang")
  orvane.kill(other)

  -- calls still queued at a service when it is killed fail: none waits for ever
  local busy = orvane.newservice("s_echo")
  orvane.send(busy, "lua", "busy", 100)
  local waiting = 0
  for i = 1, 500 do
    waiting = waiting + 1
    orvane.fork(function()
      pcall(orvane.call, busy, "lua", "echo", i)
      waiting = waiting - 1
    end)
  end
  orvane.yield()  -- every fork sends its call
  orvane.kill(busy)
  check.eventually(0, function() return waiting end, "callers of a killed service still waiting")

  -- a call with a deadline: no answer in time raises "timeout"; the answer
  -- that comes later is dropped, and counted
  local slow = orvane.newservice("s_echo")
  local function late() return orvane.call(orvane.self(), "debug", "STAT").late end
  local before = late()
  check.raises("call to " .. orvane.address(slow) .. " failed: timeout", orvane.timedcall, 2, slow, "lua", "slow", 20, "x")
  check.same({ "in time" }, { orvane.timedcall(500, slow, "lua", "slow", 1, "in time") })
  check.eventually(before + 1, late, "late answers dropped")
  check.same({ "unbounded" }, { orvane.timedcall(nil, slow, "lua", "slow", 5, "unbounded") })
  check.raises("no such service", orvane.timedcall, 10, 0x00ffffff, "lua", "x")
  check.raises("a time in centiseconds expected", orvane.timedcall, "soon", slow, "lua", "echo")
  orvane.kill(slow)
end)
