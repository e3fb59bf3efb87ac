-- Redis round trips from one Lua service: COROUTINES coroutines share a
-- pool of SIZE connections and each runs its share of REQUESTS commands,
-- first SET for every request, then GET, the way redis-benchmark's set and
-- get tests do. Prints one RESULT line per test, then stops the node.
-- The configuration keys redis_port, redis_password, pool_size, coroutines
-- and requests say what to run.
local orvane = require "orvane"
local redis = require "orvane.redis"

local function setting(key) return math.tointeger(tonumber(orvane.getenv(key))) end
local port, password = setting("redis_port"), orvane.getenv("redis_password")
local size, coroutines, requests = setting("pool_size"), setting("coroutines"), setting("requests")

local function run(pool, command)
  local per = requests // coroutines
  local me = coroutine.running()
  local left = coroutines
  local value = "xxx"  -- redis-benchmark's default 3-byte value
  local t0 = orvane.now()
  for i = 1, coroutines do
    orvane.fork(function()
      local key = "key:" .. i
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
  local pool = redis.pool({ port = port, password = password, size = size })
  -- connect every pooled connection before timing
  for _ = 1, size do pool:command("PING") end
  run(pool, "SET")
  run(pool, "GET")
  pool:close()
  orvane.abort()
end)
