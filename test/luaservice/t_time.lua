-- sleep, fork, yield, wait/wakeup and timeout ordering.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  local log = {}
  local function note(x) log[#log + 1] = x end

  -- The forks register their sleeps only once main yields, so the times are
  -- spread far enough apart (centiseconds) that a slow, loaded (TSan) run
  -- still sees them in the order they were asked for.
  orvane.fork(function() orvane.sleep(50); note("sleep3") end)
  orvane.fork(function() orvane.sleep(10); note("sleep1") end)
  orvane.fork(function() note("fork") end)
  orvane.timeout(30, function() note("timeout2") end)
  note("main")
  orvane.sleep(70)
  check.same({ "main", "fork", "sleep1", "timeout2", "sleep3" }, log, "order")

  -- wait/wakeup with a token, and a sleep broken early
  local token = {}
  local woke
  orvane.fork(function() orvane.wait(token); woke = orvane.now() end)
  orvane.yield()
  check.equal(nil, woke, "before wakeup")
  check.equal(true, orvane.wakeup(token), "wakeup finds the waiter")
  check.equal(false, orvane.wakeup(token), "a second wakeup finds none")
  orvane.yield()
  check.equal("number", type(woke), "after wakeup")

  local sleeper = {}
  local result
  local t0 = orvane.now()
  orvane.fork(function() result = orvane.sleep(500, sleeper) end)
  orvane.yield()
  orvane.wakeup(sleeper)
  orvane.sleep(1)
  check.equal("BREAK", result, "a woken sleep")
  check.equal(true, orvane.now() - t0 < 400, "woken long before its time")

  check.equal(true, orvane.time() >= orvane.starttime(), "time")
end)
