-- The Lua services benchmark: runs the workload named by the "bench" key,
-- reports one RESULT line to the logger and stops the node.
--   pingpong_call  two services, bench_count round trips of call/ret
--   pingpong_send  two services, bench_count round trips of send/send
--   ring           bench_ring services in a ring, bench_count hops
--   spawn          bench_count idle services started one after another
local orvane = require "orvane"
local benchlib = require "benchlib"

local clock = benchlib.clock
local threads = orvane.getenv("thread")
local count = math.tointeger(tonumber(orvane.getenv("bench_count")))

local function result(workload, fmt, ...)
  orvane.error(string.format("RESULT workload=%s threads=%s " .. fmt, workload, threads, ...))
end

local workloads = {}

function workloads.pingpong_call()
  local peer = orvane.newservice("peer")
  local call = orvane.call
  local t0 = clock()
  for i = 1, count do
    call(peer, "lua", "call", i)
  end
  local dt = clock() - t0
  result("pingpong_call", "roundtrips=%d seconds=%.3f rate=%.0f", count, dt, count / dt)
end

function workloads.pingpong_send()
  local peer = orvane.newservice("peer")
  local send = orvane.send
  local token = {}
  orvane.dispatch("lua", function(_, _, cmd, n)
    assert(cmd == "pong")
    if n < count then
      send(peer, "lua", "ping", n + 1)
    else
      orvane.wakeup(token)
    end
  end)
  local t0 = clock()
  send(peer, "lua", "ping", 1)
  orvane.wait(token)
  local dt = clock() - t0
  result("pingpong_send", "roundtrips=%d seconds=%.3f rate=%.0f", count, dt, count / dt)
end

function workloads.ring()
  local size = math.tointeger(tonumber(orvane.getenv("bench_ring")))
  local self = orvane.self()
  local members = {}
  for i = 1, size do
    members[i] = orvane.newservice("ring", self)
  end
  for i = 1, size do
    orvane.call(members[i], "lua", "next", members[i % size + 1])
  end
  local token = {}
  orvane.dispatch("lua", function(_, _, cmd)
    assert(cmd == "done")
    orvane.wakeup(token)
  end)
  local t0 = clock()
  orvane.send(members[1], "lua", count)
  orvane.wait(token)
  local dt = clock() - t0
  result("ring", "services=%d hops=%d seconds=%.3f rate=%.0f", size, count, dt, count / dt)
end

function workloads.spawn()
  local used0 = benchlib.used()
  local handles = {}
  local t0 = clock()
  for i = 1, count do
    handles[i] = orvane.newservice("idle")
  end
  local dt = clock() - t0
  orvane.sleep(10)  -- let the last starts settle (their first messages are freed)
  local used = benchlib.used() - used0
  local accounted, lua = 0, 0
  local per_service = benchlib.services()
  for i = 1, count do
    accounted = accounted + (per_service[handles[i]] or 0)
    lua = lua + orvane.call(handles[i], "lua")
  end
  result("spawn", "services=%d seconds=%.3f us_per_spawn=%.1f accounted_per_service=%.0f "
    .. "lua_state_per_service=%.0f process_growth_per_service=%.0f",
    count, dt, dt / count * 1e6, accounted / count, lua / count, used / count)
end

orvane.start(function()
  local name = orvane.getenv("bench")
  local run = workloads[name]
  if run == nil then
    orvane.error("RESULT workload=" .. tostring(name) .. " unknown")
  else
    run()
  end
  orvane.sleep(10)  -- let the logger write the result before everything stops
  orvane.abort()
end)
