-- The admin console: a line-based TCP service for looking into a running
-- node with nc or telnet. Started by the bootstrap when the "console" key
-- is set: "host:port", or a port alone, which binds 127.0.0.1. Each
-- command's output ends with a line "OK", or "ERROR" and the reason.
local orvane = require "orvane"
local socket = require "orvane.socket"
local admin_address = require "orvane.admin_address"
local c = require "orvane.core"

local address = ...
local CALL_TIMEOUT = 100  -- centiseconds a service may take to answer
-- A reload waits for the new version's start, which may take up to 10 s.
local RELOAD_TIMEOUT = 1500
-- Seconds a client may stay silent, or leave answers unread, before it is
-- let go: idle or stalled connections cannot pile up.
local CLIENT_TIMEOUT = math.tointeger(tonumber(orvane.getenv("console_timeout") or "")) or 600
local MAX_LINE = 4096

local function format_bytes(n)
  if n >= 1024 * 1024 then return string.format("%.2f MiB", n / (1024 * 1024)) end
  if n >= 1024 then return string.format("%.1f KiB", n / 1024) end
  return string.format("%d B", n)
end

-- A debug call that gives up after ti centiseconds: a service stuck in a
-- long callback must not hang the console. -> ok, results... or false, why
-- ("no answer" when it gave up).
local function debug_call_within(ti, handle, ...)
  local result = table.pack(pcall(orvane.timedcall, ti, handle, "debug", ...))
  if not result[1] and string.find(tostring(result[2]), "failed: timeout$") then return false, "no answer" end
  return table.unpack(result, 1, result.n)
end

local function debug_call(handle, ...)
  return debug_call_within(CALL_TIMEOUT, handle, ...)
end

-- ":1a", "1a" (up to 8 hexadecimal digits) or ".name" -> handle; or nil
-- and why not. Longer numbers are refused, not cut to 32 bits (which would
-- name some other service).
local function tohandle(text)
  if string.sub(text, 1, 1) == "." then
    local ok, handle = pcall(orvane.localname, string.sub(text, 2))
    if not ok or handle == nil then return nil, "no such service: " .. text end
    return handle
  end
  local hex = string.match(text, "^:?(%x+)$")
  if hex == nil or #hex > 8 then
    return nil, "not an address: " .. text .. " (ADDR is :hex or hex, up to 8 digits, or .name)"
  end
  local handle = math.tointeger(tonumber(hex, 16))
  if handle == 0 then return nil, "no such service: " .. text end
  return handle
end

-- The live service that `text` (the word after command `cmd`) names:
-- its handle and module. Raises a plain answer otherwise.
local function need_service(cmd, text)
  if text == nil then error(cmd .. " needs an address: " .. cmd .. " ADDR (:hex, hex or .name)", 0) end
  local handle, why = tohandle(text)
  if handle == nil then error(why, 0) end
  local module = c.module_name(handle)
  if module == nil then error("no such service: " .. text, 0) end
  return handle, module
end

-- The services to show, sorted by handle: the logger, and the Lua services
-- the launcher knows (started through it, or told it they started), with
-- those still in their start function; a service found gone is forgotten.
local function services()
  local list, starting = {}, {}
  local ok, known, pending = pcall(orvane.call, ".launcher", "lua", "LIST")
  if ok then list, starting = known, pending end
  list[orvane.self()] = list[orvane.self()] or ("console " .. tostring(address))
  local logger = orvane.localname("logger")
  if logger then list[logger] = "logger" end
  local sorted = {}
  for handle, name in pairs(list) do
    if c.module_name(handle) then
      sorted[#sorted + 1] = { handle = handle, name = name }
    elseif ok then
      pcall(orvane.call, ".launcher", "lua", "FORGET", handle)
    end
  end
  for handle, name in pairs(starting) do
    if c.module_name(handle) then sorted[#sorted + 1] = { handle = handle, name = name, starting = true } end
  end
  table.sort(sorted, function(a, b) return a.handle < b.handle end)
  return sorted, not ok
end

-- The node's own services: killing one breaks the node (the logger: every
-- later report goes to standard error; the launcher: newservice and this
-- list; the console: this very connection).
local function own_service(handle)
  if handle == orvane.self() then return "the console" end
  if handle == orvane.localname("logger") then return "the logger" end
  if handle == orvane.localname("launcher") then return "the launcher" end
end

local COMMAND = {}
local HELP = {
  { "list", "the logger and the Lua services: handle, name, Lua memory, C memory, queue length, CPU time, messages" },
  { "stat ADDR", "the statistics of one Lua service (ADDR: :hex, hex or .name)" },
  { "mem", "the Lua memory of every service, and the process total" },
  { "gc", "a full garbage collection in every service: memory before and after" },
  { "kill ADDR", "kill a service (the logger, the launcher and the console only with kill ADDR force)" },
  { "logon ADDR", "start the message log of a service (needs the logpath key)" },
  { "logoff ADDR", "stop the message log of a service" },
  { "signal ADDR [N]", "deliver signal N (default 0: interrupt Lua code) to a service" },
  { "info", "uptime, process memory and the open sockets" },
  { "nodes", "the cluster's members: link state, bytes and messages each way, bytes queued" },
  { "clearcache", "forget the compiled Lua code: what starts from now on reads its file again" },
  { "reload ADDR [NAME]", "run a Lua service on with its file as it is now (or service NAME's file)" },
  { "shutdown", "stop the node in order: services get shutdown_timeout seconds to finish" },
  { "help", "this list" },
  { "quit", "close this connection" },
}

function COMMAND.help(out)
  for _, h in ipairs(HELP) do out(string.format("%-16s %s", h[1], h[2])) end
end

local function stat_line(s)
  return string.format("mem %s  cmem %s  mqlen %d  cpu %.6fs  messages %d", format_bytes(s.mem), format_bytes(s.cmem),
    s.mqlen, s.cpu, s.message)
end

-- Lua services only: a native one has no debug protocol and never answers.
local function lua_services()
  local lua = {}
  for _, svc in ipairs((services())) do
    if c.module_name(svc.handle) == "orlua" then lua[#lua + 1] = svc end
  end
  return lua
end

function COMMAND.list(out)
  local list, no_launcher = services()
  for _, svc in ipairs(list) do
    local name = svc.starting and (svc.name .. " (starting)") or svc.name
    local module = c.module_name(svc.handle)
    if module == nil then
      -- gone meanwhile
    elseif module ~= "orlua" then
      out(string.format("%s  %-24s native service (module %s)", orvane.address(svc.handle), name, module))
    else
      local ok, s = debug_call(svc.handle, "STAT")
      if ok then
        out(string.format("%s  %-24s %s", orvane.address(svc.handle), name, stat_line(s)))
      elseif s == "no answer" then
        out(string.format("%s  %-24s (no answer within %d s: busy)", orvane.address(svc.handle), name,
          CALL_TIMEOUT // 100))
      end
    end
  end
  if no_launcher then out("(the launcher is gone: the services it started are not listed)") end
end

function COMMAND.stat(out, addr)
  local handle, module = need_service("stat", addr)
  if module ~= "orlua" then
    error(string.format("%s is a native service (module %s): only Lua services keep these statistics",
      orvane.address(handle), module), 0)
  end
  local ok, s = debug_call(handle, "STAT")
  if not ok then
    if s == "no answer" then s = string.format("no answer within %d s: the service is busy", CALL_TIMEOUT // 100) end
    error(tostring(s), 0)
  end
  local keys = {}
  for k in pairs(s) do keys[#keys + 1] = k end
  table.sort(keys)
  out("handle " .. orvane.address(handle))
  for _, k in ipairs(keys) do out(k .. " " .. tostring(s[k])) end
end

local function each_service(cmd, show)
  local total = 0
  for _, svc in ipairs(lua_services()) do
    local r = table.pack(debug_call(svc.handle, cmd))
    if r[1] then total = total + show(svc, table.unpack(r, 2, r.n)) end
  end
  return total
end

function COMMAND.mem(out)
  local total = each_service("MEM", function(svc, mem)
    out(string.format("%s  %-24s %s", orvane.address(svc.handle), svc.name, format_bytes(mem)))
    return mem
  end)
  local used, blocks = c.memstat()
  out(string.format("Lua total %s; process %s in %d blocks", format_bytes(total), format_bytes(used), blocks))
end

function COMMAND.gc(out)
  local total = each_service("GC", function(svc, before, after)
    out(string.format("%s  %-24s %s -> %s", orvane.address(svc.handle), svc.name, format_bytes(before),
      format_bytes(after)))
    return after
  end)
  out("Lua total after collection " .. format_bytes(total))
end

function COMMAND.kill(out, addr, force)
  local handle = need_service("kill", addr)
  if force ~= nil and force ~= "force" then error("kill ADDR takes only the word force after it, not " .. force, 0) end
  local own = own_service(handle)
  if own and force == nil then
    error(string.format("%s is %s, which the node needs; to kill it anyway: kill %s force",
      orvane.address(handle), own, addr), 0)
  end
  orvane.kill(handle)
  pcall(orvane.call, ".launcher", "lua", "FORGET", handle)
  out("killed " .. orvane.address(handle))
end

function COMMAND.nodes(out)
  if orvane.localname("harbor") == nil then error("this node is not in a cluster (cluster_members is not set)", 0) end
  local cluster = require "orvane.cluster"
  out(string.format("%-5s %-11s %-22s %-24s %-24s %s", "node", "state", "address", "in", "out", "queued"))
  for _, n in ipairs(cluster.nodes()) do
    if n.state == "self" then
      out(string.format("%-5d %-11s %s", n.id, n.state, n.address))
    else
      out(string.format("%-5d %-11s %-22s %-24s %-24s %s", n.id, n.state, n.address,
        format_bytes(n.bytes_in) .. " / " .. n.messages_in .. " msgs", format_bytes(n.bytes_out) .. " / " ..
        n.messages_out .. " msgs", format_bytes(n.queued)))
    end
  end
end

function COMMAND.logon(out, addr)
  local handle = need_service("logon", addr)
  local logpath = orvane.getenv("logpath")
  if logpath == nil then error("logon needs the logpath key in the configuration (the folder of the logs)", 0) end
  c.command("LOGON", orvane.address(handle))
  local path = string.format("%s/%08x.log", logpath, handle)
  local f = io.open(path, "r")
  if f == nil then error("could not open " .. path .. " (the node's log says why)", 0) end
  f:close()
  out("logging " .. orvane.address(handle) .. " to " .. path)
end

function COMMAND.logoff(_, addr)
  c.command("LOGOFF", orvane.address((need_service("logoff", addr))))
end

function COMMAND.signal(_, addr, sig)
  local handle = need_service("signal", addr)
  local n = 0
  if sig then
    n = math.tointeger(tonumber(sig))
    if n == nil then error("not a signal number: " .. sig, 0) end
  end
  orvane.signal(handle, n)
end

function COMMAND.info(out)
  out(string.format("uptime %.2f s (started %s)", orvane.now() / 100, os.date("!%Y-%m-%d %H:%M:%S UTC",
    orvane.starttime())))
  local used, blocks = c.memstat()
  out(string.format("memory %s in %d blocks", format_bytes(used), blocks))
  out(string.format("services %d", #services()))
  local list = socket.info()
  out(string.format("sockets %d", #list))
  for _, si in ipairs(list) do
    out(string.format("socket %d %s owner %s read %d write %d wbuffer %d %s", si.id, si.type,
      orvane.address(si.owner), si.read, si.write, si.wbuffer, si.name))
  end
end

function COMMAND.clearcache(out)
  orvane.clearcache()
  out("the code cache is cleared: services and modules loaded from now on are read from their files")
end

function COMMAND.reload(out, addr, name)
  local handle, module = need_service("reload", addr)
  -- A service name, found through luaservice: never a path of its own.
  if name and not string.find(name, "^[%w_][%w_%.%-]*$") then error("not a service name: " .. name, 0) end
  if module ~= "orlua" then
    error(string.format("%s is a native service (module %s): only Lua services reload", orvane.address(handle),
      module), 0)
  end
  local ok, err = debug_call_within(RELOAD_TIMEOUT, handle, "RELOAD", name)
  if not ok then
    if err == "no answer" then err = "no answer: the service is busy, or its new version still starting" end
    err = tostring(err)
    error(string.match(err, "call to %S+ failed: (.*)$") or err, 0)
  end
  out("reloaded " .. orvane.address(handle) .. (name and (" as " .. name) or ""))
end

function COMMAND.shutdown(out)
  orvane.error("console: shutdown requested")
  orvane.shutdown()
  out("stopping the node")
end

local function run(line, out)
  local words = {}
  for w in string.gmatch(line, "%S+") do words[#words + 1] = w end
  if #words == 0 then return true end
  local f = COMMAND[string.lower(words[1])]
  if f == nil then return false, "unknown command " .. words[1] .. " (try help)" end
  return pcall(f, out, table.unpack(words, 2))
end

local function session(id)
  if not socket.start(id) then return end
  socket.timeout(id, CLIENT_TIMEOUT * 100)
  socket.write(id, "orvane console: type help\n")
  while true do
    local line = socket.readline(id, "\n", MAX_LINE)
    if line == nil then break end
    line = string.gsub(line, "\r$", "")
    if string.match(line, "^%s*quit%s*$") then break end
    local lines = {}
    local ok, err = run(line, function(text) lines[#lines + 1] = text .. "\n" end)
    lines[#lines + 1] = ok and "OK\n" or ("ERROR " .. tostring(err) .. "\n")
    if not socket.write(id, lines) then break end
    -- No more commands are read while answers pile up unread; a client
    -- that leaves them unread for the whole timeout is cut off.
    if not socket.drain(id) then
      orvane.error(string.format("console: client %d is not reading; disconnected", id))
      return socket.shutdown(id)
    end
    -- Commands already buffered would otherwise run back to back in this
    -- one delivery, while the node goes on reading a client that sends
    -- faster than it is answered: let the socket's events (which pause the
    -- reading) run between commands.
    orvane.sleep(0)
  end
  socket.close(id)
end

orvane.start(function()
  local host, port = admin_address(address, "console")
  local id = assert(socket.listen(host, port))
  assert(socket.start(id, function(cid) session(cid) end))
  orvane.register("console")
  orvane.error("console: listening on " .. tostring(socket.address(id)))
end)
