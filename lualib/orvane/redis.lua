-- orvane.redis: a Redis client for Lua services. Commands look blocking
-- (the calling coroutine waits for its reply, the service goes on), and
-- many coroutines share one connection: their commands are pipelined on
-- it and the replies, which Redis sends in order, are handed back in
-- order. Replies are parsed by hiredis's reader (orvane.resp).
local orvane = require "orvane"
local resp = require "orvane.resp"
local dbstream = require "orvane.dbstream"

local pack = resp.pack
local coroutine_running = coroutine.running
local string_upper = string.upper

local redis = {}

-- A null inside an array reply (and a null reply in a pipeline's results).
redis.null = resp.null

-- An error reply inside an array (a failed command of MULTI ... EXEC) or in
-- a pipeline's results: { error = "the server's message" }.
local error_meta = resp.error_meta
error_meta.__tostring = function(e) return e.error end
function redis.is_error(v) return getmetatable(v) == error_meta end

redis.DEFAULT_CONNECT_TIMEOUT = 500  -- centiseconds
redis.DEFAULT_TIMEOUT = 1000

-- Commands that change how the connection answers: on a shared connection
-- they would hand replies to the wrong callers.
local PUBSUB = { SUBSCRIBE = true, PSUBSCRIBE = true, UNSUBSCRIBE = true, PUNSUBSCRIBE = true }

----------------------------------------------------------------------------
-- requests and replies

-- Each request waits in the connection's queue as a record { n (replies
-- wanted), sent (time), ok, value (one reply), replies (several), err },
-- which is also the token its coroutine sleeps on.
local function fail_all(c, why)
  c.reason = c.reason or why
  local q = c.queue
  for i = q.first, q.last do
    local w = q[i]
    q[i] = nil
    w.err = "redis: " .. c.reason
    orvane.wakeup(w)
  end
  q.first, q.last = 1, 0
end

local function finished(c, w)
  local q = c.queue
  q[q.first] = nil
  q.first = q.first + 1
  orvane.wakeup(w)
  local head = q[q.first]
  if head then c.stream:deadline(head.sent + c.timeout) else c.stream:deadline(nil) end
end

-- A message pushed to a subscriber (not the answer to a request).
local function pushed(c, ok, v)
  if not ok or type(v) ~= "table" then return false end
  local kind = v[1]
  if kind == "message" then
    c.messages:push("message", v[2], v[3])
  elseif kind == "pmessage" then
    c.messages:push("pmessage", v[3], v[4], v[2])
  else
    return false
  end
  return true
end

local function on_reply(c, ok, v)
  if c.messages and pushed(c, ok, v) then return end
  local q = c.queue
  local w = q[q.first]
  if w == nil then return fail_all(c, "a reply nobody asked for") end
  if w.n == 1 then
    w.ok, w.value = ok, v
    return finished(c, w)
  end
  local replies = w.replies
  if not ok then v = setmetatable({ error = v }, error_meta)
  elseif v == nil then v = redis.null end
  replies[#replies + 1] = v
  if #replies == w.n then finished(c, w) end
end

-- The connection's reader: every reply goes to the request at the head of
-- the queue. When the connection ends, every waiting request fails.
local function read_replies(c)
  local reader, stream = c.reader, c.stream
  local why
  while not why do
    if c.messages then c.messages:wait_room() end
    local data, err = stream:receive()
    if data == nil then
      why = err
    else
      local fed, ferr = pcall(reader.feed, reader, data)
      if not fed then why = ferr end
      while not why do
        local got, ok, v = pcall(reader.get, reader)
        if not got then why = ok
        elseif ok == nil then break
        else on_reply(c, ok, v) end
      end
    end
  end
  stream:close(why)
  fail_all(c, stream.reason or why or "closed")
  if c.messages then c.messages:close(c.reason) end
end

-- Writes made while a service handles one message go out together, in one
-- socket write, once the current coroutine has let go.
local function flush(c)
  local out = c.out
  c.out, c.flushing = {}, false
  if not c.reason and not c.stream:send(out) then fail_all(c, "closed") end
end

local function send(c, data)
  local out = c.out
  out[#out + 1] = data
  if not c.flushing then
    c.flushing = true
    orvane.fork(flush, c)
  end
end

-- Sends packed commands and waits for n replies.
local function request(c, data, n)
  if c.reason then error("redis: " .. c.reason, 0) end
  local q = c.queue
  local w = { n = n, sent = orvane.now(), replies = n > 1 and {} or nil }
  q.last = q.last + 1
  q[q.last] = w
  if q.first == q.last then c.stream:deadline(w.sent + c.timeout) end
  send(c, data)
  orvane.wait(w)
  if w.err then error(w.err, 0) end
  return w
end

----------------------------------------------------------------------------
-- connections

-- A connection record (stream, reader, queue, ...) is internal; users hold
-- an object whose unknown fields are commands, so the two are kept apart.

-- The reply of one command; an error reply raises the server's message.
local function command(c, name, ...)
  if PUBSUB[string_upper(name)] and not c.messages then
    error("redis: " .. name .. " needs a connection of its own: use redis.subscriber", 3)
  end
  local w = request(c, pack(name, ...), 1)
  if not w.ok then error(w.value, 0) end
  return w.value
end

local function pipeline(c, commands)
  local n = #commands
  if n == 0 then return {} end
  local packed = {}
  for i = 1, n do
    local cmd = commands[i]
    if PUBSUB[string_upper(cmd[1])] and not c.messages then
      error("redis: " .. cmd[1] .. " needs a connection of its own: use redis.subscriber", 3)
    end
    packed[i] = pack(table.unpack(cmd))
  end
  if n == 1 then
    local w = request(c, packed[1], 1)
    local v = w.value
    if not w.ok then v = setmetatable({ error = v }, error_meta)
    elseif v == nil then v = redis.null end
    return { v }
  end
  return request(c, table.concat(packed), n).replies
end

local function close(c)
  if c.reason then return end
  c.stream:close()
  fail_all(c, "closed")
end

-- Any method not defined is a command of that name: conn:set("k", "v"),
-- conn:hgetall("h").
local function command_methods(methods)
  methods.__index = methods
  setmetatable(methods, {
    __index = function(t, name)
      local cmd = string_upper(name)
      local f = function(self, ...) return self:command(cmd, ...) end
      t[name] = f
      return f
    end,
  })
end

local conn = {}
command_methods(conn)

-- conn:command(name, args...) -> the reply: a string, an integer, nil, or
-- a table for arrays. An error reply raises the server's message.
function conn:command(...) return command(self._conn, ...) end

-- conn:pipeline({ {name, args...}, ... }) -> the list of replies, in
-- order; an error reply is an error value (redis.is_error), a null is
-- redis.null. The commands go out in one write, so a MULTI ... EXEC block
-- in a pipeline is never interleaved with other coroutines' commands.
function conn:pipeline(commands) return pipeline(self._conn, commands) end

function conn:close() close(self._conn) end

-- A connection dropped without close() would stay open, its reader waiting
-- on the socket for ever; nothing waits on a connection nobody holds.
conn.__gc = conn.close

local function where(opts)
  return (opts.host or "127.0.0.1") .. ":" .. (opts.port or 6379)
end

-- Opens a connection record: connected, logged in, database selected.
local function open(opts)
  local stream, why = dbstream.open(opts.host or "127.0.0.1", opts.port or 6379,
    opts.connect_timeout or redis.DEFAULT_CONNECT_TIMEOUT)
  if stream == nil then
    error("redis: connect to " .. where(opts) .. " failed: " .. tostring(why), 0)
  end
  local c = {
    stream = stream, reader = resp.reader(), queue = { first = 1, last = 0 },
    out = {}, timeout = opts.timeout or redis.DEFAULT_TIMEOUT,
  }
  orvane.fork(read_replies, c)
  local ok, err = pcall(function()
    if opts.password then
      if opts.username then command(c, "AUTH", opts.username, opts.password)
      else command(c, "AUTH", opts.password) end
    end
    if opts.db and opts.db ~= 0 then command(c, "SELECT", opts.db) end
  end)
  if not ok then
    close(c)
    error(err, 0)
  end
  return c
end

-- connect{ host = "127.0.0.1", port = 6379, password = nil, username = nil,
-- db = 0, connect_timeout = 500, timeout = 1000 } -> a connection. Raises
-- when the server cannot be reached or refuses the password.
function redis.connect(opts)
  return setmetatable({ _conn = open(opts or {}) }, conn)
end

----------------------------------------------------------------------------
-- the pool of a service

local pool = {}
command_methods(pool)

-- The connection for a command: the commands of one round (those sent
-- while the service handles one message) go to one connection, written
-- together; the next round takes the next connection. A slot whose
-- connection has ended is connected again (one coroutine connects, the
-- others wait for it).
local function pick(p)
  local last = p.conns[p.last]
  if last and last.flushing and not last.reason then return last end
  local i = p.next
  p.next = i % p.size + 1
  p.last = i
  local c = p.conns[i]
  if c and not c.reason then return c end
  local waiting = p.connecting[i]
  if waiting then
    local co = coroutine_running()
    waiting[#waiting + 1] = co
    orvane.wait(co)
    c = p.conns[i]
    if c and not c.reason then return c end
    error(rawget(p, "last_error") or "redis: connection failed", 0)
  end
  waiting = {}
  p.connecting[i] = waiting
  local ok, res = pcall(open, p.opts)
  p.connecting[i] = nil
  if ok then p.conns[i] = res
  else p.conns[i], p.last_error = nil, res end
  for _, co in ipairs(waiting) do orvane.wakeup(co) end
  if not ok then error(res, 0) end
  return res
end

function pool:command(...) return command(pick(self), ...) end
function pool:pipeline(commands) return pipeline(pick(self), commands) end

-- Closes every connection (waiting requests fail).
function pool:close()
  for _, c in pairs(self.conns) do close(c) end
end
pool.__gc = pool.close

-- pool{ size = 1, ...connect options } -> a pool of size connections,
-- opened on first use and again after one has ended. Commands from many
-- coroutines are pipelined on each; a few connections are usually enough.
function redis.pool(opts)
  opts = opts or {}
  local size = opts.size or 1
  assert(math.type(size) == "integer" and size > 0, "redis pool size must be a positive integer")
  return setmetatable({ opts = opts, size = size, next = 1, last = 1, conns = {}, connecting = {} }, pool)
end

----------------------------------------------------------------------------
-- subscribers

-- Messages waiting for receive(). The reader stops reading while more than
-- MAX_MESSAGES wait, so a slow subscriber holds the rest back in the socket
-- (and the server cuts it off when its own output limit is reached).
local MAX_MESSAGES = 4096

local inbox = {}
inbox.__index = inbox

function inbox:push(...)
  self.last = self.last + 1
  self[self.last] = table.pack(...)
  if self.reader then orvane.wakeup(self.reader) end
end

function inbox:wait_room()
  while self.last - self.first + 1 > MAX_MESSAGES and not self.reason do
    self.writer = coroutine_running()
    orvane.wait(self.writer)
    self.writer = nil
  end
end

function inbox:close(reason)
  self.reason = reason
  if self.reader then orvane.wakeup(self.reader) end
end

local subscriber = {}
subscriber.__index = subscriber

-- Sends a (un)subscribe command and waits for its n confirmations.
local function subscription(s, name, list, n)
  local c = s.conn
  local w = request(c, pack(name, table.unpack(list)), n)
  for _, v in ipairs(w.replies or { w.value }) do
    if redis.is_error(v) or (not w.ok and w.n == 1) then
      error(redis.is_error(v) and v.error or w.value, 0)
    end
    if type(v) == "table" then
      local set = (v[1] == "subscribe" or v[1] == "unsubscribe") and s.channels or s.patterns
      if v[1] == "subscribe" or v[1] == "psubscribe" then set[v[2]] = true
      elseif v[2] ~= redis.null then set[v[2]] = nil end
    end
  end
end

local function count(set)
  local n = 0
  for _ in pairs(set) do n = n + 1 end
  return n
end

function subscriber:subscribe(...)
  local list = { ... }
  assert(#list > 0, "subscribe needs a channel")
  subscription(self, "SUBSCRIBE", list, #list)
end

function subscriber:psubscribe(...)
  local list = { ... }
  assert(#list > 0, "psubscribe needs a pattern")
  subscription(self, "PSUBSCRIBE", list, #list)
end

-- Without arguments: from every channel (pattern).
function subscriber:unsubscribe(...)
  local list = { ... }
  subscription(self, "UNSUBSCRIBE", list, #list > 0 and #list or math.max(count(self.channels), 1))
end

function subscriber:punsubscribe(...)
  local list = { ... }
  subscription(self, "PUNSUBSCRIBE", list, #list > 0 and #list or math.max(count(self.patterns), 1))
end

-- receive([timeout]) -> "message", channel, data, or "pmessage", channel,
-- data, pattern; nil and "timeout" after timeout centiseconds; nil and the
-- reason once the connection has ended.
function subscriber:receive(timeout)
  local box = self.conn.messages
  if box.first > box.last then
    if box.reason then return nil, "redis: " .. box.reason end
    local co = coroutine_running()
    box.reader = co
    if timeout then orvane.sleep(timeout, co) else orvane.wait(co) end
    box.reader = nil
    if box.first > box.last then
      if box.reason then return nil, "redis: " .. box.reason end
      return nil, "timeout"
    end
  end
  local m = box[box.first]
  box[box.first] = nil
  box.first = box.first + 1
  if box.writer and box.last - box.first + 1 <= MAX_MESSAGES // 2 then orvane.wakeup(box.writer) end
  return table.unpack(m, 1, m.n)
end

function subscriber:close() close(self.conn) end
subscriber.__gc = subscriber.close

-- subscriber{ ...connect options } -> a connection of its own for
-- publish/subscribe. It does not reconnect: after receive() reports the
-- end, make a new one and subscribe again.
function redis.subscriber(opts)
  local c = open(opts or {})
  c.messages = setmetatable({ first = 1, last = 0 }, inbox)
  return setmetatable({ conn = c, channels = {}, patterns = {} }, subscriber)
end

return redis
