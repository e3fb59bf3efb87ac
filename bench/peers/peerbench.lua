-- The actor workloads of the comparison with other runtimes as Lua
-- services (bench/README.md, "Comparison with other runtimes"); the Lua
-- twin of the native module peerbench.
--
--   peerbench            the driver (the bootstrap service): reads
--                        "peer_workload" and "peer_args", sets the workload
--                        up, times it and prints "RESULT <number>"
--   peerbench ROLE ...   one actor: pp, ring, sender, receiver, spawner,
--                        spawnee, or "idle DRIVER"
--
-- Every message of a measured phase is one plain send of one integer (the
-- "lua" protocol); setting up and the phases' start and end go by the
-- "control" protocol (a tag and a few integers), as the native module uses
-- message types. Times come from orvane.now() (centiseconds).
local orvane = require "orvane"
local c = require "orvane.core"

local role, arg1 = ...
local BATCH = 1000

local function now() return c.now() / 100 end

local function rss_bytes()
  local f = io.open("/proc/self/status")
  local kb = tonumber(f:read("a"):match("VmRSS:%s*(%d+)"))
  f:close()
  return kb * 1024
end

local function result(value)
  io.write(string.format("RESULT %.0f\n", value))
  io.flush()
  orvane.abort()
end

orvane.register_protocol {
  name = "control", id = 12, pack = orvane.pack, unpack = orvane.unpack,
}

local actors = {}

-- pingpong: the side with count > 0 counts rounds; the other echoes.
function actors.pp()
  local driver, peer, count
  orvane.dispatch("lua", function(_, source, i)
    if count == 0 then
      orvane.send(source, "lua", i)
    elseif i == count then
      orvane.send(driver, "control", "done")
    else
      orvane.send(peer, "lua", i + 1)
    end
  end)
  orvane.dispatch("control", function(_, _, tag, a, b, n)
    if tag == "go" then
      orvane.send(peer, "lua", 1)
    elseif tag == "setup" then
      driver, peer, count = a, b, n
      orvane.send(driver, "control", "ack")
    end
  end)
end

function actors.ring()
  local driver, succ
  orvane.dispatch("lua", function(_, _, k)
    if k > 0 then
      orvane.send(succ, "lua", k - 1)
    else
      orvane.send(driver, "control", "done")
    end
  end)
  orvane.dispatch("control", function(_, _, _, a, b)
    driver, succ = a, b
    orvane.send(driver, "control", "ack")
  end)
end

function actors.sender()
  local driver, recv, count, sent = nil, nil, 0, 0
  local self = orvane.self()
  orvane.dispatch("control", function(_, _, tag, a, b, n)
    if tag == "go" or tag == "more" then
      local last = math.min(sent + BATCH, count)
      for i = sent + 1, last do orvane.send(recv, "lua", i) end
      sent = last
      if sent < count then orvane.send(self, "control", "more") end
    elseif tag == "setup" then
      driver, recv, count = a, b, n
      orvane.send(driver, "control", "ack")
    end
  end)
end

function actors.receiver()
  local driver, total, got = nil, 0, 0
  orvane.dispatch("lua", function()
    got = got + 1
    if got == total then orvane.send(driver, "control", "done") end
  end)
  orvane.dispatch("control", function(_, _, _, a, _, n)
    driver, total = a, n
    orvane.send(driver, "control", "ack")
  end)
end

function actors.spawner()
  local driver, count, down = nil, 0, 0
  orvane.dispatch("control", function(_, _, tag, a, _, n)
    if tag == "go" then
      for _ = 1, count do orvane.launch("peerbench", "spawnee") end
    elseif tag == "setup" then
      driver, count = a, n
      c.command("MONITOR", orvane.address(orvane.self()))
      orvane.send(driver, "control", "ack")
    end
  end)
  orvane.dispatch("system", function() end)
  -- The node's exit monitor (MONITOR) reports each end with an "exit" notice.
  orvane.dispatch("exit", function()
    down = down + 1
    if down == count then orvane.send(driver, "control", "done") end
  end)
end

-- Its start does nothing but exit.
function actors.spawnee()
  orvane.exit()
end

function actors.idle()
  orvane.send(math.tointeger(tonumber(arg1)), "control", "ready")
end

local function driver()
  local workload = orvane.getenv("peer_workload")
  local a1, a2 = string.match(orvane.getenv("peer_args"), "(%d+)%s*(%d*)")
  a1, a2 = math.tointeger(a1), math.tointeger(a2)
  local self = orvane.self()
  local acks, wanted, go, start, count = 0, 0, nil, 0, a1
  local rss_before, ready, keep = 0, 0, {}

  local function launch(...)
    return assert(orvane.launch("peerbench", ...), "cannot launch an actor")
  end

  orvane.dispatch("control", function(_, _, tag)
    if tag == "ack" then
      acks = acks + 1
      if acks == wanted then
        start = now()
        go()
      end
    elseif tag == "done" then
      result(count / (now() - start))
    elseif tag == "ready" then
      ready = ready + 1
      if ready == a1 then result((rss_bytes() - rss_before) / a1) end
    end
  end)

  if workload == "pingpong" then
    local a, b = launch("pp"), launch("pp")
    orvane.send(a, "control", "setup", self, b, a1)
    orvane.send(b, "control", "setup", self, a, 0)
    wanted = 2
    go = function() orvane.send(a, "control", "go") end
  elseif workload == "ring" then
    for k = 1, a1 do keep[k] = launch("ring") end
    for k = 1, a1 do orvane.send(keep[k], "control", "setup", self, keep[k % a1 + 1]) end
    wanted, count = a1, a2
    go = function() orvane.send(keep[1], "lua", a2) end
  elseif workload == "fanin" then
    local recv = launch("receiver")
    orvane.send(recv, "control", "setup", self, 0, a1 * a2)
    for k = 1, a1 do
      keep[k] = launch("sender")
      orvane.send(keep[k], "control", "setup", self, recv, a2)
    end
    wanted, count = a1 + 1, a1 * a2
    go = function() for k = 1, a1 do orvane.send(keep[k], "control", "go") end end
  elseif workload == "spawn" then
    local spawner = launch("spawner")
    orvane.send(spawner, "control", "setup", self, 0, a1)
    wanted = 1
    go = function() orvane.send(spawner, "control", "go") end
  elseif workload == "spawnmem" then
    rss_before = rss_bytes()
    for k = 1, a1 do keep[k] = launch("idle", self) end
  else
    io.stderr:write("peerbench: unknown workload " .. tostring(workload) .. "\n")
    orvane.abort()
  end
end

orvane.start(role and actors[role] or driver)
