-- orvane: the library of Lua services. Straight-line code that sends,
-- calls and waits: every message handler runs in a coroutine, and a
-- coroutine that waits (call, sleep, wait) yields back to the dispatcher
-- until its session's response arrives. A service stays single-threaded.
local c = require "orvane.core"

local coroutine_create = coroutine.create
local coroutine_yield, coroutine_running = coroutine.yield, coroutine.running
local tostring, type = tostring, type
local c_send, c_resume = c.send, c.resume
local string_format = string.format

-- Message types. The library's own code uses the constants, which cost no
-- lookup per message; services read the copies in the orvane table.
local PTYPE_TEXT <const> = 0
local PTYPE_RESPONSE <const> = 1
local PTYPE_EXIT <const> = 3
local PTYPE_SYSTEM <const> = 4
local PTYPE_SOCKET <const> = 6
local PTYPE_ERROR <const> = 7
local PTYPE_LUA <const> = 10

local orvane = {
  PTYPE_TEXT = PTYPE_TEXT,
  PTYPE_RESPONSE = PTYPE_RESPONSE,
  PTYPE_EXIT = PTYPE_EXIT,
  PTYPE_SYSTEM = PTYPE_SYSTEM,
  PTYPE_SOCKET = PTYPE_SOCKET,
  PTYPE_ERROR = PTYPE_ERROR,
  PTYPE_LUA = PTYPE_LUA,
}

local proto = {}

-- p = { name = "lua", id = 10, pack = f, unpack = f, dispatch = f }
function orvane.register_protocol(p)
  assert(type(p.name) == "string" and math.type(p.id) == "integer" and p.id >= 0 and p.id <= 255,
    "a protocol needs a name and an id from 0 to 255")
  assert(proto[p.name] == nil and proto[p.id] == nil, "protocol " .. p.name .. " is registered already")
  proto[p.name] = p
  proto[p.id] = p
end

-- Installs the handler of a protocol: f(session, source, ...unpacked values).
function orvane.dispatch(name, f)
  local p = assert(proto[name], "unknown protocol")
  local old = p.dispatch
  p.dispatch = f
  return old
end

local session_co = {}   -- session -> the coroutine waiting for it
-- coroutine -> the request it is handling, false between requests: a parked
-- coroutine keeps its key, so the next request reuses the table's slot
-- instead of inserting a key and, now and then, rehashing the table.
local co_request = {}
local unanswered = {}   -- request -> true until it gets its response
local sleeping = {}     -- token -> session of a sleep or wait
local ready = {}        -- coroutines to run after the current message (forks, wakeups)
local ready_args = {}
local pool = {}
local starting = nil    -- the coroutine running the start function
local exiting = false

-- Coroutines are reused: a finished handler parks in the pool, and the
-- resume that takes it out again hands it the next function together with
-- that function's arguments, so a message costs one resume.
local co_main

-- A tail call, so that the finished function and its arguments are not
-- kept alive while the coroutine waits in the pool.
local function co_park()
  pool[#pool + 1] = coroutine_running()
  return co_main(coroutine_yield("EXIT"))
end

function co_main(f, ...)
  f(...)
  return co_park()
end

-- A coroutine to resume with (f, ...): a parked one, or a new one.
local function co_get()
  local n = #pool
  local co = pool[n]
  if co == nil then return coroutine_create(co_main) end
  pool[n] = nil
  return co
end

local function respond(req, ptype, ...)
  unanswered[req] = nil
  return c_send(req.source, ptype, req.session, ...) ~= nil
end

local suspend

local function resume(co, ...)
  return suspend(co, c_resume(co, ...))
end

local function start_failed(co, err)
  c.error("start failed: " .. debug.traceback(co, err))
  c_send(".launcher", PTYPE_ERROR, 0, err)
  orvane.exit()
end

function suspend(co, ok, cmd, arg)
  if not ok then
    local err = tostring(cmd)
    local req = co_request[co]
    co_request[co] = nil
    if co == starting then
      starting = nil
      return start_failed(co, err)
    end
    c.error(debug.traceback(co, err))
    if req and unanswered[req] then respond(req, PTYPE_ERROR, err) end
    return
  end
  if cmd == "WAIT" then
    session_co[arg] = co
  elseif cmd == "EXIT" then
    local req = co_request[co]
    if req then
      co_request[co] = false
      -- A handler that ends without answering a call answers with nothing,
      -- so the caller never hangs; a deferred response answers later.
      if unanswered[req] and not req.deferred then respond(req, PTYPE_RESPONSE) end
    end
  elseif cmd == "YIELD" then
    ready[#ready + 1] = co
  elseif cmd == "QUIT" then
    co_request[co] = nil
  else
    error("unknown yield command " .. tostring(cmd))
  end
end

local function run_ready()
  local i = 1
  while ready[i] do
    local co = ready[i]
    local args = ready_args[co]
    ready_args[co] = nil
    if args then resume(co, table.unpack(args, 1, args.n)) else resume(co) end
    i = i + 1
  end
  for k = #ready, 1, -1 do ready[k] = nil end
end

-- A message sent without a session expects no answer: its handlers share
-- this one request, which nothing answers, and no table is made for it.
local NO_ANSWER = { session = 0 }

local function deliver(p, session, source, ...)
  local co = co_get()
  if session == 0 then
    co_request[co] = NO_ANSWER
  else
    local req = { source = source, session = session, proto = p }
    co_request[co] = req
    unanswered[req] = true
  end
  resume(co, p.dispatch, session, source, ...)
end

local function dispatch_message(ptype, msg, sz, session, source)
  if ptype == PTYPE_RESPONSE or (ptype == PTYPE_ERROR and session ~= 0) then
    local co = session_co[session]
    if co == nil then return end  -- a late timer of a woken sleep, or a stray reply
    session_co[session] = nil
    return resume(co, ptype == PTYPE_RESPONSE, msg, sz)
  end
  local p = proto[ptype]
  if p == nil or p.dispatch == nil then
    if session ~= 0 then c_send(source, PTYPE_ERROR, session, "unknown protocol " .. ptype) end
    c.error(string_format("unknown message type %d from :%08x", ptype, source))
    return
  end
  return deliver(p, session, source, p.unpack(msg, sz))
end

local function dispatch(ptype, msg, sz, session, source)
  dispatch_message(ptype, msg, sz, session, source)
  if ready[1] then run_ready() end
end

----------------------------------------------------------------------------
-- sending and calling

local function address(addr)
  if type(addr) == "number" then return math.tointeger(addr) end
  return addr
end

-- Sends values to a service (handle or address text); no response.
-- Returns true when the destination was reachable.
function orvane.send(addr, typename, ...)
  local p = proto[typename]
  return c_send(address(addr), p.id, 0, p.pack(...)) ~= nil
end

-- Sends an already packed message (string, or light userdata and size).
function orvane.rawsend(addr, typename, msg, sz)
  return c_send(address(addr), proto[typename].id, 0, msg, sz) ~= nil
end

local function show(addr)
  if type(addr) == "number" then return string_format(":%08x", addr) end
  return tostring(addr)
end

local function call_result(addr, p, ok, msg, sz)
  if ok == true then return p.unpack(msg, sz) end
  local why = msg and c.tostring(msg, sz) or ""
  if why == "" then why = "the service is gone" end
  error(string_format("call to %s failed: %s", show(addr), why), 3)
end

-- Sends values and waits for the response; a dead or unknown destination,
-- or an error in the handler on the far side, raises here.
function orvane.call(addr, typename, ...)
  local p = proto[typename]
  local session = c_send(address(addr), p.id, nil, p.pack(...))
  if session == nil then
    error(string_format("call to %s failed: no such service", show(addr)), 2)
  end
  return call_result(addr, p, coroutine_yield("WAIT", session))
end

-- Answers the request the current handler is serving.
function orvane.ret(...)
  local req = co_request[coroutine_running()]
  if not req then error("no request to answer here", 2) end
  if req.session == 0 then return false end
  if not unanswered[req] then error("the request was answered already", 2) end
  return respond(req, PTYPE_RESPONSE, req.proto.pack(...))
end

-- Takes the current request to answer later: returns respond(ok, ...),
-- which sends the values (ok true) or an error (ok false) once.
function orvane.response()
  local req = co_request[coroutine_running()]
  if not req then error("no request to answer here", 2) end
  if req ~= NO_ANSWER then req.deferred = true end
  return function(ok, ...)
    if req.session == 0 or not unanswered[req] then return false end
    if ok then return respond(req, PTYPE_RESPONSE, req.proto.pack(...)) end
    return respond(req, PTYPE_ERROR, tostring((...)))
  end
end

----------------------------------------------------------------------------
-- time and coroutines

-- Waits ti centiseconds, or until wakeup(token) (then returns "BREAK").
function orvane.sleep(ti, token)
  local session = math.tointeger(c.command("TIMEOUT", math.tointeger(ti) or 0))
  token = token or coroutine_running()
  sleeping[token] = session
  local ok = coroutine_yield("WAIT", session)
  sleeping[token] = nil
  if ok == "BREAK" then return "BREAK" end
end

-- Waits until wakeup(token); token defaults to the running coroutine.
function orvane.wait(token)
  local session = c.genid()
  token = token or coroutine_running()
  sleeping[token] = session
  coroutine_yield("WAIT", session)
  sleeping[token] = nil
end

-- Wakes a sleep or wait after the current message; true if one was waiting.
function orvane.wakeup(token)
  local session = sleeping[token]
  if session == nil then return false end
  local co = session_co[session]
  if co == nil then return false end
  session_co[session] = nil
  sleeping[token] = nil
  ready[#ready + 1] = co
  ready_args[co] = { n = 1, "BREAK" }
  return true
end

-- Lets the other ready coroutines run first.
function orvane.yield()
  coroutine_yield("YIELD")
end

-- Runs f(...) in a new coroutine after the current message.
function orvane.fork(f, ...)
  local co = co_get()
  ready[#ready + 1] = co
  ready_args[co] = table.pack(f, ...)
  return co
end

-- Runs f() in a new coroutine after ti centiseconds.
function orvane.timeout(ti, f)
  local session = math.tointeger(c.command("TIMEOUT", math.tointeger(ti) or 0))
  resume(co_get(), function()
    coroutine_yield("WAIT", session)
    f()
  end)
end

orvane.now = c.now                 -- centiseconds since the second the node started in
orvane.starttime = c.starttime     -- wall-clock second of the node's start
function orvane.time() return c.starttime() + c.now() / 100 end
orvane.thread_time = c.thread_time -- CPU time of this thread, microseconds
orvane.self = c.self
orvane.pack = c.pack
orvane.packstring = c.packstring
orvane.unpack = c.unpack
orvane.tostring = c.tostring
orvane.memory = c.memory           -- bytes held by this service's Lua state
orvane.memlimit = c.memlimit       -- limit of this service's Lua state in bytes (0: none)

----------------------------------------------------------------------------
-- services, names, environment

function orvane.address(handle)
  return string_format(":%08x", handle)
end

local function tohandle(addr)
  return addr and math.tointeger(tonumber(string.sub(addr, 2), 16))
end

-- Starts a Lua service without waiting for its start function: the handle,
-- or nil when the host could not create it.
function orvane.launch(name, ...)
  local args = table.concat({ "orlua", name, ... }, " ")
  return tohandle(c.command("LAUNCH", args))
end

-- Starts a Lua service and returns its handle once its start function has
-- finished; raises when it failed to start.
function orvane.newservice(name, ...)
  return orvane.call(".launcher", "lua", "LAUNCH", name, ...)
end

-- The one service of this name in the node, started on first use.
function orvane.uniqueservice(name, ...)
  return orvane.call(".launcher", "lua", "UNIQUE", name, ...)
end

function orvane.register(name)
  return c.command("REG", "." .. name) ~= nil
end

function orvane.name(name, handle)
  return c.command("NAME", "." .. name .. " " .. orvane.address(handle)) ~= nil
end

function orvane.localname(name)
  return tohandle(c.command("QUERY", "." .. name))
end

function orvane.kill(addr)
  if type(addr) == "number" then addr = orvane.address(addr) end
  c.command("KILL", addr)
end

-- Answers every request still waiting on this service with an error.
local function fail_pending(why)
  for req in pairs(unanswered) do
    respond(req, PTYPE_ERROR, why)
  end
end

function orvane.exit()
  if exiting then return end
  exiting = true
  fail_pending("the service exited")
  c.command("EXIT")
  if coroutine.isyieldable() then coroutine_yield("QUIT") end
end

-- Delivers signal sig to a service's module: for Lua services, 0 breaks
-- the running code with an error, 1 reports its memory.
function orvane.signal(addr, sig)
  if type(addr) == "number" then addr = orvane.address(addr) end
  c.command("SIGNAL", addr .. " " .. (sig or 0))
end

-- Stops the whole node.
function orvane.abort()
  c.command("ABORT")
end

function orvane.getenv(key)
  return c.command("GETENV", key)
end

function orvane.setenv(key, value)
  assert(c.command("GETENV", key) == nil, "the environment key " .. key .. " is set already")
  c.command("SETENV", key .. " " .. tostring(value))
end

orvane.error = c.error

-- Statistics of this service: "mqlen", "message", "cpu", "time", "endless".
function orvane.stat(what)
  return tonumber(c.command("STAT", what))
end

----------------------------------------------------------------------------
-- protocols and start

orvane.register_protocol {
  name = "lua", id = PTYPE_LUA, pack = c.pack, unpack = c.unpack,
}
orvane.register_protocol {
  name = "text", id = PTYPE_TEXT,
  pack = function(...) return table.concat({ ... }, " ") end, unpack = c.tostring,
}
orvane.register_protocol {
  name = "response", id = PTYPE_RESPONSE, pack = c.pack, unpack = c.unpack,
}
orvane.register_protocol {
  name = "error", id = PTYPE_ERROR,
  pack = function(...) return tostring((...)) end, unpack = c.tostring,
  -- Without a session it is the notice that a plain send found its receiver
  -- dead; nothing waits for that.
  dispatch = function() end,
}
orvane.register_protocol {
  name = "system", id = PTYPE_SYSTEM, pack = c.pack, unpack = function(msg, sz) return msg, sz end,
}
orvane.register_protocol {
  name = "socket", id = PTYPE_SOCKET,
  pack = function() error("socket messages come from the node") end,
  unpack = function(msg, sz) return msg, sz end,
}

-- When the service is killed or exits, the requests it will never answer
-- get an error, and a start that never finished is reported as failed.
debug.getregistry().orvane_onrelease = function()
  exiting = true
  fail_pending("the service is gone")
  if starting then
    starting = nil
    c_send(".launcher", PTYPE_ERROR, 0, "killed while starting")
  end
end

-- Installs the dispatcher and runs start_func in a coroutine; when it
-- returns, whoever asked for this service learns it is ready.
function orvane.start(start_func)
  c.callback(dispatch)
  local co = co_get()
  starting = co
  resume(co, function()
    start_func()
    if starting == co then
      starting = nil
      c_send(".launcher", PTYPE_LUA, 0, c.pack("STARTED"))
    end
  end)
  if ready[1] then run_ready() end
end

return orvane
