-- Code reload: the code cache cleared for services started afterwards, and
-- a running service replaced by a new version of its file, keeping its
-- state and every message sent meanwhile; a failing new version leaves the
-- old one running. The service's file is written in the "test_dir" folder.
local orvane = require "orvane"
local check = require "check"

local dir = assert(orvane.getenv("test_dir"), "the test_dir key")

-- A counter that keeps what it was sent; `start` is its start function's
-- body.
local function write_counter(version, start)
  local f = assert(io.open(dir .. "/s_counter.lua", "w"))
  f:write(string.format([[
local orvane = require "orvane"
local state = orvane.takeover() or { sum = 0, seen = {} }
orvane.handover(function() return state end)
orvane.dispatch("lua", function(_, _, cmd, n)
  if cmd == "add" then
    state.sum = state.sum + n
    state.seen[#state.seen + 1] = { n, %d }
  elseif cmd == "get" then
    orvane.ret(%d, state.sum, state.seen, state.swap)
  end
end)
orvane.start(function() %s end)
]], version, version, start or ""))
  f:close()
end

orvane.start(function()
  write_counter(1)
  local counter = orvane.newservice("s_counter")
  check.equal(1, orvane.call(counter, "lua", "get"), "first version")

  -- the cache keeps the compiled file until it is cleared
  -- (its start notes how many messages were handled while it ran)
  write_counter(2, "local before = #state.seen; orvane.sleep(20); state.swap = { before, #state.seen }")
  local other = orvane.newservice("s_counter")
  check.equal(1, orvane.call(other, "lua", "get"), "a service started from the cache")
  orvane.clearcache()
  orvane.kill(other)
  other = orvane.newservice("s_counter")
  check.equal(2, orvane.call(other, "lua", "get"), "a service started after the cache was cleared")
  orvane.kill(other)

  -- reloaded while messages keep coming: the new version's start sleeps,
  -- so some of them come during the swap
  local sent, n, sending = 0, 0, 0
  local function send_some(count)
    sending = sending + 1
    for _ = 1, count do
      n = n + 1
      orvane.send(counter, "lua", "add", n)
      sent = sent + n
      if n % 10 == 0 then orvane.sleep(1) end
    end
    sending = sending - 1
  end
  send_some(10)
  orvane.fork(send_some, 100)
  local sent_before = n
  check.equal(true, orvane.reload(counter), "reload")
  check.equal(true, n > sent_before, "messages sent during the reload")
  check.eventually(0, function() return sending end, "senders")
  local version, sum, seen, swap = orvane.call(counter, "lua", "get")
  check.equal(2, version, "version after the reload")
  check.equal(swap[1], swap[2], "messages handled while the new version started")
  check.equal(sent, sum, "the sum of every message sent")
  local handled_by = {}
  for i, s in ipairs(seen) do
    check.equal(i, s[1], "message " .. i .. " in order")
    handled_by[s[2]] = (handled_by[s[2]] or 0) + 1
    check.equal(true, s[2] >= (seen[i - 1] or s)[2], "message " .. i .. " after the new version's first")
  end
  check.equal(true, handled_by[2] ~= nil and handled_by[2] > 0, "messages handled by the new version")

  -- new versions that fail: the old one runs on, and no message is lost
  local failing = {
    { "orvane.sleep(5); error('version 3 is broken')", "its start failed: " },
    { nil, "its script failed: " },  -- the file itself raises
  }
  for _, f in ipairs(failing) do
    write_counter(3, f[1])
    if f[1] == nil then
      local file = assert(io.open(dir .. "/s_counter.lua", "a"))
      file:write("error('not even a script')\n")
      file:close()
    end
    orvane.fork(send_some, 20)
    check.raises(f[2], orvane.reload, counter)
    check.eventually(0, function() return sending end, "senders")
    version, sum = orvane.call(counter, "lua", "get")
    check.equal(2, version, "the version after a failed reload")
    check.equal(sent, sum, "the sum after a failed reload")
  end
  write_counter(4, "syntax error here")
  check.raises("s_counter.lua", orvane.reload, counter)
  check.raises("service 'nosuch' not found", orvane.reload, counter, "nosuch")
  check.equal(2, orvane.call(counter, "lua", "get"), "the version after a file that does not compile")
  orvane.kill(counter)
end)
