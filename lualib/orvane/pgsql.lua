-- orvane.pgsql: a PostgreSQL client for Lua services, speaking the
-- frontend/backend protocol (version 3) over the node's sockets. Queries
-- use the extended protocol: the SQL text and the parameter values travel
-- in separate messages, so values are never spliced into SQL. Each
-- statement is prepared once per connection and kept; the server's
-- messages are decoded by orvane.pgwire.
local orvane = require "orvane"
local pgwire = require "orvane.pgwire"
local dbstream = require "orvane.dbstream"

local string_pack, string_format = string.pack, string.format
local coroutine_running = coroutine.running
local math_type = math.type

local pgsql = {}

-- SQL NULL, in rows and as a parameter (nil works as a parameter too).
pgsql.null = pgwire.null

pgsql.DEFAULT_CONNECT_TIMEOUT = 500  -- centiseconds
pgsql.DEFAULT_TIMEOUT = 1000

-- Prepared statements kept per connection; past this the oldest is closed.
local MAX_STATEMENTS = 256

----------------------------------------------------------------------------
-- errors

-- Errors are tables: the server's fields (severity, sqlstate, message,
-- detail, hint, ...) or, for the client's own failures, only a message.
local error_meta = {}
error_meta.__tostring = function(e)
  if e.sqlstate then return string_format("%s %s: %s", e.severity or "ERROR", e.sqlstate, e.message or "") end
  return "pgsql: " .. tostring(e.message)
end
function pgsql.is_error(v) return getmetatable(v) == error_meta end

local function raise(fields)
  error(setmetatable(fields, error_meta), 0)
end

local function fail(message)
  raise({ message = message })
end

----------------------------------------------------------------------------
-- messages to the server

local function message(tag, body)
  return tag .. string_pack(">I4", #body + 4) .. body
end

-- Parameter type ids the encoding depends on.
local OID_BYTEA = 17
local INTEGER_OIDS = { [20] = true, [21] = true, [23] = true, [26] = true }

-- One parameter value: its bytes (nil for NULL) and format (1 binary).
local function encode_param(v, oid, i)
  if v == nil or v == pgsql.null then return nil, 0 end
  local t = type(v)
  if t == "string" then return v, oid == OID_BYTEA and 1 or 0 end
  if t == "boolean" then return v and "true" or "false", 0 end
  if t == "number" then
    if math_type(v) == "integer" then return string_format("%d", v), 0 end
    if v ~= v then return "NaN", 0 end
    if v == math.huge then return "Infinity", 0 end
    if v == -math.huge then return "-Infinity", 0 end
    -- 3.0 for an integer column: the server would refuse "3.0".
    if INTEGER_OIDS[oid] and math.tointeger(v) then return string_format("%d", math.tointeger(v)), 0 end
    return string_format("%.17g", v), 0
  end
  fail(string_format("parameter %d: can't send a %s", i, t))
end

-- Bind (unnamed portal) + Execute + Sync for a prepared statement.
local function bind_execute(st, n, ...)
  local oids = st.oids
  local formats, values = {}, {}
  for i = 1, n do
    local bytes, format = encode_param(select(i, ...), oids[i], i)
    formats[i] = string_pack(">i2", format)
    values[i] = bytes and string_pack(">s4", bytes) or string_pack(">i4", -1)
  end
  local bind = { "\0", st.name, "\0", string_pack(">I2", n), table.concat(formats),
    string_pack(">I2", n), table.concat(values), st.result_formats }
  return message("B", table.concat(bind)) .. message("E", "\0\0\0\0\0") .. message("S", "")
end

local function parse_describe(name, sql)
  if string.find(sql, "\0", 1, true) then fail("the SQL text contains a zero byte") end
  return message("P", name .. "\0" .. sql .. "\0\0\0") .. message("D", "S" .. name .. "\0") .. message("S", "")
end

local function close_statement(name)
  return message("C", "S" .. name .. "\0")
end

----------------------------------------------------------------------------
-- reading the server's messages

local conn = {}
conn.__index = conn

-- Why a connection cannot be used: "connection closed", "connection
-- timeout", or the socket's or the protocol's error.
local function unusable(c)
  local why = c.reason
  if why == "closed" or why == "timeout" then why = "connection " .. why end
  fail(why)
end

-- The connection has ended. An error the server sent just before (a FATAL
-- one, such as the notice of its shutdown) says more than the end itself.
local function dead(c, why)
  local last = c.server_error
  -- After a FATAL error the server ends the session itself: the connection
  -- was closed, whether the kernel then reports an end of stream or (bytes
  -- of ours still unread there) a reset.
  if last and (last.severity == "FATAL" or last.severity == "PANIC") then why = "closed" end
  c.reason = c.reason or why or "closed"
  c.stream:close(c.reason)
  if last then
    c.server_error = nil
    raise(last)
  end
  unusable(c)
end

-- The next message: its type and contents. Notices and parameter changes
-- are taken in passing.
local function next_message(c, columns)
  local reader = c.reader
  while true do
    local ok, tag, a, b = pcall(reader.next, reader, columns)
    if not ok then dead(c, tostring(tag)) end
    if tag == nil then
      local data, why = c.stream:receive()
      if data == nil then dead(c, why) end
      local fed, err = pcall(reader.feed, reader, data)
      if not fed then dead(c, tostring(err)) end
    elseif tag == "S" then
      c.parameters[a] = b
    elseif tag ~= "N" and tag ~= "A" then
      return tag, a, b
    end
  end
end

-- Reads up to ReadyForQuery; the first error is kept to raise then, so the
-- connection stays in step with the server.
local function until_ready(c, on_message, columns)
  local err
  while true do
    local tag, a, b = next_message(c, columns)
    if tag == "Z" then
      c.status = a
      c.server_error = nil
      return err
    elseif tag == "E" then
      err = err or a
      c.server_error = err
    elseif tag == "G" or tag == "H" or tag == "W" then
      dead(c, "COPY is not supported")
    elseif on_message then
      on_message(tag, a, b)
    end
  end
end

-- A request: the connection's deadline covers it from send to the answer.
local function send(c, data)
  c.stream:deadline(orvane.now() + c.timeout)
  if not c.stream:send(data) then dead(c, c.stream.reason) end
end

local function settled(c)
  c.stream:deadline(nil)
end

----------------------------------------------------------------------------
-- authentication

local function password_of(c)
  if not c.password then fail("the server asks for a password and none was given") end
  return c.password
end

-- SCRAM-SHA-256 (RFC 5802, RFC 7677) without channel binding. The user
-- name goes in the startup message; the server ignores the one here.
local function scram(c, mechanisms)
  local found = false
  for _, m in ipairs(mechanisms) do found = found or m == "SCRAM-SHA-256" end
  if not found then fail("no supported SASL mechanism (" .. table.concat(mechanisms, ", ") .. ")") end
  local nonce = pgwire.base64encode(pgwire.random(18))
  local first_bare = "n=,r=" .. nonce
  local first = "n,," .. first_bare
  c.stream:send(message("p", "SCRAM-SHA-256\0" .. string_pack(">s4", first)))
  local tag, code, server_first = next_message(c)
  if tag == "E" then raise(code) end
  if tag ~= "R" or code ~= 11 then fail("unexpected message during SCRAM") end
  local r, s, i = string.match(server_first, "^r=([^,]+),s=([^,]+),i=(%d+)")
  local salt = s and pgwire.base64decode(s)
  if not r or not salt or string.sub(r, 1, #nonce) ~= nonce or #r == #nonce then
    fail("malformed SCRAM server message")
  end
  local salted = pgwire.pbkdf2_sha256(password_of(c), salt, math.tointeger(tonumber(i)))
  local client_key = pgwire.hmac_sha256(salted, "Client Key")
  local stored_key = pgwire.sha256(client_key)
  local final_bare = "c=biws,r=" .. r
  local auth_message = first_bare .. "," .. server_first .. "," .. final_bare
  local proof = pgwire.xor(client_key, pgwire.hmac_sha256(stored_key, auth_message))
  c.stream:send(message("p", final_bare .. ",p=" .. pgwire.base64encode(proof)))
  local server_final
  tag, code, server_final = next_message(c)
  if tag == "E" then raise(code) end
  if tag ~= "R" or code ~= 12 then fail("unexpected message during SCRAM") end
  local server_key = pgwire.hmac_sha256(salted, "Server Key")
  local expected = "v=" .. pgwire.base64encode(pgwire.hmac_sha256(server_key, auth_message))
  -- A server that cannot prove it knows the password is not the server.
  if not pgwire.equal(string.match(server_final, "^[^,]*"), expected) then
    fail("the server's SCRAM signature does not match")
  end
end

-- Answers the server's requests until it accepts the log-in. SCRAM is
-- done in one go, ending with the check of the server's signature, so an
-- impostor cannot skip to "authentication OK" in the middle.
local function authenticate(c, user)
  while true do
    local tag, code, data = next_message(c)
    if tag == "E" then raise(code) end
    if tag ~= "R" then fail("unexpected message '" .. tag .. "' during authentication") end
    if code == 0 then
      return
    elseif code == 3 then
      c.stream:send(message("p", password_of(c) .. "\0"))
    elseif code == 5 then
      local inner = pgwire.md5hex(password_of(c) .. user)
      c.stream:send(message("p", "md5" .. pgwire.md5hex(inner .. data) .. "\0"))
    elseif code == 10 then
      scram(c, data)
    else
      fail("unsupported authentication method " .. tostring(code))
    end
  end
end

----------------------------------------------------------------------------
-- connecting

local function tls_session(opts, host)
  local ctx, err = pgwire.tls_context({ verify = opts.tls_verify ~= false, cafile = opts.tls_cafile })
  if ctx == nil then fail(err) end
  local session
  session, err = pgwire.tls_session(ctx, host)
  if session == nil then fail(err) end
  return session
end

local function starttls(c, opts, host)
  c.stream:send(string_pack(">I4I4", 8, 80877103))
  local answer, why = c.stream:receive()
  if answer == nil then dead(c, why) end
  if answer ~= "S" then fail("the server does not accept TLS") end
  local ok, err = c.stream:starttls(tls_session(opts, host))
  if not ok then dead(c, err) end
end

local function startup(c, opts, host)
  if opts.tls then starttls(c, opts, host) end
  local params = { "user", c.user, "database", opts.database or c.user, "client_encoding", "UTF8" }
  if opts.application_name then
    params[#params + 1] = "application_name"
    params[#params + 1] = opts.application_name
  end
  local body = string_pack(">I4", 196608) .. table.concat(params, "\0") .. "\0\0"
  c.stream:send(string_pack(">I4", #body + 4) .. body)
  authenticate(c, c.user)
  local err = until_ready(c, function(tag, a, b)
    if tag == "K" then c.pid, c.key = a, b end
  end)
  if err then raise(err) end
end

-- connect{ host = "127.0.0.1", port = 5432, user = (required), password,
-- database = user, tls = false, tls_verify = true, tls_cafile,
-- application_name, connect_timeout = 500, timeout = 1000 } -> a
-- connection; raises an error table when it cannot connect or log in.
function pgsql.connect(opts)
  assert(type(opts) == "table" and type(opts.user) == "string", "pgsql.connect needs a user")
  local host, port = opts.host or "127.0.0.1", opts.port or 5432
  local timeout = opts.connect_timeout or pgsql.DEFAULT_CONNECT_TIMEOUT
  local stream, why = dbstream.open(host, port, timeout)
  if stream == nil then fail(string_format("connect to %s:%s failed: %s", host, port, why)) end
  local c = setmetatable({
    stream = stream, reader = pgwire.reader(), user = opts.user, password = opts.password,
    host = host, port = port, timeout = opts.timeout or pgsql.DEFAULT_TIMEOUT,
    parameters = {}, statements = {}, statement_order = { first = 1, last = 0 }, next_statement = 0,
    pending_close = {}, waiting = {},
  }, conn)
  -- The whole log-in is one request with the connect timeout.
  stream:deadline(orvane.now() + timeout)
  local ok, err = pcall(startup, c, opts, host)
  settled(c)
  c.password = nil  -- kept no longer than needed
  if not ok then
    c.stream:close()
    if getmetatable(err) ~= error_meta then err = setmetatable({ message = tostring(err) }, error_meta) end
    error(err, 0)
  end
  return c
end

----------------------------------------------------------------------------
-- queries

-- One coroutine at a time uses a connection; others wait their turn. The
-- owner may use it again (a transaction's queries).
local function lock(c)
  local co = coroutine_running()
  if c.owner == co then
    c.depth = c.depth + 1
    return
  end
  while c.owner do
    c.waiting[#c.waiting + 1] = co
    orvane.wait(co)
  end
  c.owner, c.depth = co, 1
end

local function unlock(c)
  c.depth = c.depth - 1
  if c.depth > 0 then return end
  c.owner = nil
  local co = table.remove(c.waiting, 1)
  if co then orvane.wakeup(co) end
end

-- Cancels the query the server runs for a connection that timed out (on a
-- connection of its own, as the protocol wants).
local function cancel(c)
  if not c.pid then return end
  orvane.fork(function()
    local s = dbstream.open(c.host, c.port, pgsql.DEFAULT_CONNECT_TIMEOUT)
    if s then
      s:send(string_pack(">I4I4i4i4", 16, 80877102, c.pid, c.key))
      s:close()
    end
  end)
end

local function forget(c, sql)
  local st = c.statements[sql]
  if st then
    c.statements[sql] = nil
    c.pending_close[#c.pending_close + 1] = close_statement(st.name)
  end
end

local function remember(c, sql, st)
  local order = c.statement_order
  order.last = order.last + 1
  order[order.last] = sql
  c.statements[sql] = st
  while order.last - order.first + 1 > MAX_STATEMENTS do
    local old = order[order.first]
    order[order.first] = nil
    order.first = order.first + 1
    if c.statements[old] and old ~= sql then forget(c, old) end
  end
end

-- Statement closes waiting to go out with the next request.
local function take_closes(c)
  if #c.pending_close == 0 then return "" end
  local s = table.concat(c.pending_close)
  c.pending_close = {}
  return s
end

local function prepare(c, sql)
  c.next_statement = c.next_statement + 1
  local st = { name = "s" .. c.next_statement, oids = {}, result_formats = string_pack(">I2", 0) }
  send(c, take_closes(c) .. parse_describe(st.name, sql))
  local err = until_ready(c, function(tag, a, b)
    if tag == "t" then st.oids = a
    elseif tag == "T" then
      st.columns = a
      local formats = pgwire.result_formats(a)
      local codes = {}
      for i = 1, #formats do codes[i] = string_pack(">i2", formats[i]) end
      st.result_formats = string_pack(">I2", #formats) .. table.concat(codes)
      st.names = b
    end
  end)
  settled(c)
  if err then raise(err) end
  remember(c, sql, st)
  return st
end

-- Codes of errors after which a kept statement must be prepared anew.
local STALE = { ["0A000"] = true, ["26000"] = true }

local function execute(c, sql, n, ...)
  if c.reason then unusable(c) end
  local st = c.statements[sql] or prepare(c, sql)
  if n ~= #st.oids then
    fail(string_format("the statement takes %d parameters, %d given", #st.oids, n))
  end
  send(c, take_closes(c) .. bind_execute(st, n, ...))
  local rows, tag = {}, nil
  local err = until_ready(c, function(t, a)
    if t == "D" then rows[#rows + 1] = a
    elseif t == "C" then tag = a end
  end, st.columns)
  settled(c)
  if err then
    if STALE[err.sqlstate] then forget(c, sql) end
    raise(err)
  end
  return rows, tag and math.tointeger(tonumber(string.match(tag, "(%d+)$"))), tag
end

-- query(sql, params...) -> the rows (a list of tables keyed by column
-- name) and the count of the command tag (rows affected or returned).
-- Parameters are $1, $2, ... in the SQL; nil or pgsql.null sends NULL.
function conn:query(sql, ...)
  assert(type(sql) == "string", "query needs the SQL text")
  lock(self)
  local ok, rows, count = pcall(execute, self, sql, select("#", ...), ...)
  unlock(self)
  if not ok then
    if self.reason == "timeout" then cancel(self) end
    error(rows, 0)
  end
  return rows, count
end

-- transaction(f, ...) -> what f(conn, ...) returns, between BEGIN and
-- COMMIT; when f raises, ROLLBACK and the error is raised again. A COMMIT
-- that the server turns into a rollback (an error was caught inside f)
-- raises too.
function conn:transaction(f, ...)
  lock(self)
  local ok, err = pcall(self.query, self, "BEGIN")
  if not ok then
    unlock(self)
    error(err, 0)
  end
  local result = table.pack(pcall(f, self, ...))
  if result[1] then
    local _, tag
    ok, err, _, tag = pcall(execute, self, "COMMIT", 0)
    if ok and tag ~= "COMMIT" then
      ok, err = false, setmetatable({ message = "the transaction was rolled back: an error inside it was caught" }, error_meta)
    end
  else
    err = result[2]
    if not self.reason then pcall(execute, self, "ROLLBACK", 0) end
    ok = false
  end
  unlock(self)
  if not ok then error(err, 0) end
  return table.unpack(result, 2, result.n)
end

function conn:close()
  if self.reason then return end
  self.reason = "closed"
  self.stream:send(message("X", ""))
  self.stream:close()
end

-- A connection dropped without close() would keep its socket open.
conn.__gc = conn.close

-- The server's run-time parameters (server_version, TimeZone, ...).
function conn:parameter(name) return self.parameters[name] end

----------------------------------------------------------------------------
-- the pool of a service

local pool = {}
pool.__index = pool

-- A connection of the pool: an idle one, a new one while fewer than size
-- are open, or the next one given back (waiting up to the pool's timeout).
local function checkout(p)
  while #p.idle > 0 do
    local c = table.remove(p.idle)
    if c.stream:alive() then return c end
    c:close()  -- the server closed it while it was idle (a restart)
    p.open = p.open - 1
  end
  if p.open < p.size then
    p.open = p.open + 1
    local ok, res = pcall(pgsql.connect, p.opts)
    if ok then return res end
    p.open = p.open - 1
    error(res, 0)
  end
  local co = coroutine_running()
  local w = { co = co }
  p.waiters[#p.waiters + 1] = w
  orvane.sleep(p.timeout, co)
  if w.conn then return w.conn end
  if w.open then return checkout(p) end  -- a slot was freed for us
  for i, x in ipairs(p.waiters) do
    if x == w then table.remove(p.waiters, i) break end
  end
  fail("no connection free in the pool within the timeout")
end

-- Hands a connection back: to the first waiter, or to the idle list. A
-- connection that ended, or is left inside a transaction, is closed (the
-- server rolls back) and its slot goes to a waiter.
local function checkin(p, c)
  if not c.reason and c.status ~= "I" then
    orvane.error("pgsql: a pooled connection was given back inside a transaction; closed it")
    c:close()
  end
  while #p.waiters > 0 do
    local w = table.remove(p.waiters, 1)
    if c.reason then
      p.open = p.open - 1
      w.open = true
      if orvane.wakeup(w.co) then return end
      p.open = p.open + 1
    else
      w.conn = c
      if orvane.wakeup(w.co) then return end
      w.conn = nil
    end
  end
  if c.reason then p.open = p.open - 1 else p.idle[#p.idle + 1] = c end
end

local function with_connection(p, f, ...)
  local c = checkout(p)
  local result = table.pack(pcall(f, c, ...))
  checkin(p, c)
  if not result[1] then error(result[2], 0) end
  return table.unpack(result, 2, result.n)
end

function pool:query(sql, ...) return with_connection(self, conn.query, sql, ...) end
function pool:transaction(f, ...) return with_connection(self, conn.transaction, f, ...) end

-- Closes the idle connections; those in use close when given back.
function pool:close()
  self.size = 0
  for _, c in ipairs(self.idle) do c:close() end
  self.idle = {}
end
pool.__gc = pool.close

-- pool{ size = 4, ...connect options } -> a pool of at most size
-- connections, opened on demand; a connection that ended is replaced by a
-- new one on a later request.
function pgsql.pool(opts)
  assert(type(opts) == "table" and type(opts.user) == "string", "pgsql.pool needs a user")
  local size = opts.size or 4
  assert(math_type(size) == "integer" and size > 0, "pgsql pool size must be a positive integer")
  return setmetatable({
    opts = opts, size = size, open = 0, idle = {}, waiters = {},
    timeout = opts.timeout or pgsql.DEFAULT_TIMEOUT,
  }, pool)
end

return pgsql
