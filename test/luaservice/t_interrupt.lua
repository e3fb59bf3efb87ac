-- Stopping a service that loops: signal 0 interrupts the running code and
-- keeps interrupting it until its callback returns (a pcall cannot swallow
-- it), a long pattern match is interrupted too, and kill stops the loop at
-- once, failing every call still waiting on the service.
local orvane = require "orvane"
local check = require "check"

-- The thread sanitizer delivers a signal only at a library call, which a
-- pattern match never makes.
local MATCH = orvane.getenv("sanitizer") ~= "thread" and "match" or nil
local LOOPS = { "spin", "spin_pcall", "spin_coroutine", "spin_wrap", "spin_yield", MATCH }

-- Calls loop with cmd in a fork; the call's pcall results once it ends.
local function call_in_fork(loop, cmd)
  local r = {}
  orvane.fork(function() r.result = table.pack(pcall(orvane.call, loop, "lua", cmd)) end)
  return r
end

orvane.start(function()
  for _, cmd in ipairs(LOOPS) do
    local loop = orvane.newservice("s_loop")
    -- newservice returns once the start function has; a ping answered means
    -- the script's first delivery is over too, so no interrupt below can
    -- fall on its last lines.
    orvane.call(loop, "lua", "ping")
    local r = call_in_fork(loop, cmd)
    -- An interrupt reaches only code that is running: repeat it until the
    -- loop has started and been stopped.
    check.eventually(true, function()
      orvane.signal(loop, 0)
      return r.result ~= nil
    end, "signal 0 stopping " .. cmd)
    check.equal(false, r.result[1], cmd .. " ended")
    check.equal(true, string.find(r.result[2], "interrupted", 1, true) ~= nil, r.result[2])
    check.same({ true, "alive" }, { check.finishes("ping after " .. cmd, orvane.call, loop, "lua", "ping") })
    orvane.kill(loop)
  end

  for _, cmd in ipairs(LOOPS) do
    local loop = orvane.newservice("s_loop")
    local r = call_in_fork(loop, cmd)
    orvane.sleep(5)  -- the loop runs
    local waiting, gone = 0, 0
    for _ = 1, 100 do
      waiting = waiting + 1
      orvane.fork(function()
        local ok, err = pcall(orvane.call, loop, "lua", "ping")
        if not ok and string.find(err, "the service is gone", 1, true) then gone = gone + 1 end
        waiting = waiting - 1
      end)
    end
    orvane.yield()  -- the pings are sent, and queue behind the loop
    orvane.kill(loop)
    check.eventually(true, function() return r.result ~= nil and waiting == 0 end, "kill stopping " .. cmd)
    check.equal(false, r.result[1], cmd .. " ended")
    check.equal(100, gone, "calls queued behind " .. cmd .. " that failed")
  end
end)
