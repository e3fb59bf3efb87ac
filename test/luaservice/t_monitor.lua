-- Monitors: one notice per monitor, with how the service ended; at once
-- for one that is gone already; none once taken back.
local orvane = require "orvane"
local check = require "check"

-- Monitors addr; returns a function that gives the notice's values, once
-- it has come (handle, reason, message), or nil.
local function watch(addr)
  local got = nil
  orvane.monitor(addr, function(...) got = table.pack(...) end)
  return function() return got end
end

local function notice_of(what, notice)
  check.eventually(true, function() return notice() ~= nil end, what .. ": a notice")
  return notice()
end

orvane.start(function()
  local cases = {
    { "normal exit", function(h) orvane.send(h, "lua", "exit") end, "exit", nil },
    { "error", function(h) orvane.send(h, "lua", "fail", "broken") end, "error", "broken" },
    { "killed", function(h) orvane.kill(h) end, "killed", nil },
  }
  for _, case in ipairs(cases) do
    local what, ending, reason, message = table.unpack(case)
    local h = orvane.newservice("s_echo")
    local notice = watch(h)
    ending(h)
    check.same({ n = 3, h, reason, message }, notice_of(what, notice), what)
  end

  -- a start function that raises ends its service with that error; it
  -- waits for our answer, which comes once this code has watched it
  orvane.dispatch("lua", function() end)
  local failing = orvane.launch("s_failstart", orvane.address(orvane.self()))
  local got = notice_of("a failed start", watch(failing))
  check.equal("error", got[2], "a failed start")
  check.equal(true, string.find(got[3], "start failed on purpose", 1, true) ~= nil, got[3])

  -- gone already, or never there: the notice comes at once
  local dead = orvane.newservice("s_echo")
  orvane.kill(dead)
  for _, addr in ipairs({ dead, ".nobody", "global_name" }) do
    check.same({ n = 3, addr, "gone", "no such service" }, notice_of(tostring(addr), watch(addr)), tostring(addr))
  end

  -- taken back: no notice
  local quiet = orvane.newservice("s_echo")
  local fired = false
  local ref = orvane.monitor(quiet, function() fired = true end)
  check.equal(true, orvane.demonitor(ref), "demonitor")
  check.equal(false, orvane.demonitor(ref), "demonitor again")
  local witness = watch(quiet)  -- a second monitor still hears of its end
  orvane.kill(quiet)
  notice_of("the second monitor", witness)
  check.equal(false, fired, "a monitor taken back")

  check.raises("orvane.monitor: a function expected", orvane.monitor, quiet, nil)
end)
