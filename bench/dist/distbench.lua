-- The two-node workloads of the comparison with other runtimes
-- (bench/README.md), run by bench/dist/dist_driver.cpp on two nodes of one
-- cluster. Node 1 drives ("dist_workload", "dist_count"), node 2 serves
-- the global name "partner":
--   pingpong  node 1 sends an integer to the partner, which sends every
--             integer back; node 1 sends the next until COUNT came back
--   stream    a sender on node 1 sends COUNT integers, 1,000 per turn, to
--             the partner, which counts them and tells node 1's driver
-- Every message is one plain send ("lua" protocol) of a tag and an
-- integer. Times come from orvane.now() (centiseconds), around the
-- measured phase only; setup and one warm-up exchange come first.
local orvane = require "orvane"
local cluster = require "orvane.cluster"

local role = ...
local BATCH = 1000
local WORKLOAD = orvane.getenv("dist_workload")
local COUNT = math.tointeger(orvane.getenv("dist_count"))

local function now() return orvane.now() / 100 end

local function partner()
  local driver, got = nil, 0
  orvane.dispatch("lua", function(_, source, tag, n)
    if tag == "int" then
      orvane.send(source, "lua", "int", n)
    elseif tag == "count" then
      got = got + 1
      if got == COUNT then orvane.send(driver, "lua", "done") end
    elseif tag == "setup" then
      driver, got = n, 0
      orvane.ret(true)
    elseif tag == "warm" then
      orvane.ret(true)
    end
  end)
  assert(cluster.register("partner"))
end

local function sender()
  local target, sent = nil, 0
  local self = orvane.self()
  orvane.dispatch("lua", function(_, _, tag, a)
    if tag == "go" then target = a end
    local last = math.min(sent + BATCH, COUNT)
    for i = sent + 1, last do orvane.send(target, "lua", "count", i) end
    sent = last
    if sent < COUNT then orvane.send(self, "lua", "more") end
  end)
end

local function result(value)
  io.write(string.format("RESULT %.0f\n", value))
  io.flush()
  orvane.abort()
end

local function driver()
  assert(cluster.wait(2, 3000))
  local target
  repeat
    target = cluster.query("partner")
    if target == nil then orvane.sleep(1) end
  until target
  assert(orvane.call(target, "lua", "warm"))
  local start
  if WORKLOAD == "pingpong" then
    orvane.dispatch("lua", function(_, _, tag, n)
      if tag ~= "int" then return end
      if n == COUNT then return result(COUNT / (now() - start)) end
      orvane.send(target, "lua", "int", n + 1)
    end)
    start = now()
    orvane.send(target, "lua", "int", 1)
  else
    local s = orvane.newservice("distbench", "sender")
    assert(orvane.call(target, "lua", "setup", orvane.self()))
    orvane.dispatch("lua", function(_, _, tag)
      if tag == "done" then result(COUNT / (now() - start)) end
    end)
    start = now()
    orvane.send(s, "lua", "go", target)
  end
end

orvane.start(function()
  if role == "sender" then return sender() end
  if cluster.id() == 2 then return partner() end
  orvane.fork(driver)
end)
