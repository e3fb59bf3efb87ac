-- The Redis client against a real server (started by the e2e test): every
-- reply type, binary and 16 MiB values, pipelines and MULTI, many
-- coroutines on one pool, pub/sub, passwords, timeouts, and a server
-- killed mid-request and started again.
local orvane = require "orvane"
local redis = require "orvane.redis"
local check = require "check"

local port = math.tointeger(tonumber(orvane.getenv("redis_port")))
local password = orvane.getenv("redis_password")
local server = orvane.getenv("dbserver") .. " redis %s " .. orvane.getenv("db_dir") .. "/redis"
local opts = { port = port, password = password }

local function server_command(what)
  local ok = os.execute(string.format(server, what) .. (what == "start" and (" " .. port .. " " .. password) or ""))
  assert(ok, "dbserver redis " .. what .. " failed")
end

local function test_passwords()
  check.raises("WRONGPASS", redis.connect, { port = port, password = "wrong" })
  local c = redis.connect({ port = port })
  check.raises("NOAUTH", c.get, c, "k")
  c:close()
  check.raises("redis: closed", c.get, c, "k")
end

local function test_types(c)
  check.equal("OK", c:set("s", "text"), "status reply")
  check.equal("text", c:get("s"), "bulk reply")
  check.equal(nil, c:get("missing"), "null reply")
  check.equal(11, c:incrby("n", 11), "integer reply")
  check.equal("integer", math.type(c:incr("n")), "integer type")
  c:set("f", 1.5)
  check.equal("1.5", c:get("f"), "float argument")
  c:set("big", math.maxinteger)
  check.equal(tostring(math.maxinteger), c:get("big"), "integer argument")
  c:del("list")
  check.equal(3, c:rpush("list", "a", "b", "c"), "rpush")
  check.same({ "a", "b", "c" }, c:lrange("list", 0, -1), "array reply")
  local m = c:mget("s", "missing")
  check.equal("text", m[1], "mget 1")
  check.equal(redis.null, m[2], "mget null keeps its place")
  check.equal(2, #m, "mget length")
  check.same({}, c:lrange("nolist", 0, -1), "empty array")
  c:hset("h", "f1", "v1", "f2", "v2")
  check.equal(4, #c:hgetall("h"), "hgetall")
  check.raises("ERR value is not an integer or out of range", c.incr, c, "s")
  check.raises("WRONGTYPE", c.get, c, "list")
  check.raises("ERR unknown command", c.command, c, "NOSUCHCOMMAND")
  check.raises("string or number expected, got table", c.set, c, "k", {})
  check.equal("text", c:get("s"), "the connection goes on after errors")
end

local function test_binary_and_large(c)
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  local all = table.concat(bytes) .. "\r\n$3\r\n*1\r\n" .. "\0\0"
  c:set("bin", all)
  check.equal(all, c:get("bin"), "every byte value")
  c:set("bin" .. all, "key")
  check.equal("key", c:get("bin" .. all), "binary key")
  local big = string.rep("0123456789abcdef", 1024 * 1024)  -- 16 MiB
  c:set("large", big)
  local back = c:get("large")
  check.equal(#big, #back, "16 MiB length")
  check.equal(true, back == big, "16 MiB content")
  check.equal(#big, c:strlen("large"), "strlen")
  c:del("large")
end

local function test_pipeline(c)
  local cmds = {}
  for i = 1, 100 do cmds[i] = { "SET", "p" .. i, i } end
  cmds[101] = { "INCR", "s" }           -- an error in the middle
  cmds[102] = { "GET", "nothing" }      -- null
  cmds[103] = { "GET", "p100" }
  local r = c:pipeline(cmds)
  check.equal(103, #r, "one reply per command")
  check.equal("OK", r[1], "first")
  check.equal(true, redis.is_error(r[101]), "error in a pipeline")
  check.equal("ERR value is not an integer or out of range", tostring(r[101]), "error text")
  check.equal(redis.null, r[102], "null in a pipeline")
  check.equal("100", r[103], "last")
  -- MULTI ... EXEC: the failing command's error is inside EXEC's array
  local t = c:pipeline({ { "MULTI" }, { "SET", "m", "1" }, { "INCR", "s" }, { "INCR", "m" }, { "EXEC" } })
  check.equal("QUEUED", t[2], "queued")
  local exec = t[5]
  check.equal("OK", exec[1], "exec set")
  check.equal(true, redis.is_error(exec[2]), "exec error")
  check.equal(2, exec[3], "exec incr")
  check.same({}, c:pipeline({}), "empty pipeline")
end

-- Many coroutines share the pool's connections: each gets its own replies.
local function test_concurrency(pool)
  pool:del("counter")
  local done, workers = 0, 64
  local me = coroutine.running()
  for w = 1, workers do
    orvane.fork(function()
      for i = 1, 50 do
        pool:set("own" .. w, w * 1000 + i)
        check.equal(tostring(w * 1000 + i), pool:get("own" .. w), "own value")
        pool:incr("counter")
      end
      done = done + 1
      if done == workers then orvane.wakeup(me) end
    end)
  end
  orvane.wait(me)
  check.equal("3200", pool:get("counter"), "every increment counted")
end

local function test_db_select()
  local c3 = redis.connect({ port = port, password = password, db = 3 })
  local c0 = redis.connect(opts)
  c3:set("only3", "x")
  check.equal("x", c3:get("only3"), "db 3")
  check.equal(nil, c0:get("only3"), "not in db 0")
  c3:close()
  c0:close()
end

-- Connections nobody holds any more are closed by the collector.
local function test_dropped(pool)
  -- the dropped connection by its name, the dropped subscriber by its
  -- subscription (no other subscriber is open now)
  local function dropped()
    local n = 0
    for line in string.gmatch(pool:client("LIST"), "[^\n]+") do
      if string.find(line, " name=dropped ", 1, true) or string.find(line, " sub=1 ", 1, true) then n = n + 1 end
    end
    return n
  end
  redis.connect(opts):client("SETNAME", "dropped")
  redis.subscriber(opts):subscribe("dropped")
  check.equal(2, dropped(), "two clients to drop")
  collectgarbage()
  collectgarbage()
  check.eventually(0, dropped, "dropped connections closed")
end

local function test_pubsub(pool)
  local sub = redis.subscriber(opts)
  sub:subscribe("news", "chat")
  sub:psubscribe("room.*")
  check.equal(1, pool:publish("news", "hello"), "one subscriber")
  check.same({ "message", "news", "hello" }, { sub:receive(100) }, "message")
  local payload = "bin\0\r\n" .. string.rep("z", 100000)
  pool:publish("room.7", payload)
  local kind, channel, data, pattern = sub:receive(100)
  check.same({ "pmessage", "room.7", "room.*" }, { kind, channel, pattern }, "pmessage")
  check.equal(true, data == payload, "binary payload")
  for i = 1, 200 do pool:publish("chat", i) end
  for i = 1, 200 do
    local _, _, d = sub:receive(100)
    check.equal(tostring(i), d, "messages in order")
  end
  check.same({ nil, "timeout" }, { sub:receive(5) }, "receive timeout")
  sub:unsubscribe("news")
  check.equal(0, pool:publish("news", "nobody"), "unsubscribed")
  sub:unsubscribe()
  sub:punsubscribe()
  check.raises("use redis.subscriber", pool.subscribe, pool, "x")
  sub:close()
  check.equal(nil, (sub:receive()), "closed subscriber")
end

local function test_timeouts()
  -- A request that gets no answer in time fails, and so does its connection.
  local c = redis.connect({ port = port, password = password, timeout = 20 })
  check.raises("redis: timeout", c.blpop, c, "never", 0)
  check.raises("redis: timeout", c.get, c, "k")
  -- A pool replaces the connection.
  local p = redis.pool({ port = port, password = password, timeout = 20 })
  check.raises("redis: timeout", p.blpop, p, "never", 0)
  check.equal("text", p:get("s"), "the pool reconnected")
  p:close()
  -- A server that never answers the connection.
  local silent = math.tointeger(tonumber(orvane.getenv("unanswered_port")))
  check.raises("connect timeout", redis.connect, { port = silent, connect_timeout = 20 })
end

-- The server dies while requests wait: they fail; the pool connects again
-- once the server is back.
local function test_server_killed(pool)
  local sub = redis.subscriber(opts)
  sub:subscribe("any")
  local me = coroutine.running()
  local errors, waiting = {}, 3
  for i = 1, waiting do
    orvane.fork(function()
      local ok, err = pcall(pool.blpop, pool, "never" .. i, 5)
      errors[#errors + 1] = ok and "answered" or err
      waiting = waiting - 1
      if waiting == 0 then orvane.wakeup(me) end
    end)
  end
  orvane.sleep(10)
  server_command("kill")
  orvane.wait(me)
  for _, e in ipairs(errors) do check.equal("redis: closed", e, "a waiting request fails") end
  local _, why = sub:receive()
  check.equal("redis: closed", why, "the subscriber learns")
  -- while the server is down: refused, or a connection whose end has not
  -- reached the service yet fails
  local ok, err = pcall(pool.get, pool, "s")
  check.equal(false, ok, "no server")
  check.equal(true, string.find(err, "Connection refused", 1, true) ~= nil or err == "redis: closed", err)
  server_command("start")
  orvane.sleep(10)  -- os.execute held the service: let the connections' ends in
  check.equal("OK", pool:set("again", "yes"), "the pool recovered")
  check.equal("yes", pool:get("again"), "and works")
end

orvane.start(function()
  test_passwords()
  local c = redis.connect(opts)
  test_types(c)
  test_binary_and_large(c)
  test_pipeline(c)
  c:close()
  local pool = redis.pool({ port = port, password = password, size = 2 })
  test_concurrency(pool)
  test_db_select()
  test_dropped(pool)
  test_pubsub(pool)
  test_timeouts()
  test_server_killed(pool)
  pool:close()
end)
