-- The admin console: a line-based TCP service for looking into a running
-- node with nc or telnet. Started by the bootstrap when the "console" key
-- is set: "host:port", or a port alone, which binds 127.0.0.1 (the console
-- can kill services, so it is reachable from elsewhere only when the
-- configuration names another address). Each command's output ends with a
-- line "OK", or "ERROR" and the reason.
local orvane = require "orvane"
local socket = require "orvane.socket"
local c = require "orvane.core"

local address = ...
local CALL_TIMEOUT = 100  -- centiseconds a service may take to answer
-- Seconds a client may stay silent, or leave answers unread, before it is
-- let go: idle or stalled connections cannot pile up.
local CLIENT_TIMEOUT = math.tointeger(tonumber(orvane.getenv("console_timeout") or "")) or 600
local MAX_LINE = 4096

local function format_bytes(n)
  if n >= 1024 * 1024 then return string.format("%.2f MiB", n / (1024 * 1024)) end
  if n >= 1024 then return string.format("%.1f KiB", n / 1024) end
  return string.format("%d B", n)
end

-- A debug call that gives up after CALL_TIMEOUT: a service stuck in a long
-- callback must not hang the console. -> ok, results... or false, why.
local function debug_call(handle, ...)
  local args = table.pack(...)
  local token, result = {}, nil
  orvane.fork(function()
    result = table.pack(pcall(orvane.call, handle, "debug", table.unpack(args, 1, args.n)))
    orvane.wakeup(token)
  end)
  if result == nil then orvane.sleep(CALL_TIMEOUT, token) end
  if result == nil then return false, "no answer" end
  return table.unpack(result, 1, result.n)
end

-- ":1a", "1a" (hexadecimal) or ".name" -> handle, or nil.
local function tohandle(text)
  if text == nil then return nil end
  if string.sub(text, 1, 1) == "." then return orvane.localname(string.sub(text, 2)) end
  local hex = string.match(text, "^:?(%x+)$")
  local handle = hex and math.tointeger(tonumber(hex, 16))
  if handle == nil or handle == 0 then return nil end
  return handle
end

local function need_handle(text)
  local handle = tohandle(text)
  if handle == nil then error("no such service: " .. tostring(text), 0) end
  return handle
end

-- The launcher's services, alive ones only, sorted by handle; a service
-- that is gone is forgotten by the launcher.
local function services()
  local list = orvane.call(".launcher", "lua", "LIST")
  list[orvane.self()] = list[orvane.self()] or ("console " .. tostring(address))
  local sorted = {}
  for handle, name in pairs(list) do sorted[#sorted + 1] = { handle = handle, name = name } end
  table.sort(sorted, function(a, b) return a.handle < b.handle end)
  return sorted
end

local function forget(handle)
  pcall(orvane.call, ".launcher", "lua", "FORGET", handle)
end

local COMMAND = {}
local HELP = {
  { "list", "every service: handle, name, Lua memory, C memory, queue length, CPU time, messages" },
  { "stat ADDR", "the statistics of one service (ADDR: :hex, hex or .name)" },
  { "mem", "the Lua memory of every service, and the process total" },
  { "gc", "a full garbage collection in every service: memory before and after" },
  { "kill ADDR", "kill a service" },
  { "logon ADDR", "start the message log of a service" },
  { "logoff ADDR", "stop the message log of a service" },
  { "signal ADDR [N]", "deliver signal N (default 0: interrupt Lua code) to a service" },
  { "info", "uptime, process memory and the open sockets" },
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

function COMMAND.list(out)
  for _, svc in ipairs(services()) do
    local ok, s = debug_call(svc.handle, "STAT")
    if ok then
      out(string.format("%s  %-24s %s", orvane.address(svc.handle), svc.name, stat_line(s)))
    elseif s == "no answer" then
      out(string.format("%s  %-24s (no answer)", orvane.address(svc.handle), svc.name))
    else
      forget(svc.handle)
    end
  end
end

function COMMAND.stat(out, addr)
  local handle = need_handle(addr)
  local ok, s = debug_call(handle, "STAT")
  if not ok then error(tostring(s), 0) end
  local keys = {}
  for k in pairs(s) do keys[#keys + 1] = k end
  table.sort(keys)
  out("handle " .. orvane.address(handle))
  for _, k in ipairs(keys) do out(k .. " " .. tostring(s[k])) end
end

local function each_service(out, cmd, show)
  local total = 0
  for _, svc in ipairs(services()) do
    local r = table.pack(debug_call(svc.handle, cmd))
    if r[1] then
      total = total + show(svc, table.unpack(r, 2, r.n))
    elseif r[2] ~= "no answer" then
      forget(svc.handle)
    end
  end
  return total
end

function COMMAND.mem(out)
  local total = each_service(out, "MEM", function(svc, mem)
    out(string.format("%s  %-24s %s", orvane.address(svc.handle), svc.name, format_bytes(mem)))
    return mem
  end)
  local used, blocks = c.memstat()
  out(string.format("Lua total %s; process %s in %d blocks", format_bytes(total), format_bytes(used), blocks))
end

function COMMAND.gc(out)
  local total = each_service(out, "GC", function(svc, before, after)
    out(string.format("%s  %-24s %s -> %s", orvane.address(svc.handle), svc.name, format_bytes(before),
      format_bytes(after)))
    return after
  end)
  out("Lua total after collection " .. format_bytes(total))
end

function COMMAND.kill(out, addr)
  local handle = need_handle(addr)
  orvane.kill(handle)
  forget(handle)
  out("killed " .. orvane.address(handle))
end

function COMMAND.logon(_, addr)
  c.command("LOGON", orvane.address(need_handle(addr)))
end

function COMMAND.logoff(_, addr)
  c.command("LOGOFF", orvane.address(need_handle(addr)))
end

function COMMAND.signal(_, addr, sig)
  local n = 0
  if sig then
    n = math.tointeger(tonumber(sig))
    if n == nil then error("not a signal number: " .. sig, 0) end
  end
  orvane.signal(need_handle(addr), n)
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
  local host, port = string.match(address or "", "^%[?(.-)%]?:(%d+)$")
  if host == nil then host, port = "127.0.0.1", string.match(address or "", "^%d+$") end
  port = math.tointeger(tonumber(port))
  if port == nil then error("console: expected host:port or a port, got " .. tostring(address)) end
  local id = assert(socket.listen(host, port))
  assert(socket.start(id, function(cid) session(cid) end))
  orvane.register("console")
  orvane.error("console: listening on " .. tostring(socket.address(id)))
end)
