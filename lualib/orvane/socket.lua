-- orvane.socket: TCP and UDP sockets for Lua services, in the blocking
-- style of the service library: a call that needs the network (open, read,
-- readline, wait_closed, recvfrom) suspends the calling coroutine until the
-- node's socket events satisfy it; the service itself keeps handling other
-- messages meanwhile. Each connection's unread bytes wait in a native
-- receive buffer, counted in the service's memory (and its lua_memlimit);
-- when more than the socket's limit piles up unread, or the service is at
-- its memory limit, the node stops reading that socket until the service
-- has caught up. docs/lua-socket.md describes the whole library.
local orvane = require "orvane"
local driver = require "orvane.socketdriver"
local c = require "orvane.core"

local string_format = string.format
local coroutine_running = coroutine.running

local socket = {}

local EVENT_DATA, EVENT_CONNECT, EVENT_CLOSE, EVENT_ACCEPT = 1, 2, 3, 4
local EVENT_ERROR, EVENT_UDP, EVENT_WARNING, EVENT_EOF = 5, 6, 7, 8

-- Unread bytes (or queued datagram bytes) above which reading pauses.
socket.DEFAULT_LIMIT = 1024 * 1024

-- id -> record: { id, kind = "tcp" | "listen" | "udp", buffer, connected,
-- reason (why it ended: nil while open), eof (the peer ended its stream:
-- no more input, writing goes on), closing (this service closed it),
-- gone (the node reported it closed), paused, limit, timeout, reader +
-- want + max (the coroutine waiting for data, what it waits for, and the
-- longest line it accepts), opener (waiting for the open), drainer
-- (waiting for the send queue), closers (waiting for the end), warning
-- (KiB queued at the last warning), on_accept, on_warning, on_datagram,
-- datagrams (queued for recvfrom), family (UDP: 4 or 6) }
local sockets = {}

local function new_record(id, kind)
  local s = {
    id = id, kind = kind, buffer = driver.buffer(), connected = false,
    limit = socket.DEFAULT_LIMIT, closers = {},
  }
  sockets[id] = s
  return s
end

-- "host:port" (or "[v6]:port") as one text, when no port is given.
local function split_address(host, port)
  if port == nil and type(host) == "string" then
    local h, p = string.match(host, "^%[?(.-)%]?:(%d+)$")
    if h then return h, math.tointeger(tonumber(p)) end
  end
  return host, port
end

----------------------------------------------------------------------------
-- waiting and waking

local function wake(token)
  if token then orvane.wakeup(token) end
end

-- The socket has ended (reason given) or this service closed it: every
-- coroutine waiting on it learns so.
local function ended(s, reason)
  s.connected = false
  if s.reason == nil then s.reason = reason end
  wake(s.reader)
  wake(s.opener)
  wake(s.drainer)
  for i = 1, #s.closers do wake(s.closers[i]) end
end

-- Why no more input will come: the socket ended, or the peer ended its
-- stream ("closed"); nil while input may come.
local function input_end(s)
  return s.reason or (s.eof and "closed") or nil
end

local function resume_reading(s)
  s.paused = false
  driver.start(s.id)  -- answered by a "transfer" open event, ignored
end

local behind

-- After the service consumed bytes: read again once half the limit is free,
-- the service has caught up with its queue and is within its memory limit
-- (a reader that then waits resumes reading anyway).
local function consumed(s)
  if s.paused and not input_end(s) and driver.size(s.buffer) <= s.limit // 2 and not behind()
    and not driver.full() then
    resume_reading(s)
  end
end

-- Suspends the caller until data or the end of the socket wakes it.
-- Returns nil, or why it cannot wait: "timeout" (nothing satisfying came
-- within the socket's timeout) or "not enough memory" (the service is at
-- its memory limit, so the bytes wanted could not be held).
local function wait_data(s, want, max)
  if s.reader then error(string_format("socket %d is being read by another coroutine", s.id), 3) end
  -- A reader that waits needs more than is buffered: never leave it paused.
  if s.paused and not s.reason then
    if driver.full() then return "not enough memory" end
    resume_reading(s)
  end
  local co = coroutine_running()
  s.reader, s.want, s.max = co, want, max
  local woken = true
  if s.timeout then
    woken = orvane.sleep(s.timeout, co) == "BREAK"
  else
    orvane.wait(co)
  end
  s.reader, s.want, s.max = nil, nil, nil
  if not woken then return "timeout" end
end

local function wait_open(s)
  local co = coroutine_running()
  s.opener = co
  orvane.wait(co)
  s.opener = nil
  if s.connected then return s.id end
  sockets[s.id] = nil
  driver.clear(s.buffer)
  return nil, s.reason or "closed"
end

----------------------------------------------------------------------------
-- events

-- Data waiting in the service's own message queue is not in any receive
-- buffer yet: a service that falls behind a fast peer would let it grow
-- without end. So a socket whose data arrives while more than MAX_BEHIND
-- messages wait is paused too, until its reader asks for more. Only large
-- reads are checked: the node reads in larger blocks when data piles up in
-- the kernel, which is when the service is slower than its peer.
local MAX_BEHIND = 32
local BIG_READ = 8192

function behind()
  return math.tointeger(c.command("STAT", "mqlen")) > MAX_BEHIND
end

local function on_data(s, sz, data)
  if s == nil or s.closing then return driver.drop(data) end
  local buffer = s.buffer
  local size, full = driver.push(buffer, data, sz)
  local want = s.want
  local satisfied = true
  if want then
    if type(want) == "number" then satisfied = size >= want
    else satisfied = driver.readline(buffer, want, true) or (s.max ~= nil and size > s.max) end
  end
  -- At the memory limit even a waiting reader stops the reading: it wakes
  -- and learns that what it waits for cannot be held.
  if full then satisfied = true end
  if want and satisfied then wake(s.reader) end
  -- (A reader still waiting for more must keep the socket read.)
  if not s.paused and satisfied and (full or size > s.limit or (sz >= BIG_READ and behind())) then
    s.paused = true
    driver.pause(s.id)
  end
end

-- The peer ended its stream: readers get what is buffered, then the end.
local function on_eof(s)
  if s == nil or s.eof then return end
  s.eof = true
  wake(s.reader)
  for i = 1, #s.closers do wake(s.closers[i]) end
end

local function on_connect(s, text)
  if s == nil or s.connected or s.reason then return end  -- "transfer" after a pause
  s.connected = true
  if text ~= "start" and text ~= "transfer" then s.peer = text end
  wake(s.opener)
end

local function on_close(s)
  if s == nil then return end
  s.gone = true
  ended(s, "closed")
  if s.closing then sockets[s.id] = nil end
end

local function on_error(s, id, text)
  if s == nil then return end
  -- A listener and a UDP socket outlive their errors (no descriptor left
  -- to accept, a refused destination change); a connection does not.
  if s.connected and (s.kind == "listen" or s.kind == "udp") then
    orvane.error(string_format("socket %d: %s", id, text))
    return
  end
  ended(s, text)
  if s.closing then sockets[id] = nil end
end

local function on_accept(s, newid, addr)
  if s == nil or s.on_accept == nil or s.closing then
    return driver.close(newid)
  end
  orvane.fork(s.on_accept, newid, addr)
end

local function on_udp(s, sz, data, from)
  if s == nil or s.closing then return driver.drop(data) end
  local text = c.tostring(data, sz)
  driver.drop(data)
  if s.on_datagram then return orvane.fork(s.on_datagram, text, from) end
  local queue = s.datagrams
  if queue.bytes + #text > s.limit then
    s.dropped = (s.dropped or 0) + 1  -- a datagram socket has no back pressure
    return
  end
  queue.bytes = queue.bytes + #text
  queue[queue.last + 1] = { text, from }
  queue.last = queue.last + 1
  wake(s.reader)
end

local function on_warning(s, id, kib)
  if s == nil then return end
  s.warning = kib
  if kib == 0 then wake(s.drainer) end
  if s.on_warning then return orvane.fork(s.on_warning, id, kib) end
  if kib > 0 then
    orvane.error(string_format("socket %d: %d KiB waiting to be sent", id, kib))
  end
end

-- Socket events are handled on the service's main thread (the protocol is
-- direct): they only move data and wake coroutines; user callbacks are
-- forked, since they may wait.
orvane.dispatch("socket", function(_, _, msg, sz)
  local event, id, ud, a, b = driver.unpack(msg, sz)
  local s = sockets[id]
  if event == EVENT_DATA then return on_data(s, ud, a) end
  if event == EVENT_CONNECT then return on_connect(s, a) end
  if event == EVENT_CLOSE then return on_close(s) end
  if event == EVENT_ACCEPT then return on_accept(s, ud, a) end
  if event == EVENT_ERROR then return on_error(s, id, a) end
  if event == EVENT_UDP then return on_udp(s, ud, a, b) end
  if event == EVENT_WARNING then return on_warning(s, id, ud) end
  if event == EVENT_EOF then return on_eof(s) end
end)

-- A service that ends closes its sockets: nobody else would, and a
-- listener left open would keep accepting for nobody.
orvane.onrelease(function()
  for id, s in pairs(sockets) do
    if not s.gone and not s.closing then driver.close(id) end
  end
end)

----------------------------------------------------------------------------
-- TCP

-- listen(host, port [, backlog]) or listen("host:port") -> id, or nil and
-- "can't listen on HOST:PORT: " and the reason (the resolver's or the
-- system's: an unknown host, a port in use, an address not of this
-- machine, an invalid port). Start the id to accept.
function socket.listen(host, port, backlog)
  host, port = split_address(host, port)
  local id, err
  local p = port == nil and 0 or math.tointeger(port)
  if p == nil or p < 0 or p > 65535 then
    err = "invalid port"
  else
    id, err = driver.listen(host, p, backlog)
  end
  if id == nil then return nil, "can't listen on " .. tostring(host) .. ":" .. tostring(port) .. ": " .. err end
  new_record(id, "listen")
  return id
end

-- start(id [, accept]) -> id, or nil and the reason. Starts reading a
-- connection (an accepted one, or one handed over by another service:
-- this service becomes its owner), or accepting on a listener: then
-- accept(newid, "addr:port") runs for each connection, in its own
-- coroutine, and must start (or hand over, or close) newid.
function socket.start(id, accept)
  local s = sockets[id]
  if s == nil or s.reason then
    s = new_record(id, accept and "listen" or "tcp")
  end
  if accept then
    s.on_accept = accept
  else
    -- The peer's end of stream ends the reading only: what this service
    -- writes afterwards still reaches a peer that reads to the end.
    driver.halfopen(id)
  end
  driver.start(id)
  if s.connected then return id end
  return wait_open(s)
end

-- open(host, port) or open("host:port") -> id, or nil and the reason. The
-- host may be a name; it is resolved by the node's socket thread.
function socket.open(host, port)
  host, port = split_address(host, port)
  local id = driver.connect(host, port)
  if id == nil then return nil, "invalid address " .. tostring(host) end
  driver.halfopen(id)
  return wait_open(new_record(id, "tcp"))
end

-- The record of an open socket of this service (closing ones are not).
local function record(id)
  local s = sockets[id]
  if s == nil or s.closing then return nil, "invalid socket" end
  return s
end

-- read(id [, n]) -> exactly n bytes; without n, whatever is buffered (at
-- least one byte). When input ends first: nil, the reason ("closed" or the
-- error text) and the bytes that were left. nil, "timeout" when nothing
-- came within the socket's timeout, nil, "not enough memory" when the
-- bytes cannot be held within the service's memory limit (the bytes stay
-- buffered in both cases, and the socket open).
function socket.read(id, n)
  local s, err = record(id)
  if s == nil then return nil, err, "" end
  local buffer = s.buffer
  if n == nil then
    while driver.size(buffer) == 0 do
      local why = input_end(s)
      if why then return nil, why, "" end
      why = wait_data(s, 1)
      if why then return nil, why end
    end
    local data = driver.readall(buffer)
    consumed(s)
    return data
  end
  local data = driver.pop(buffer, n)
  while data == nil do
    local why = input_end(s)
    if why then return nil, why, driver.readall(buffer) end
    why = wait_data(s, n)
    if why then return nil, why end
    data = driver.pop(buffer, n)
  end
  consumed(s)
  return data
end

-- readline(id [, sep [, max]]) -> the bytes up to sep (default "\n"),
-- without it. nil, "line too long" as soon as more than max bytes are
-- buffered without a separator (the bytes stay buffered); nil, reason,
-- rest at the end of input; nil, "timeout" or "not enough memory" as read.
-- Give max for peers that are not trusted: without it a line may grow
-- until the service's memory limit.
function socket.readline(id, sep, max)
  local s, err = record(id)
  if s == nil then return nil, err, "" end
  sep = sep or "\n"
  local buffer = s.buffer
  while true do
    local line = driver.readline(buffer, sep)
    if line then
      consumed(s)
      return line
    end
    if max and driver.size(buffer) > max then return nil, "line too long" end
    local why = input_end(s)
    if why then return nil, why, driver.readall(buffer) end
    why = wait_data(s, sep, max)
    if why then return nil, why end
  end
end

-- readall(id) -> every byte until input ends, and the reason; or the
-- bytes so far and "timeout" or "not enough memory".
function socket.readall(id)
  local s, err = record(id)
  if s == nil then return "", err end
  while not input_end(s) do
    local why = wait_data(s, math.huge)
    if why then return driver.readall(s.buffer), why end
  end
  return driver.readall(s.buffer), input_end(s)
end

local function length(data, sz)
  local t = type(data)
  if t == "string" then return #data end
  if t == "table" then  -- as the driver joins it: raw, no metamethods
    local n = 0
    for i = 1, rawlen(data) do
      local piece = rawget(data, i)
      if type(piece) == "string" then n = n + #piece end
    end
    return n
  end
  return sz or 0
end

-- The node's warnings come as messages, behind whatever else the service
-- has to handle: a service busy writing would only hear of a full queue
-- after writing far more. So every CHECK_BYTES written, the queue is looked
-- at directly, and a full one counts as warned at once.
local CHECK_BYTES = 1024 * 1024
-- How often (centiseconds) drain looks at a queue no warning told about.
local DRAIN_CHECK = 10

local function check_queue(s, id)
  s.written = 0
  local queued = driver.wbuffer(id)
  if queued < CHECK_BYTES then return end
  local kib = (queued + 1023) // 1024
  if kib <= (s.warning or 0) then return end
  s.warning = kib
  if s.on_warning then orvane.fork(s.on_warning, id, kib) end
end

local function write(send, id, data, sz)
  local s = sockets[id]
  if s == nil or s.reason then
    if type(data) == "userdata" then driver.drop(data) end
    return false
  end
  local written = (s.written or 0) + length(data, sz)
  local ok = send(id, data, sz)
  s.written = written
  if written >= CHECK_BYTES then check_queue(s, id) end
  return ok
end

-- write(id, data) -> true, or false when the socket is not open. data is a
-- string, a list of strings (sent as one block), or a block and its size
-- (handed over). lwrite: the same at low priority, sent only while no
-- write() data waits.
function socket.write(id, data, sz) return write(driver.send, id, data, sz) end
function socket.lwrite(id, data, sz) return write(driver.lsend, id, data, sz) end

local function close(id, how)
  local s = sockets[id]
  if s == nil then return end
  if s.closing then return end
  s.closing = true
  driver.clear(s.buffer)
  if s.gone then
    sockets[id] = nil
    return
  end
  how(id)
  ended(s, "closed")
end

-- close(id): a graceful close. Returns at once; what was written still
-- goes out. Coroutines waiting on the socket wake with "closed".
function socket.close(id) return close(id, driver.close) end

-- shutdown(id): closes at once, discarding what waits to be sent.
function socket.shutdown(id) return close(id, driver.shutdown) end

-- wait_closed(id) -> the reason, once the socket has ended or the peer
-- has ended its stream (the peer closed, an error, or a close of this
-- service has completed). After the peer's end the socket is still open
-- for writing: close it when done.
function socket.wait_closed(id)
  local s = sockets[id]
  if s == nil then return "closed" end
  if not s.gone then
    local co = coroutine_running()
    s.closers[#s.closers + 1] = co
    while not s.gone and sockets[id] == s and not (s.reason and not s.closing) and not (s.eof and not s.closing) do
      orvane.wait(co)
    end
    for i = #s.closers, 1, -1 do
      if s.closers[i] == co then table.remove(s.closers, i) end
    end
  end
  return s.reason or "closed"
end

-- abandon(id) -> the bytes read but not consumed. Forgets the socket
-- without closing it, to hand it to another service, which start()s it.
-- Reading stops until then; a socket not started yet (just accepted) is
-- handed over without losing a byte.
function socket.abandon(id)
  local s = sockets[id]
  if s == nil then return "" end
  sockets[id] = nil
  if s.connected then driver.pause(id) end
  local rest = driver.readall(s.buffer)
  ended(s, "abandoned")
  return rest
end

-- drain(id) -> true, or false and "timeout". Once the socket's send queue
-- has passed a warning (1 MiB and up), waits until it has drained or the
-- socket has ended; with a timeout set, gives up when the queue has not
-- drained within it (the peer is not reading). A writer that calls it
-- after each write keeps a peer that does not read from growing the queue
-- without end.
function socket.drain(id)
  local s = sockets[id]
  if s == nil then return true end
  local deadline = s.timeout and orvane.now() + s.timeout
  while (s.warning or 0) > 0 and not s.reason do
    if deadline and orvane.now() >= deadline then return false, "timeout" end
    local co = coroutine_running()
    s.drainer = co
    orvane.sleep(DRAIN_CHECK, co)  -- the drained warning wakes it at once
    s.drainer = nil
    -- A queue can also fill without a warning (a large remainder of a
    -- direct write), and then no drained warning follows: look at it.
    if (s.warning or 0) > 0 and not s.reason and driver.wbuffer(id) < CHECK_BYTES then s.warning = 0 end
  end
  return true
end

-- timeout(id, centiseconds): how long a read, readline, readall or drain
-- of this socket may wait for the peer before it returns "timeout"; nil or
-- 0: no limit (the default). The socket stays open after a timeout: the
-- caller decides, usually to close it. Servers facing the network set one,
-- so that idle or slow peers cannot hold connections for as long as they
-- like.
function socket.timeout(id, centiseconds)
  local s = sockets[id]
  if s then s.timeout = (centiseconds and centiseconds > 0) and centiseconds or nil end
end

-- The receive limit in bytes: above it, reading pauses until the service
-- has consumed half of it.
function socket.limit(id, bytes)
  local s = sockets[id]
  if s then s.limit = bytes end
end

-- warning(id, f): f(id, kib) for each send-queue warning (kib 0: drained).
-- Without one, warnings go to the log.
function socket.warning(id, f)
  local s = sockets[id]
  if s then s.on_warning = f end
end

function socket.nodelay(id) driver.nodelay(id) end

-- buffered(id) -> bytes read from the socket and not consumed yet.
function socket.buffered(id)
  local s = sockets[id]
  return s and driver.size(s.buffer) or 0
end

-- invalid(id) -> true when the id is not an open socket of this service.
function socket.invalid(id)
  local s = sockets[id]
  return s == nil or s.reason ~= nil
end

-- info([id]) -> the node's socket statistics (a list of tables: id, type,
-- owner, read, write, rtime, wtime, wbuffer, reading, writing, name), or
-- the entry of one socket.
function socket.info(id)
  local list = c.socketinfo()
  if id == nil then return list end
  for _, si in ipairs(list) do
    if si.id == id then return si end
  end
end

-- address(id) -> "addr:port" (a listener's own, a connection's peer) and
-- the port, once the socket is started.
function socket.address(id)
  local si = socket.info(id)
  if si == nil or si.name == "" then return nil end
  return si.name, math.tointeger(tonumber(string.match(si.name, ":(%d+)$")))
end

----------------------------------------------------------------------------
-- UDP

-- udp([host [, port [, on_datagram]]]) -> id, or nil and the reason. Bound
-- to host:port when given (an IPv6 host makes an IPv6 socket). Datagrams
-- go to on_datagram(data, from) when given, else wait for recvfrom.
function socket.udp(host, port, on_datagram)
  host, port = split_address(host, port)
  local id, why = driver.udp(host, port or 0)
  if id == nil then return nil, "can't open udp " .. tostring(host) .. ":" .. tostring(port) .. ": " .. why end
  local s = new_record(id, "udp")
  s.connected = true
  s.family = (host and string.find(host, ":", 1, true)) and 6 or 4
  s.on_datagram = on_datagram
  s.datagrams = { first = 1, last = 0, bytes = 0 }
  return id
end

-- udp_connect(id, host, port): the default destination of write(): true,
-- or false and the reason (the old destination stands).
function socket.udp_connect(id, host, port)
  host, port = split_address(host, port)
  return driver.udp_connect(id, host, port)
end

-- sendto(id, from, data) to an address as received, or
-- sendto(id, host, port, data) -> true, or false (and why).
function socket.sendto(id, a, b, data)
  local s = sockets[id]
  if s == nil or s.reason then return false, "invalid socket" end
  local address = a
  if data == nil then
    data = b
  else
    local err
    address, err = driver.udp_encode(a, b, s.family)
    if address == nil then return false, err end
  end
  return driver.udp_send(id, address, data)
end

-- recvfrom(id) -> data, from; nil and the reason once the socket ended,
-- or nil, "timeout" when none came within the socket's timeout.
function socket.recvfrom(id)
  local s, err = record(id)
  if s == nil then return nil, err end
  local queue = s.datagrams
  while queue.first > queue.last do
    if s.reason then return nil, s.reason end
    local why = wait_data(s, 1)
    if why then return nil, why end
  end
  local d = queue[queue.first]
  queue[queue.first] = nil
  queue.first = queue.first + 1
  queue.bytes = queue.bytes - #d[1]
  return d[1], d[2]
end

-- udp_address(from) -> host, port of an address as received.
socket.udp_address = driver.udp_address

return socket
