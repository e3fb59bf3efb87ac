-- The PostgreSQL client against a real server (started by the e2e test,
-- roles as test/db/dbserver describes): the three password methods and
-- wrong passwords, TLS, every mapped type, bytea and 16 MiB values,
-- parameters full of SQL meta-characters, transactions, errors with their
-- SQLSTATE, a pool under many coroutines, timeouts, and a server killed
-- mid-query and started again.
local orvane = require "orvane"
local pgsql = require "orvane.pgsql"
local socket = require "orvane.socket"
local check = require "check"

local port = math.tointeger(tonumber(orvane.getenv("pgsql_port")))
local dir = orvane.getenv("db_dir") .. "/pg"
local server = orvane.getenv("dbserver") .. " pgsql %s " .. dir
local opts = { port = port, user = "scram_user", password = "scram-secret", database = "orvane",
  application_name = "orvane-test" }

local function with(extra)
  local o = {}
  for k, v in pairs(opts) do o[k] = v end
  for k, v in pairs(extra) do o[k] = v end
  return o
end

local function raises_sql(sqlstate, f, ...)
  local ok, err = pcall(f, ...)
  check.equal(false, ok, "raises " .. sqlstate)
  check.equal(true, pgsql.is_error(err), "an error table: " .. tostring(err))
  check.equal(sqlstate, err.sqlstate, "sqlstate of " .. tostring(err))
  return err
end

local function test_authentication()
  for _, login in ipairs({ { "scram_user", "scram-secret" }, { "md5_user", "md5-secret" },
                           { "plain_user", "plain-secret" } }) do
    local c = pgsql.connect(with({ user = login[1], password = login[2] }))
    check.equal(login[1], c:query("SELECT current_user AS u")[1].u, "logged in as " .. login[1])
    c:close()
  end
  for _, user in ipairs({ "scram_user", "md5_user", "plain_user" }) do
    local err = raises_sql("28P01", pgsql.connect, with({ user = user, password = "wrong" }))
    check.equal('password authentication failed for user "' .. user .. '"', err.message, "the server's message")
    check.equal("FATAL", err.severity, "severity")
  end
  check.raises("the server asks for a password and none was given", pgsql.connect, with({ password = false }))
end

local function test_tls()
  local tls = with({ user = "tls_user", password = "tls-secret", tls = true, tls_cafile = dir .. "/server.crt" })
  -- without TLS the server's rules refuse this user
  raises_sql("28000", pgsql.connect, with({ user = "tls_user", password = "tls-secret" }))
  local c = pgsql.connect(tls)
  local row = c:query("SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()")[1]
  check.equal(true, row.ssl, "the connection is encrypted")
  check.equal(true, string.find(row.version, "TLS", 1, true) ~= nil, "TLS version " .. tostring(row.version))
  local blob = string.rep("\0\1\2\255", 300000)
  check.equal(true, c:query("SELECT $1::bytea AS b", blob)[1].b == blob, "large value over TLS")
  c:close()
  -- the server's certificate is checked: not signed by the system's CAs, nor for "localhost"
  check.raises("certificate verify failed", pgsql.connect, with({ user = "tls_user", password = "tls-secret", tls = true }))
  local named = with({ user = "tls_user", password = "tls-secret", tls = true, tls_cafile = dir .. "/server.crt" })
  named.host = "127.0.0.2"
  check.raises("certificate verify failed: IP address mismatch", pgsql.connect, named)  -- not in the certificate
  -- opting out of the check still encrypts
  c = pgsql.connect(with({ user = "tls_user", password = "tls-secret", tls = true, tls_verify = false }))
  check.equal(true, c:query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")[1].ssl, "unverified TLS")
  c:close()
end

local function test_types(c)
  local r = c:query([[SELECT $1::int2 AS i2, $2::int4 AS i4, $3::int8 AS i8, $4::float4 AS f4,
    $5::float8 AS f8, $6::bool AS t, $7::bool AS f, $8::text AS s, $9::bytea AS b, $10::int4 AS n1,
    $11::text AS n2, $12::numeric AS num, $13::float8 AS nan, $14::float8 AS inf, $15::float8 AS ninf,
    $16::int8 AS fromfloat, '{"a": [1, 2]}'::jsonb AS js, 12.5::numeric AS lit]],
    -32768, 2147483647, math.mininteger, 1.5, 0.1, true, false, "text", "\0\1\255", nil, pgsql.null,
    "12345678901234567890.0123456789", 0 / 0, math.huge, -math.huge, 3.0)
  local row = r[1]
  check.equal(1, #r, "one row")
  check.equal(-32768, row.i2, "int2")
  check.equal(2147483647, row.i4, "int4")
  check.equal(math.mininteger, row.i8, "int8")
  check.equal("integer", math.type(row.i8), "int8 is an integer")
  check.equal(1.5, row.f4, "float4")
  check.equal(0.1, row.f8, "float8 exactly")
  check.equal("float", math.type(row.f8), "float8 is a float")
  check.equal(true, row.t, "true")
  check.equal(false, row.f, "false")
  check.equal("text", row.s, "text")
  check.equal("\0\1\255", row.b, "bytea")
  check.equal(pgsql.null, row.n1, "NULL from nil")
  check.equal(pgsql.null, row.n2, "NULL from pgsql.null")
  check.equal("12345678901234567890.0123456789", row.num, "numeric keeps every digit as text")
  check.equal(true, row.nan ~= row.nan, "NaN")
  check.equal(math.huge, row.inf, "Infinity")
  check.equal(-math.huge, row.ninf, "-Infinity")
  check.equal(3, row.fromfloat, "an integral float for an integer parameter")
  check.equal('{"a": [1, 2]}', row.js, "json as text")
  check.equal("12.5", row.lit, "numeric literal")
  -- a result of no rows, and a command's count
  local none, count = c:query("SELECT 1 AS x WHERE false")
  check.same({}, none, "no rows")
  check.equal(0, count, "SELECT 0")
  check.raises("can't send a table", c.query, c, "SELECT $1::text", {})
  check.raises("the statement takes 2 parameters, 1 given", c.query, c, "SELECT $1::int + $2::int", 1)
end

-- Parameters travel apart from the SQL: meta-characters are data.
local function test_parameters(c)
  c:query("CREATE TEMP TABLE notes (id serial PRIMARY KEY, body text NOT NULL, data bytea)")
  local nasty = {
    "'; DROP TABLE notes; --", "Robert'); DROP TABLE students;--", [[\'"\\]], "$1 $2 $$ $q$",
    "%s %d ?", "line\nbreak\ttab", "héllo ✓ 日本", string.rep("'", 1000), "",
  }
  for i, text in ipairs(nasty) do
    local rows, count = c:query("INSERT INTO notes (body, data) VALUES ($1, $2) RETURNING id", text, text .. "\0")
    check.equal(1, count, "inserted")
    check.equal(i, rows[1].id, "id")
  end
  for i, text in ipairs(nasty) do
    local row = c:query("SELECT body, data FROM notes WHERE id = $1", i)[1]
    check.equal(text, row.body, "stored verbatim")
    check.equal(text .. "\0", row.data, "bytea verbatim")
    check.equal(i, c:query("SELECT id FROM notes WHERE body = $1", text)[1].id, "found by value")
  end
  check.equal(#nasty, c:query("SELECT count(*) AS n FROM notes")[1].n, "nothing dropped")
  -- every byte value, and 16 MiB values of both kinds
  local bytes = {}
  for b = 0, 255 do bytes[#bytes + 1] = string.char(b) end
  local all = table.concat(bytes)
  check.equal(all, c:query("SELECT $1::bytea AS b", all)[1].b, "all bytes")
  local big = string.rep("0123456789abcdef", 1024 * 1024)
  local row = c:query("SELECT $1::bytea AS b, $2::text AS t, length($2) AS n", big, big)[1]
  check.equal(true, row.b == big, "16 MiB bytea")
  check.equal(true, row.t == big, "16 MiB text")
  check.equal(#big, row.n, "16 MiB length on the server")
  local err = raises_sql("22021", c.query, c, "SELECT $1::text", "nul\0byte")  -- text cannot hold NUL
  check.equal(true, err.message ~= nil, "message")
end

local function test_errors_and_transactions(p)
  p:query("CREATE TABLE IF NOT EXISTS players (name text PRIMARY KEY, score int NOT NULL)")
  p:query("DELETE FROM players")
  local e = raises_sql("42601", p.query, p, "SELEC 1")
  check.equal(true, string.find(tostring(e), "ERROR 42601: syntax error", 1, true) ~= nil, tostring(e))
  raises_sql("42P01", p.query, p, "SELECT * FROM no_such_table")
  p:query("INSERT INTO players VALUES ($1, $2)", "ann", 10)
  e = raises_sql("23505", p.query, p, "INSERT INTO players VALUES ($1, $2)", "ann", 11)
  check.equal("players_pkey", e.constraint, "constraint")
  check.equal("Key (name)=(ann) already exists.", e.detail, "detail")
  -- committed
  local out = p:transaction(function(tx)
    tx:query("INSERT INTO players VALUES ($1, $2)", "bob", 20)
    tx:query("UPDATE players SET score = score + 1 WHERE name = $1", "ann")
    return "done"
  end)
  check.equal("done", out, "transaction result")
  check.equal(11, p:query("SELECT score FROM players WHERE name = 'ann'")[1].score, "committed")
  -- rolled back on a Lua error
  check.raises("boom", p.transaction, p, function(tx)
    tx:query("INSERT INTO players VALUES ($1, $2)", "cat", 30)
    error("boom")
  end)
  -- rolled back on an SQL error
  raises_sql("23505", p.transaction, p, function(tx)
    tx:query("INSERT INTO players VALUES ($1, $2)", "dan", 40)
    tx:query("INSERT INTO players VALUES ($1, $2)", "bob", 41)
  end)
  -- an SQL error caught inside: the server will not commit
  check.raises("rolled back", p.transaction, p, function(tx)
    tx:query("INSERT INTO players VALUES ($1, $2)", "eve", 50)
    pcall(tx.query, tx, "SELECT 1/0")
  end)
  local names = {}
  for _, row in ipairs(p:query("SELECT name FROM players ORDER BY name")) do names[#names + 1] = row.name end
  check.same({ "ann", "bob" }, names, "only committed rows")
end

-- Many coroutines, a pool of 3: every query answered, at most 3 connections.
local function test_pool(p)
  local me = coroutine.running()
  local left, sum = 40, 0
  for w = 1, 40 do
    orvane.fork(function()
      for i = 1, 10 do
        local v = p:query("SELECT $1::int * $2::int AS v", w, i)[1].v  -- (sum may change meanwhile)
        sum = sum + v
      end
      left = left - 1
      if left == 0 then orvane.wakeup(me) end
    end)
  end
  orvane.wait(me)
  check.equal(820 * 55, sum, "every answer")
  local n = p:query("SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = 'orvane-test'")[1].n
  check.equal(true, n <= 4, "connections open: " .. n)  -- the pool's 3, and the test's own
end

-- A connection nobody holds any more is closed by the collector.
local function test_dropped(p)
  local function open()
    return p:query("SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = 'orvane-dropped'")[1].n
  end
  pgsql.connect(with({ application_name = "orvane-dropped" })):query("SELECT 1")
  check.equal(1, open(), "connected")
  collectgarbage()
  collectgarbage()
  check.eventually(0, open, "the dropped connection was closed")
end

local function test_timeout()
  local c = pgsql.connect(with({ timeout = 30, application_name = "orvane-timeout" }))
  check.raises("pgsql: connection timeout", c.query, c, "SELECT pg_sleep(30)")
  check.raises("pgsql: connection timeout", c.query, c, "SELECT 1")
  -- the server was told to cancel the query
  local admin = pgsql.connect(opts)
  check.eventually(0, function()
    return admin:query([[SELECT count(*) AS n FROM pg_stat_activity
      WHERE application_name = 'orvane-timeout' AND state = 'active']])[1].n
  end, "the timed-out query was cancelled")
  admin:close()
  local silent = math.tointeger(tonumber(orvane.getenv("unanswered_port")))
  check.raises("connect timeout", pgsql.connect, with({ port = silent, connect_timeout = 20 }))
end

-- A backend ended by the server: the query fails with the server's reason.
local function test_terminated(p)
  local victim = pgsql.connect(with({ application_name = "orvane-victim" }))
  local me = coroutine.running()
  local ok, err
  orvane.fork(function()
    ok, err = pcall(victim.query, victim, "SELECT pg_sleep(20)")
    orvane.wakeup(me)
  end)
  check.eventually(1, function()
    return p:query([[SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity
                     WHERE application_name = 'orvane-victim' AND state = 'active']])[1].n
  end, "terminated")
  orvane.wait(me)
  check.equal(false, ok, "the query fails")
  check.equal("57P01", pgsql.is_error(err) and err.sqlstate, "the server's reason: " .. tostring(err))
  check.raises("pgsql: connection closed", victim.query, victim, "SELECT 1")
end

local function test_server_killed(p)
  local me = coroutine.running()
  local result
  orvane.fork(function()
    result = table.pack(pcall(p.query, p, "SELECT pg_sleep(20)"))
    orvane.wakeup(me)
  end)
  orvane.sleep(20)
  assert(os.execute(string.format(server, "kill")), "dbserver pgsql kill failed")
  orvane.wait(me)
  check.equal(false, result[1], "the waiting query fails")
  -- while the server is down: refused, or an idle connection whose end has
  -- not reached the service yet fails
  local ok, err = pcall(p.query, p, "SELECT 1")
  check.equal(false, ok, "no server")
  local why = tostring(err)
  check.equal(true, why:find("Connection refused", 1, true) ~= nil or why == "pgsql: connection closed", why)
  assert(os.execute(string.format(server, "start") .. " " .. port), "dbserver pgsql start failed")
  -- os.execute held this service: the ends of the idle connections are
  -- still in its queue; let them in before checking the pool replaced them.
  orvane.sleep(10)
  for _ = 1, 3 do  -- every pooled connection is new
    check.equal(1, p:query("SELECT 1 AS one")[1].one, "the pool recovered")
  end
end

-- A server that only pretends: the client must not accept a log-in the
-- server has not proved, nor trust what the server sends.
local function test_impostors()
  local function msg(tag, body) return tag .. string.pack(">I4", #body + 4) .. body end
  local function auth(code, data) return msg("R", string.pack(">I4", code) .. (data or "")) end
  local function client_message(id)
    local head = socket.read(id, 5)
    return socket.read(id, string.unpack(">I4", head, 2) - 4)
  end
  local function scram_first(id)
    socket.write(id, auth(10, "SCRAM-SHA-256\0\0"))
    return string.match(client_message(id), "r=([^,]+)")
  end
  local salt = "c2FsdA=="  -- "salt"
  local cases = {
    { "unexpected message during SCRAM", function(id)  -- "OK" without the proof
      scram_first(id)
      socket.write(id, auth(0))
    end },
    { "the server's SCRAM signature does not match", function(id)
      local nonce = scram_first(id)
      socket.write(id, auth(11, "r=" .. nonce .. "srv,s=" .. salt .. ",i=4096"))
      client_message(id)
      socket.write(id, auth(12, "v=" .. string.rep("A", 43) .. "="))
    end },
    { "malformed SCRAM server message", function(id)
      scram_first(id)
      socket.write(id, auth(11, "r=not-our-nonce,s=" .. salt .. ",i=4096"))
    end },
    { "SCRAM iteration count 2000000000 out of range", function(id)
      local nonce = scram_first(id)
      socket.write(id, auth(11, "r=" .. nonce .. "srv,s=" .. salt .. ",i=2000000000"))
    end },
    { "unsupported authentication method 7", function(id) socket.write(id, auth(7)) end },
    { "postgres protocol error: message length 1", function(id) socket.write(id, "R\0\0\0\1") end },
    { "postgres protocol error: malformed 'R' message", function(id) socket.write(id, msg("R", "\0\0")) end },
  }
  for _, case in ipairs(cases) do
    local l = assert(socket.listen("127.0.0.1", 0))
    socket.start(l, function(id)
      socket.start(id)
      socket.read(id, string.unpack(">I4", socket.read(id, 4)) - 4)  -- the startup message
      case[2](id)
      socket.read(id)  -- until the client gives up
      socket.close(id)
    end)
    local _, impostor = socket.address(l)
    check.raises(case[1], pgsql.connect, with({ port = impostor }))
    socket.close(l)
  end
end

orvane.start(function()
  test_impostors()
  test_authentication()
  test_tls()
  local c = pgsql.connect(opts)
  test_types(c)
  test_parameters(c)
  c:close()
  local p = pgsql.pool(with({ size = 3 }))
  test_errors_and_transactions(p)
  test_pool(p)
  test_dropped(p)
  test_timeout()
  test_terminated(p)
  test_server_killed(p)
end)
