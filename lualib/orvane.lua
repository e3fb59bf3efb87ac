-- orvane: the library of Lua services. Straight-line code that sends,
-- calls and waits: every message handler runs in a coroutine, and a
-- coroutine that waits (call, sleep, wait) yields back to the dispatcher
-- until its session's response arrives. A service stays single-threaded.
local c = require "orvane.core"

local coroutine_create = coroutine.create
local coroutine_yield, coroutine_running = coroutine.yield, coroutine.running
local tostring, type = tostring, type
local c_send, c_resume = c.send, c.resume
local string_format, string_byte, string_find = string.format, string.byte, string.find
local math_tointeger = math.tointeger

-- Message types. The library's own code uses the constants, which cost no
-- lookup per message; services read the copies in the orvane table.
local PTYPE_TEXT <const> = 0
local PTYPE_RESPONSE <const> = 1
local PTYPE_EXIT <const> = 3
local PTYPE_SYSTEM <const> = 4
local PTYPE_SOCKET <const> = 6
local PTYPE_ERROR <const> = 7
local PTYPE_SHUTDOWN <const> = 8
local PTYPE_DEBUG <const> = 9
local PTYPE_LUA <const> = 10

local orvane = {
  PTYPE_TEXT = PTYPE_TEXT,
  PTYPE_RESPONSE = PTYPE_RESPONSE,
  PTYPE_EXIT = PTYPE_EXIT,
  PTYPE_SYSTEM = PTYPE_SYSTEM,
  PTYPE_SOCKET = PTYPE_SOCKET,
  PTYPE_ERROR = PTYPE_ERROR,
  PTYPE_SHUTDOWN = PTYPE_SHUTDOWN,
  PTYPE_DEBUG = PTYPE_DEBUG,
  PTYPE_LUA = PTYPE_LUA,
}

local proto = {}

-- Errors in the caller's terms are raised at the caller's line: the first
-- function on the stack that is not this library.
local LIBRARY = debug.getinfo(1, "S").source

-- An interrupt (signal 0, kill) never stops the library's own code (this
-- file and those in the orvane/ folder beside it) in the middle of its
-- bookkeeping: the host waits for the next instruction outside it.
debug.getregistry().orvane_library = string.match(LIBRARY, "^(.*)%.lua$")

local function caller_error(text)
  local level = 2
  while true do
    local info = debug.getinfo(level, "S")
    if info == nil or info.source ~= LIBRARY then break end
    level = level + 1
  end
  error(text, level)
end

-- A wrong argument, naming the library function and what it expected.
local function argerror(fname, what, got)
  local shown = type(got) == "string" and string_format("%q", got) or tostring(got)
  caller_error(string_format("orvane.%s: %s expected, got %s", fname, what, shown))
end

local function unknown_protocol(fname, name)
  caller_error(string_format("orvane.%s: unknown protocol %s", fname, tostring(name)))
end

-- p = { name = "lua", id = 10, pack = f, unpack = f, dispatch = f [, direct = true] }
function orvane.register_protocol(p)
  if type(p) ~= "table" then argerror("register_protocol", "a protocol table", p) end
  if type(p.name) ~= "string" then argerror("register_protocol", "a name (string)", p.name) end
  if math.type(p.id) ~= "integer" or p.id < 0 or p.id > 255 then
    argerror("register_protocol", "an id from 0 to 255", p.id)
  end
  if proto[p.name] ~= nil or proto[p.id] ~= nil then
    caller_error(string_format("orvane.register_protocol: protocol %s (id %d) is registered already", p.name, p.id))
  end
  proto[p.name] = p
  proto[p.id] = p
end

-- Installs the handler of a protocol: f(session, source, ...unpacked values).
function orvane.dispatch(name, f)
  local p = proto[name] or unknown_protocol("dispatch", name)
  if f ~= nil and type(f) ~= "function" then argerror("dispatch", "a function", f) end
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

-- An error value as text: what tostring makes of strings, numbers and
-- values with a __tostring; for any other value the kind of value, as the
-- stand-alone interpreter says it (never "table: 0x...").
local function error_text(err)
  local t = type(err)
  if t == "string" or t == "number" then return tostring(err) end
  local mt = getmetatable(err)
  if type(mt) == "table" and mt.__tostring then return tostring(err) end
  return string_format("(error object is a %s value)", t)
end

local suspend

local function resume(co, ...)
  return suspend(co, c_resume(co, ...))
end

local function start_failed(co, err)
  c.error("start failed: " .. debug.traceback(co, err))
  c_send(".launcher", PTYPE_ERROR, 0, err)
  orvane.exit(err)
end

function suspend(co, ok, cmd, arg)
  if not ok then
    local err = error_text(cmd)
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

-- A call's deadline: the session of its timer -> the session of the call.
local call_deadline = {}
local late_answers = 0  -- answers that came when their call had given up

-- An answer nobody waits for: the timer of a deadline (whose call may still
-- wait, and then gives up), of a sleep that was woken, or an answer from a
-- service (source not 0) that came too late, which is dropped and counted.
local function unclaimed(session, source)
  local call = call_deadline[session]
  if call == nil then
    if source ~= 0 then late_answers = late_answers + 1 end
    return
  end
  call_deadline[session] = nil
  local co = session_co[call]
  if co == nil then return end  -- answered in time
  session_co[call] = nil
  return resume(co, false, "timeout")
end

local function dispatch_message(ptype, msg, sz, session, source)
  if ptype == PTYPE_RESPONSE or (ptype == PTYPE_ERROR and session ~= 0) then
    local co = session_co[session]
    if co == nil then return unclaimed(session, source) end
    session_co[session] = nil
    return resume(co, ptype == PTYPE_RESPONSE, msg, sz)
  end
  local p = proto[ptype]
  if p == nil or p.dispatch == nil then
    if session ~= 0 then c_send(source, PTYPE_ERROR, session, "unknown protocol " .. ptype) end
    c.error(string_format("unknown message type %d from :%08x", ptype, source))
    return
  end
  -- A direct protocol's handler runs on the service's main thread, with no
  -- coroutine: it must not wait (it forks what may).
  if p.direct then return p.dispatch(session, source, p.unpack(msg, sz)) end
  return deliver(p, session, source, p.unpack(msg, sz))
end

local function dispatch(ptype, msg, sz, session, source)
  dispatch_message(ptype, msg, sz, session, source)
  if ready[1] then run_ready() end
end

----------------------------------------------------------------------------
-- sending and calling

local function show(addr)
  if math.type(addr) == "integer" then return string_format(":%08x", addr) end
  return tostring(addr)
end

-- A handle (0 to 0xffffffff), ":" and at most 8 hexadecimal digits, or a
-- name; anything else is the caller's mistake, not an address the node
-- should read as best it can (":ab01000008" is not :01000008).
local function address(addr)
  local t = type(addr)
  if t == "number" then
    local h = math_tointeger(addr)
    if h and h >= 0 and h <= 0xffffffff then return h end
  elseif t == "string" and (string_byte(addr) ~= 58 or string_find(addr, "^:%x%x?%x?%x?%x?%x?%x?%x?$")) then
    return addr
  end
end

local function bad_address(fname, addr)
  argerror(fname, 'an address (a handle, ":hex" of up to 8 digits, ".name" or a global name)', addr)
end

-- Why a send found nobody at addr, in the caller's terms.
local function unreachable(addr)
  if type(addr) == "string" then
    local first = string.sub(addr, 1, 1)
    if first ~= "." and first ~= ":" then
      return string_format('no such service (%s is a global name, which only a harbor service serves;' ..
        ' a local name is written ".%s")', addr, addr)
    end
    addr = tonumber(string.sub(addr, 2), 16) or 0
  end
  if addr >> 24 ~= 0 and addr >> 24 ~= c.self() >> 24 then
    return "no such service (the handle is another node's, which only a harbor service reaches)"
  end
  return "no such service"
end

-- Sends values to a service (handle or address text); no response.
-- Returns true when the destination was reachable.
function orvane.send(addr, typename, ...)
  local p = proto[typename] or unknown_protocol("send", typename)
  return c_send(address(addr) or bad_address("send", addr), p.id, 0, p.pack(...)) ~= nil
end

-- Sends an already packed message (string, or light userdata and size).
function orvane.rawsend(addr, typename, msg, sz)
  local p = proto[typename] or unknown_protocol("rawsend", typename)
  return c_send(address(addr) or bad_address("rawsend", addr), p.id, 0, msg, sz) ~= nil
end

local function call_result(addr, p, ok, msg, sz)
  if ok == true then return p.unpack(msg, sz) end
  local why = msg and c.tostring(msg, sz) or ""
  if why == "" then why = "the service is gone" end
  error(string_format("call to %s failed: %s", show(addr), why), 3)
end

-- A time in centiseconds as the count the node's timer takes: a number
-- (or numeric text), fractions cut, negative as 0, huge as the most there is.
local function centiseconds(fname, ti)
  local n = tonumber(ti)
  if n == nil or n ~= n then argerror(fname, "a time in centiseconds", ti) end
  if n <= 0 then return 0 end
  if n >= 0x7fffffff then return 0x7fffffff end
  return math.tointeger(n) or math.floor(n)
end

-- The deadline of every call that names none (centiseconds, nil: none):
-- the "call_timeout" key, in seconds.
local call_limit = math_tointeger(tonumber(c.command("GETENV", "call_timeout") or ""))
call_limit = call_limit and call_limit > 0 and call_limit * 100 or nil

-- Sends values and waits for the response, for at most ti centiseconds
-- when ti is set. Tail-called, so that level 2 is the caller's.
local function call(fname, ti, addr, typename, ...)
  local p = proto[typename] or unknown_protocol(fname, typename)
  local session = c_send(address(addr) or bad_address(fname, addr), p.id, nil, p.pack(...))
  if session == nil then
    error(string_format("call to %s failed: %s", show(addr), unreachable(addr)), 2)
  end
  if ti then call_deadline[math_tointeger(c.command("TIMEOUT", ti))] = session end
  return call_result(addr, p, coroutine_yield("WAIT", session))
end

-- Sends values and waits for the response; a dead or unknown destination,
-- an error in the handler on the far side, or (with "call_timeout" set) no
-- answer in time raises here.
function orvane.call(addr, typename, ...)
  return call("call", call_limit, addr, typename, ...)
end

-- call, giving up after ti centiseconds: raises "timeout" then, and the
-- answer, should it come later, is dropped. With ti nil it waits as long as
-- it takes, whatever "call_timeout" says.
function orvane.timedcall(ti, addr, typename, ...)
  return call("timedcall", ti ~= nil and centiseconds("timedcall", ti) or nil, addr, typename, ...)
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
    return respond(req, PTYPE_ERROR, error_text((...)))
  end
end

----------------------------------------------------------------------------
-- time and coroutines

local function callable(f)
  if type(f) == "function" then return true end
  local mt = getmetatable(f)
  return type(mt) == "table" and mt.__call ~= nil
end

-- Waits ti centiseconds, or until wakeup(token) (then returns "BREAK").
function orvane.sleep(ti, token)
  local session = math.tointeger(c.command("TIMEOUT", centiseconds("sleep", ti)))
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
  if not callable(f) then argerror("fork", "a function", f) end
  local co = co_get()
  ready[#ready + 1] = co
  ready_args[co] = table.pack(f, ...)
  return co
end

-- Runs f() in a new coroutine after ti centiseconds.
function orvane.timeout(ti, f)
  if not callable(f) then argerror("timeout", "a function", f) end
  local session = math.tointeger(c.command("TIMEOUT", centiseconds("timeout", ti)))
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

local function handle_of(fname, h)
  local handle = math.tointeger(h)
  if handle == nil or handle < 0 or handle > 0xffffffff then argerror(fname, "a handle", h) end
  return handle
end

function orvane.address(handle)
  return string_format(":%08x", handle_of("address", handle))
end

-- The address text a node command takes for addr.
local function command_address(fname, addr)
  local a = address(addr) or bad_address(fname, addr)
  if math.type(a) == "integer" then return string_format(":%08x", a) end
  return a
end

local function tohandle(addr)
  return addr and math.tointeger(tonumber(string.sub(addr, 2), 16))
end

-- A service name and its arguments become words of one line: each must be
-- a string without white space, or a number.
local function service_line(fname, name, ...)
  if type(name) ~= "string" or not string.find(name, "^%S+$") then
    argerror(fname, "a service name", name)
  end
  local words = { name, ... }
  for i = 2, select("#", ...) + 1 do
    local w = words[i]
    if type(w) == "number" then
      words[i] = tostring(w)
    elseif type(w) ~= "string" or not string.find(w, "^%S+$") then
      argerror(fname, "arguments that are words or numbers (argument " .. i .. ")", w)
    end
  end
  return table.concat(words, " ")
end

-- Starts a Lua service without waiting for its start function: the handle,
-- or nil when the host could not create it.
function orvane.launch(name, ...)
  return tohandle(c.command("LAUNCH", "orlua " .. service_line("launch", name, ...)))
end

-- Starts a Lua service and returns its handle once its start function has
-- finished, however long that takes; raises when it failed to start.
function orvane.newservice(name, ...)
  service_line("newservice", name, ...)
  return call("newservice", nil, ".launcher", "lua", "LAUNCH", name, ...)
end

-- The one service of this name in the node, started on first use.
function orvane.uniqueservice(name, ...)
  service_line("uniqueservice", name, ...)
  return call("uniqueservice", nil, ".launcher", "lua", "UNIQUE", name, ...)
end

local function local_name(fname, name)
  if type(name) ~= "string" or not string.find(name, "^[^%s.][^%s]*$") then
    argerror(fname, 'a local name (without its ".", no white space)', name)
  end
  return "." .. name
end

function orvane.register(name)
  return c.command("REG", local_name("register", name)) ~= nil
end

function orvane.name(name, handle)
  local text = local_name("name", name) .. " " .. string_format(":%08x", handle_of("name", handle))
  return c.command("NAME", text) ~= nil
end

function orvane.localname(name)
  return tohandle(c.command("QUERY", local_name("localname", name)))
end

function orvane.kill(addr)
  c.command("KILL", command_address("kill", addr))
end

-- Answers every request still waiting on this service with an error.
local function fail_pending(why)
  for req in pairs(unanswered) do
    respond(req, PTYPE_ERROR, why)
  end
end

-- Ends this service; with err, as failed: its monitors hear "error" and
-- the error's text instead of "exit".
function orvane.exit(err)
  if exiting then return end
  exiting = true
  fail_pending("the service exited")
  if err == nil then c.command("EXIT") else c.command("EXIT", error_text(err)) end
  if coroutine.isyieldable() then coroutine_yield("QUIT") end
end

-- Delivers signal sig to a service's module: for Lua services, 0 breaks
-- the running code with an error, 1 reports its memory.
function orvane.signal(addr, sig)
  addr = command_address("signal", addr)
  if sig ~= nil and math.tointeger(sig) == nil then argerror("signal", "a signal number", sig) end
  c.command("SIGNAL", addr .. " " .. (math.tointeger(sig) or 0))
end

-- Stops the whole node.
function orvane.abort()
  c.command("ABORT")
end

local function env_key(fname, key)
  if type(key) ~= "string" or not string.find(key, "^%S+$") then
    argerror(fname, "a key (a string without white space)", key)
  end
  return key
end

-- The value of key, or nil when it is unset.
function orvane.getenv(key)
  return (c.command("GETENV", env_key("getenv", key)))
end

function orvane.setenv(key, value)
  env_key("setenv", key)
  local t = type(value)
  if t ~= "string" and t ~= "number" and t ~= "boolean" then argerror("setenv", "a string or number", value) end
  if c.command("GETENV", key) ~= nil then
    caller_error(string_format("orvane.setenv: the environment key %s is set already", key))
  end
  c.command("SETENV", key .. " " .. tostring(value))
end

orvane.error = c.error

-- Statistics of this service: "mqlen", "message", "cpu", "time", "endless".
function orvane.stat(what)
  if type(what) ~= "string" then argerror("stat", "a statistic name", what) end
  return tonumber(c.command("STAT", what))
end

----------------------------------------------------------------------------
-- monitors

local monitors = {}  -- session of a watch -> { f = f, addr = addr }

-- Runs f(handle, reason, message) in a new coroutine once the service at
-- addr has ended; reason is "exit", "error" (message: its error),
-- "killed", "gone" (ended, or never was, before it was watched) or
-- "nodedown" (it ran on another node, which is lost). Returns
-- the monitor, which demonitor takes.
function orvane.monitor(addr, f)
  if not callable(f) then argerror("monitor", "a function", f) end
  local ref = math_tointeger(c.command("WATCH", command_address("monitor", addr)))
  monitors[ref] = { f = f, addr = addr }
  return ref
end

-- Takes a monitor back; true when its notice had not come yet.
function orvane.demonitor(ref)
  if monitors[ref] == nil then return false end
  monitors[ref] = nil
  c.command("UNWATCH", ref)
  return true
end

-- A notice "REASON[ MESSAGE]" from the ended service (source 0 when the
-- address named nobody).
local function exit_notice(session, source, notice)
  local m = monitors[session]
  if m == nil then return end  -- taken back, or a notice for the node's exit monitor
  monitors[session] = nil
  local reason, message = string.match(notice, "^(%S+) ?(.*)$")
  orvane.fork(m.f, source ~= 0 and source or m.addr, reason, message ~= "" and message or nil)
end

----------------------------------------------------------------------------
-- the orderly stop, and code reload

-- What one version of the service's code set up for itself, which a reload
-- (orvane/reload.lua) replaces: its hand-over hook, what the version before
-- it handed over, its shutdown hooks and the next of them to run.
local version = { shutdown_hooks = {}, next_hook = 1 }

-- Runs f(why) when the node stops in order. The node waits for the hooks
-- (at most "shutdown_timeout" seconds) before it stops every service.
function orvane.onshutdown(f)
  if not callable(f) then argerror("onshutdown", "a function", f) end
  local hooks = version.shutdown_hooks
  hooks[#hooks + 1] = f
  c.command("SHUTDOWN", "hold")
end

-- Starts the orderly stop of the node.
function orvane.shutdown()
  c.command("SHUTDOWN")
end

-- Whether the node is stopping in order.
function orvane.stopping()
  return c.command("SHUTDOWN", "state") == "stopping"
end

local hooks_running = false

-- One after the other, in the order registered; a hook registered while
-- they run (or later, the stop under way) runs too.
local function run_shutdown_hooks(why)
  local v = version
  while v.shutdown_hooks[v.next_hook] do
    local f = v.shutdown_hooks[v.next_hook]
    v.next_hook = v.next_hook + 1
    local ok, err = pcall(f, why)
    if not ok then c.error("shutdown hook failed: " .. error_text(err)) end
  end
  hooks_running = false
  c.command("SHUTDOWN", "done")
end

local function shutdown_notice(_, _, why)
  if hooks_running then return end
  hooks_running = true
  orvane.fork(run_shutdown_hooks, why)
end

-- Sets the hook f() whose result the next version of this service's code
-- takes over when it is reloaded.
function orvane.handover(f)
  if f ~= nil and not callable(f) then argerror("handover", "a function", f) end
  version.handover = f
end

-- What the previous version handed over; nil for a service not reloaded.
function orvane.takeover()
  return version.handed
end

-- Forgets the compiled code of every Lua file: what is loaded from now on
-- (services started, modules required) is read from its file again.
function orvane.clearcache()
  require("orvane.codecache").clear()
end

-- Replaces the code of the Lua service at addr with its file as it is now
-- (or with the file of service `name`); raises with the reason when the new
-- version fails, and the old one runs on.
function orvane.reload(addr, name)
  if name ~= nil then service_line("reload", name) end
  return call("reload", nil, addr, "debug", "RELOAD", name)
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
  name = "socket", id = PTYPE_SOCKET, direct = true,
  pack = function() error("socket messages come from the node") end,
  unpack = function(msg, sz) return msg, sz end,
}
orvane.register_protocol {
  name = "exit", id = PTYPE_EXIT, direct = true,
  pack = function() error("exit notices come from the node") end,
  unpack = c.tostring, dispatch = exit_notice,
}
orvane.register_protocol {
  name = "shutdown", id = PTYPE_SHUTDOWN, direct = true,
  pack = function() error("shutdown notices come from the node") end,
  unpack = c.tostring, dispatch = shutdown_notice,
}

-- Every Lua service answers the "debug" protocol: STAT (its statistics),
-- MEM (the bytes of its Lua state), GC (a full collection: bytes before
-- and after) and RELOAD (orvane.reload). The console asks services
-- through it.
local debug_command = {}

function debug_command.STAT()
  local _, _, cmem = c.memstat()
  local waiting = 0
  for _ in pairs(session_co) do waiting = waiting + 1 end
  return {
    mem = c.memory(), cmem = cmem, mqlen = orvane.stat("mqlen"), cpu = orvane.stat("cpu"),
    message = orvane.stat("message"), waiting = waiting, late = late_answers,
  }
end

function debug_command.MEM()
  return c.memory()
end

function debug_command.GC()
  local before = c.memory()
  collectgarbage("collect")
  return before, c.memory()
end

-- What orvane/reload.lua needs of the library to swap the code in place;
-- `swap` is set while a new version starts.
local internals = {
  proto = proto, version = version, dispatch = dispatch, dispatch_message = dispatch_message,
  error_text = error_text, swap = nil,
  callback = function(f) c.callback(f or dispatch) end,
}

function debug_command.RELOAD(name)
  return require("orvane.reload")(internals, name)
end

orvane.register_protocol {
  name = "debug", id = orvane.PTYPE_DEBUG, pack = c.pack, unpack = c.unpack,
  dispatch = function(_, _, cmd, ...)
    local f = debug_command[cmd]
    if f == nil then error("unknown debug command " .. tostring(cmd)) end
    orvane.ret(f(...))
  end,
}

-- When the service is killed or exits, the requests it will never answer
-- get an error, and a start that never finished is reported as failed.
local release_hooks = {}

-- Runs f() when the service ends (it exits or is killed), before its state
-- closes; libraries use it to let go of what the node holds for them.
function orvane.onrelease(f)
  release_hooks[#release_hooks + 1] = f
end

debug.getregistry().orvane_onrelease = function()
  for i = #release_hooks, 1, -1 do
    local ok, err = pcall(release_hooks[i])
    if not ok then c.error("release hook failed: " .. tostring(err)) end
  end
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
  if internals.swap then return internals.swap.start(start_func) end
  c.callback(dispatch)
  local co = co_get()
  starting = co
  resume(co, function()
    start_func()
    if starting == co then
      starting = nil
      c_send(".launcher", PTYPE_LUA, 0, c.pack("STARTED", SERVICE_NAME))
    end
  end)
  if ready[1] then run_ready() end
end

return orvane
