-- Redis round trips from one Lua service: COROUTINES coroutines share a
-- pool of SIZE connections (with SIZE 0, each has a connection of its own,
-- one command in flight on each, as redis-benchmark's clients) and each
-- runs its share of REQUESTS commands, first SET for every request, then
-- GET, the way redis-benchmark's set and get tests do. Prints one RESULT
-- line per test, then stops the node. The configuration keys redis_port,
-- redis_password, pool_size, coroutines and requests say what to run.
local orvane = require "orvane"
local redis = require "orvane.redis"

local function setting(key) return math.tointeger(tonumber(orvane.getenv(key))) end
local port, password = setting("redis_port"), orvane.getenv("redis_password")
local size, coroutines, requests = setting("pool_size"), setting("coroutines"), setting("requests")

local function run(pools, command)
  local per = requests // coroutines
  local me = coroutine.running()
  local left = coroutines
  local value = "xxx"  -- redis-benchmark's default 3-byte value
  local t0 = orvane.now()
  for i = 1, coroutines do
    orvane.fork(function()
      local key = "key:" .. i
      local pool = pools[i] or pools[1]
      if command == "SET" then
        for _ = 1, per do pool:command("SET", key, value) end
      else
        for _ = 1, per do pool:command("GET", key) end
      end
      left = left - 1
      if left == 0 then orvane.wakeup(me) end
    end)
  end
  orvane.wait(me)
  local seconds = (orvane.now() - t0) / 100
  print(string.format("RESULT %s pool=%d coroutines=%d requests=%d seconds=%.2f per_second=%.0f",
    command, size, coroutines, per * coroutines, seconds, per * coroutines / seconds))
end

orvane.start(function()
  local pools = {}
  if size == 0 then
    for i = 1, coroutines do pools[i] = redis.connect({ port = port, password = password }) end
  else
    pools[1] = redis.pool({ port = port, password = password, size = size })
    -- connect every pooled connection before timing
    for _ = 1, size do pools[1]:command("PING") end
  end
  run(pools, "SET")
  run(pools, "GET")
  for _, p in ipairs(pools) do p:close() end
  orvane.abort()
end)
