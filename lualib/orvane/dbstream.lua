-- orvane.dbstream: the byte stream of one database connection, over the
-- node's sockets: connecting with a time limit, sending, receiving, an
-- optional TLS layer, and a deadline for the request under way. The
-- database clients keep all their timing here: a stream whose deadline
-- passes is shut down, and whoever waits on it learns "timeout".
local orvane = require "orvane"
local socket = require "orvane.socket"

local dbstream = {}

local stream = {}
stream.__index = stream

-- How often (centiseconds) the watchdog looks at the deadlines: the
-- precision of every request timeout.
local TICK = 10

-- Streams with a deadline; the watchdog runs while there are any.
local watched = {}
local watchdog_running = false

local function expire(s)
  s.reason = "timeout"
  s.deadline_at = nil
  watched[s] = nil
  socket.shutdown(s.id)  -- wakes a reader with "closed"; receive reports the timeout
end

local function watchdog()
  while next(watched) do
    orvane.sleep(TICK)
    local now = orvane.now()
    for s in pairs(watched) do
      if s.deadline_at == nil then watched[s] = nil
      elseif now >= s.deadline_at then expire(s) end
    end
  end
  watchdog_running = false
end

-- stream:deadline(at): fail the stream with "timeout" once orvane.now()
-- reaches at (centiseconds); nil clears it.
function stream:deadline(at)
  self.deadline_at = at
  if at == nil or self.reason then return end
  watched[self] = true
  if not watchdog_running then
    watchdog_running = true
    orvane.fork(watchdog)
  end
end

-- open(host, port, timeout) -> a stream once connected, or nil and why
-- ("connect timeout" after timeout centiseconds). A connection that
-- completes after its caller gave up is closed.
function dbstream.open(host, port, timeout)
  local co = coroutine.running()
  local state = { waiting = true }
  orvane.fork(function()
    local id, err = socket.open(host, port)
    if not state.waiting then
      if id then socket.close(id) end
      return
    end
    state.waiting = false
    state.id, state.err = id, err
    orvane.wakeup(co)
  end)
  orvane.sleep(timeout, co)
  if state.waiting then
    state.waiting = false
    return nil, "connect timeout"
  end
  if not state.id then return nil, state.err end
  socket.nodelay(state.id)
  local s = setmetatable({ id = state.id }, stream)
  -- Learns of the server's end while nobody reads (an idle pooled
  -- connection when the server restarts).
  orvane.fork(function()
    socket.wait_closed(s.id)
    s.ended = true
  end)
  return s
end

-- stream:send(data) -> true, or false when the stream has ended. data is a
-- string or a list of strings (sent as one block).
function stream:send(data)
  if self.reason then return false end
  local tls = self.tls
  if tls then
    if type(data) == "table" then data = table.concat(data) end
    if not tls:write(data) then return false end
    data = tls:output()
  end
  return socket.write(self.id, data)
end

-- Raw bytes from the socket, or nil and why.
local function receive_raw(self)
  local data, why = socket.read(self.id)
  if data then return data end
  self.reason = self.reason or why
  return nil, self.reason
end

-- stream:receive() -> the bytes that have arrived (at least one; waits),
-- or nil and why: "timeout", "closed" or the socket's error.
function stream:receive()
  if self.reason then return nil, self.reason end
  local tls = self.tls
  if tls == nil then return receive_raw(self) end
  while true do
    local data, why = receive_raw(self)
    if data == nil then return nil, why end
    tls:feed(data)
    local plain, err = tls:read()
    local out = tls:output()  -- TLS's own records (a key update) go back
    if out ~= "" then socket.write(self.id, out) end
    if plain == nil then
      self:close(err)
      return nil, err
    end
    if plain ~= "" then return plain end
  end
end

-- stream:starttls(session) -> true once the TLS handshake is done (every
-- byte after it is encrypted), or nil and why.
function stream:starttls(session)
  while true do
    local done, err = session:handshake()
    local out = session:output()
    if out ~= "" then socket.write(self.id, out) end
    if done then break end
    if done == nil then return nil, err end
    local data, why = receive_raw(self)
    if data == nil then return nil, why end
    session:feed(data)
  end
  self.tls = session
  return true
end

-- stream:alive() -> false once the stream has ended, also when nobody was
-- reading it (an idle connection the server closed).
function stream:alive()
  return self.reason == nil and not self.ended
end

-- stream:close([reason]): closes the socket; what was sent still goes out.
function stream:close(reason)
  if not self.reason then self.reason = reason or "closed" end
  self.deadline_at = nil
  watched[self] = nil
  socket.close(self.id)
end

return dbstream
