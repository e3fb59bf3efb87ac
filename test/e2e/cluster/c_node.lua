-- The service every node of the cluster tests runs. It serves the global
-- name "nodeN" (N: this node's id) and then plays the part that the
-- "cluster_test" key names, printing what it saw on standard output,
-- where the test reads it:
--   traffic  sends and calls to every other node, checks order and answers
--   kill     watches services of nodes 2 and 3 and keeps calls waiting on
--            node 3, which the test kills, and checks that the watches hear
--            how each ended, that the calls fail, that node 2 still answers,
--            that node 3 comes back
--   flood    floods node 2, which the test stops, until the link refuses
--   serve    only serves
-- The test and this service meet through files in "test_dir": the test
-- creates a file to say a step of its own is done.
local orvane = require "orvane"
local cluster = require "orvane.cluster"

local me = cluster.id()
local members = {}
for id in string.gmatch(orvane.getenv("test_members"), "%d+") do members[#members + 1] = math.tointeger(id) end
local dir = orvane.getenv("test_dir")

local function say(...)
  print(table.concat({ ... }, " "))
  io.stdout:flush()
end

local function await_file(name)
  while true do
    local f = io.open(dir .. "/" .. name)
    if f then return f:close() end
    orvane.sleep(5)
  end
end

-- What this node's service has received from each source: the next
-- sequence number it expects, and whether every one came in order.
local next_seq, in_order, big_seen = {}, {}, {}

local handler = {}

function handler.seq(source, n, blob)
  local want = next_seq[source] or 1
  if n ~= want then in_order[source] = false end
  if in_order[source] == nil then in_order[source] = true end
  next_seq[source] = n + 1
  if blob then big_seen[source] = (big_seen[source] or 0) + #blob end
end

function handler.echo(_, ...)
  orvane.ret(me, ...)
end

function handler.count(source)
  orvane.ret((next_seq[source] or 1) - 1, in_order[source] ~= false, big_seen[source] or 0)
end

function handler.fail()
  error("refused on purpose")
end

function handler.spawn(_, name)
  local s = orvane.newservice("c_ending")
  if name then assert(cluster.register(name, s)) end
  orvane.ret(s)
end

function handler.hold(_, cs)
  orvane.sleep(cs)
  orvane.ret("held")
end

local function serve()
  orvane.dispatch("lua", function(_, source, what, ...)
    local f = handler[what]
    if f == nil then error("no such request " .. tostring(what)) end
    f(source, ...)
  end)
  local ok, err = cluster.register("node" .. me)
  if not ok then say("FAIL register", err) end
end

local function check(cond, ...)
  if not cond then
    say("FAIL", me, ...)
    error("check failed", 2)
  end
end

local function expect_error(pattern, f, ...)
  local ok, err = pcall(f, ...)
  check(not ok, "no error for", pattern)
  check(string.find(err, pattern, 1, true), "error", err, "lacks", pattern)
end

local function await_members()
  for _, id in ipairs(members) do
    if id ~= me then
      local ok, err = cluster.wait(id, 3000)
      check(ok, "node", id, "not up:", err)
      while cluster.query("node" .. id) == nil do orvane.sleep(1) end
    end
  end
end

local COUNT = 3000
local BIG = string.rep("0123456789abcdef", 6250)  -- 100,000 bytes: sent in parts

local function traffic_to(id)
  local name = "node" .. id
  local target = cluster.query(name)
  check(target >> 24 == id, "the handle of", name, "is not on node", id)
  for n = 1, COUNT do
    -- Sends by handle and by global name, a large one between small ones,
    -- calls among them: all one ordered stream from this service.
    local blob = (n == COUNT // 2) and BIG or nil
    if n % 2 == 0 then orvane.send(target, "lua", "seq", n, blob) else cluster.send(name, "lua", "seq", n, blob) end
    if n % 500 == 0 then
      local who, a, b = orvane.call(target, "lua", "echo", n, "x")
      check(who == id and a == n and b == "x", "echo from", id, "came back as", who, a, b)
    end
  end
  local got, ordered, big = cluster.call(name, "lua", "count")
  check(got == COUNT and ordered and big == #BIG, "node", id, "got", got, "ordered", ordered, "big", big)
  expect_error("refused on purpose", orvane.call, target, "lua", "fail")
  expect_error("no such service :" .. string.format("%02x", id), orvane.call, (id << 24) | 0xffffff, "lua", "echo")
end

local function traffic()
  await_members()
  local others = 0
  for _, id in ipairs(members) do
    if id ~= me then
      others = others + 1
      orvane.fork(function()
        traffic_to(id)
        others = others - 1
      end)
    end
  end
  -- What no node serves fails at once.
  expect_error("no service has the global name nobody", orvane.call, "nobody", "lua", "echo")
  expect_error("node 9 is not a member", orvane.call, 0x09000001, "lua", "echo")
  -- A name taken on another node cannot be taken here.
  local other = members[1] == me and members[2] or members[1]
  local ok, err = cluster.register("node" .. other)
  check(not ok and string.find(err, "registered already", 1, true), "took a taken name:", tostring(err))
  while others > 0 do orvane.sleep(1) end
  local seen = {}
  for _, n in ipairs(cluster.nodes()) do seen[#seen + 1] = n.id .. "=" .. n.state end
  say("TRAFFIC OK", me, table.concat(seen, " "))
end

-- Watches of other nodes' services: how each one ended, by its handle.
local ended = {}
local function watch(target)
  return orvane.monitor(target, function(who, reason, message)
    ended[target] = { who = who, reason = reason, message = message }
  end)
end

local function await_end(target)
  while ended[target] == nil do orvane.sleep(1) end
  return ended[target]
end

-- The ends of node 2's services, as watched from here: an exit, an error,
-- a watch taken back, and services that are not there.
local function watch_node2()
  local a, b, c = orvane.call("node2", "lua", "spawn", "ending"), orvane.call("node2", "lua", "spawn"),
    orvane.call("node2", "lua", "spawn")
  check(cluster.query("ending") == a, "the global name of a service of node 2 is not known here")
  watch(a)
  watch(b)
  orvane.demonitor(watch(c))
  orvane.send(c, "lua", "exit")
  orvane.send(a, "lua", "exit")
  orvane.send(b, "lua", "error")
  local e = await_end(a)
  check(e.who == a and e.reason == "exit" and e.message == nil, "a's end was", e.reason, e.message)
  -- Its node dropped its name when it ended, before that node's notice.
  check(cluster.query("ending") == nil, "the name of a service that ended outlived it")
  e = await_end(b)
  check(e.reason == "error" and string.find(e.message, "ended on purpose", 1, true), "b's end was", e.reason,
    e.message)
  local dead, stranger = 0x02ffffff, 0x09000001
  watch(dead)
  watch(stranger)
  check(await_end(dead).reason == "gone", "a dead handle's end was", ended[dead].reason)
  e = await_end(stranger)
  check(e.reason == "gone" and string.find(e.message, "node 9 is not a member", 1, true), "a stranger's end was",
    e.reason, e.message)
  orvane.sleep(10)
  check(ended[c] == nil, "a watch taken back was told", ended[c] and ended[c].reason)
end

local function kill()
  local events = {}
  cluster.watch(function(event, id, detail)
    if id == 3 then events[#events + 1] = event .. " " .. detail end
  end)
  await_members()
  watch_node2()
  local target = cluster.query("node3")
  watch(target)
  local failures = {}
  for i = 1, 5 do
    orvane.fork(function()
      local ok, err = pcall(orvane.call, target, "lua", "hold", 6000)
      failures[#failures + 1] = ok and "answered" or err
    end)
  end
  -- Traffic to node 2 goes on all along.
  local stop = false
  local calls = 0
  orvane.fork(function()
    while not stop do
      local who = orvane.call("node2", "lua", "echo")
      check(who == 2, "node 2 answered as", who)
      calls = calls + 1
      orvane.sleep(1)
    end
  end)
  orvane.sleep(20)
  say("HOLDING")
  while #failures < 5 do orvane.sleep(1) end
  for _, err in ipairs(failures) do check(string.find(err, "node 3 (", 1, true), "the call failed with", err) end
  local e = await_end(target)
  check(e.reason == "nodedown" and string.find(e.message, "node 3 (", 1, true), "node 3's service ended as",
    e.reason, e.message)
  -- A watch of a node that is down is told so: at once, or when the
  -- attempt to link again that is under way fails.
  local later = target + 1
  watch(later)
  e = await_end(later)
  check(e.reason == "nodedown" and string.find(e.message, "node 3 (", 1, true), "a watch of a lost node got",
    e.reason, e.message)
  check(cluster.query("node3") == nil, "node3's name outlived its node")
  -- Node 1 links to node 3 again and again: a call fails at once ("is
  -- down"), or when the attempt under way fails ("went down").
  expect_error("node 3 (", orvane.call, target, "lua", "echo")
  local before = calls
  orvane.sleep(20)
  check(calls > before, "node 2 stopped answering")
  say("FAILED OVER", failures[1])
  await_file("restarted")
  local ok, err = cluster.wait(3, 3000)
  check(ok, "node 3 did not come back:", err)
  while cluster.query("node3") == nil do orvane.sleep(1) end
  local who = orvane.call("node3", "lua", "echo")
  check(who == 3, "node 3 answered as", who)
  stop = true
  -- Told at once that node 3 was up, then of its going and its return.
  check(events[1] and events[1]:find("^up") and events[2] and events[2]:find("^down") and events[3]
    and events[3]:find("^up"), "node events were", table.concat(events, "; "))
  say("REJOINED")
end

local function flood()
  await_members()
  say("LINKED")
  await_file("stopped")
  -- 240 MB of plain sends: they are taken until the link's queue is full;
  -- past it each comes back as an error without a session.
  local notices = 0
  orvane.dispatch("error", function() notices = notices + 1 end)
  local blob = string.rep("x", 60000)
  local sent = 0
  while sent < 4096 do
    orvane.send("node2", "lua", "seq", 1, blob)
    sent = sent + 1
    if sent % 16 == 0 then orvane.sleep(0) end
  end
  -- A call that does not fit fails at once.
  local ok, err = pcall(orvane.call, "node2", "lua", "echo", blob)
  check(not ok, "a stopped node answered")
  say("REFUSED", sent, notices, err)
end

orvane.start(function()
  serve()
  local part = orvane.getenv("cluster_test")
  if part == "traffic" then orvane.fork(traffic)
  elseif part == "kill" then orvane.fork(kill)
  elseif part == "flood" then orvane.fork(flood)
  end
end)
