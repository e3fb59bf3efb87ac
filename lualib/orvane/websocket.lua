-- orvane.websocket: WebSocket (RFC 6455) connections for Lua services,
-- both ends: accept() turns an HTTP request of orvane.http.server into a
-- WebSocket, connect() opens one to a server. The protocol itself (frames,
-- masking, fragments, ping/pong, close codes, UTF-8 of texts, the maximum
-- message size) is orvane.websocket.protocol, over wslay; this file does
-- the handshakes and the socket I/O in the service library's blocking style.
local orvane = require "orvane"
local socket = require "orvane.socket"
local protocol = require "orvane.websocket.protocol"
local parser = require "orvane.http.parser"
local common = require "orvane.http.common"

local websocket = {}

websocket.defaults = {
  max_message = 1024 * 1024,  -- bytes; a larger message closes the connection with 1009
  fragment = nil,             -- bytes per frame for messages sent (nil: one frame each)
  idle_timeout = nil,         -- seconds without any byte from the peer before closing (nil: none)
  close_timeout = 5,          -- seconds to wait for the peer's close after ours
  timeout = 30,               -- connect(): seconds for the handshake's answer
}

local function options(opts)
  return common.options(websocket.defaults, opts)
end

local ws_mt = {}
ws_mt.__index = ws_mt

local function new(id, side, rest, opts)
  local ws = setmetatable({
    id = id, proto = protocol.new(side, opts.max_message), opts = opts,
    rest = rest ~= "" and rest or nil,
  }, ws_mt)
  socket.timeout(id, opts.idle_timeout and math.ceil(opts.idle_timeout * 100))
  return ws
end

-- The connection is over: the socket closes (once its queued frames are
-- out). -> nil, "closed", code, reason: receive()'s results at the end.
local function finish(ws, code, reason)
  if not ws.finished then
    ws.finished = { code, reason }
    socket.close(ws.id)
  end
  return nil, "closed", ws.finished[1], ws.finished[2]
end

local function write(ws, frames)
  if frames ~= "" then return socket.write(ws.id, frames) end
  return true
end

-- receive() -> data, kind ("text" or "binary"); or, once the connection
-- has ended, nil, "closed", code, reason: the code of the peer's close
-- frame (1005 when it gave none), the code this side sent when it failed
-- the connection (1002 protocol error, 1007 invalid UTF-8, 1009 message
-- too big), or 1006 when the connection ended without a close. Pings are
-- answered on the way. One coroutine at a time may receive.
local function receive(self)
  if self.finished then return finish(self) end
  while true do
    local kind, payload, code = self.proto:next()
    if kind == "text" or kind == "binary" then return payload, kind end
    if kind == "close" then
      -- The answering close went out with the bytes that brought this one.
      return finish(self, code == 0 and 1005 or code, payload)
    end
    if kind == nil then
      local open, received, sent = self.proto:state()
      if not open and sent and not received and not self.closing then
        return finish(self, sent, "the peer broke the protocol")
      end
      local data = self.rest
      self.rest = nil
      if data == nil then
        local why
        data, why = socket.read(self.id)
        if data == nil then
          return finish(self, received or 1006, self.closing and "closed" or why)
        end
      end
      if not write(self, self.proto:receive(data)) then return finish(self, 1006, "closed") end
    end
  end
end

function ws_mt:receive()
  self.reading = true
  local data, kind, code, reason = receive(self)
  self.reading = nil
  return data, kind, code, reason
end

-- send(data [, kind]) -> true, or nil and why. kind "text" (default, must
-- be UTF-8) or "binary". Does not wait: see drain.
function ws_mt:send(data, kind)
  if self.finished or self.closing then return nil, "closed" end
  local frames, err = self.proto:send(data, kind, self.opts.fragment)
  if frames == nil then return nil, err end
  if not write(self, frames) then return nil, "closed" end
  return true
end

-- ping([data]) -> true, or nil and why. The pong is taken by receive().
function ws_mt:ping(data)
  return self:send(data or "", "ping")
end

-- drain(): waits while the peer is not reading (once more than 1 MiB is
-- queued for it), so that a sender cannot queue without end.
function ws_mt:drain()
  socket.drain(self.id)
end

-- close([code [, reason]]): sends a close frame (default 1000) and ends the
-- connection once the peer has answered it, or after close_timeout. When
-- another coroutine is in receive(), that one sees the end.
function ws_mt:close(code, reason)
  if self.finished or self.closing then return end
  self.closing = true
  write(self, self.proto:close(code or 1000, reason))
  -- The peer's answer ends the connection; this ends it without.
  orvane.timeout(math.ceil(self.opts.close_timeout * 100), function()
    if not self.finished then finish(self, 1006, "no answer to the close") end
  end)
  if self.reading == nil then
    repeat until self:receive() == nil
  end
end

-- Whether a Sec-WebSocket-Key is 16 bytes in Base64.
local function valid_key(key)
  return key ~= nil and #key == 24 and string.match(key, "^[%w+/]+==$") ~= nil
end

local function choose_protocol(offered, supported)
  if offered == nil or supported == nil then return nil end
  for p in string.gmatch(offered, "[^,%s]+") do
    for _, s in ipairs(supported) do
      if p == s then return p end
    end
  end
end

-- accept(req [, opts]) -> a WebSocket, for a handler of orvane.http.server
-- serving a WebSocket handshake; or nil, status, text, headers: an answer
-- the handler should return when the request is not a valid handshake.
-- opts: the defaults above, and protocols (the subprotocols this side
-- speaks, chosen in the client's order). The connection is the
-- WebSocket's from here on; it closes when the handler returns.
function websocket.accept(req, opts)
  opts = options(opts)
  local h = req.headers
  if req.method ~= "GET" then return nil, 405, "WebSocket handshakes are GET requests\n", { Allow = "GET" } end
  if not common.has_token(h.upgrade, "websocket") or not common.has_token(h.connection, "upgrade") then
    return nil, 426, "This is a WebSocket endpoint\n", { Upgrade = "websocket", Connection = "Upgrade" }
  end
  if h["sec-websocket-version"] ~= "13" then
    return nil, 426, "Unsupported WebSocket version\n", { ["Sec-WebSocket-Version"] = "13" }
  end
  local key = h["sec-websocket-key"]
  if not valid_key(key) then return nil, 400, "Invalid Sec-WebSocket-Key\n" end
  local chosen = choose_protocol(h["sec-websocket-protocol"], opts.protocols)
  local conn = req.conn
  conn.upgraded = true
  socket.write(conn.id, {
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ",
    protocol.accept_key(key), "\r\n", chosen and ("Sec-WebSocket-Protocol: " .. chosen .. "\r\n") or "", "\r\n",
  })
  local ws = new(conn.id, "server", conn.rest or "", opts)
  ws.protocol = chosen
  return ws
end

-- connect(url [, opts]) -> a WebSocket, or nil and why. opts: the defaults
-- above, headers (extra request headers), protocols (offered, in order).
function websocket.connect(url, opts)
  opts = options(opts)
  local host, port, path, authority = common.split_url(url, "ws", "wss")
  if host == nil then return nil, port end
  local id, err = socket.open(host, port)
  if id == nil then return nil, err end
  socket.timeout(id, math.ceil(opts.timeout * 100))  -- for the handshake
  local key = protocol.random_key()
  local out = { "GET ", path, " HTTP/1.1\r\nHost: ", authority, "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n",
    "Sec-WebSocket-Key: ", key, "\r\nSec-WebSocket-Version: 13\r\n" }
  if opts.protocols then out[#out + 1] = "Sec-WebSocket-Protocol: " .. table.concat(opts.protocols, ", ") .. "\r\n" end
  for k, v in pairs(opts.headers or {}) do
    v = tostring(v)
    local ok, err = pcall(common.check_header, k, v, 0)
    if not ok then
      socket.close(id)
      return nil, err
    end
    out[#out + 1] = k .. ": " .. v .. "\r\n"
  end
  out[#out + 1] = "\r\n"
  socket.write(id, out)
  local p = parser.response()
  local res, next_pos, data
  repeat
    local why
    data, why = socket.read(id)
    if data == nil then
      socket.close(id)
      return nil, why == "timeout" and "timeout" or ("handshake failed: " .. tostring(why))
    end
    res, next_pos = p:execute(data)
  until res ~= false
  local why
  if res == nil then
    why = "invalid handshake answer: " .. tostring(next_pos)
  elseif res.status ~= 101 then
    why = "the server answered " .. res.status .. " " .. res.reason
  elseif not common.has_token(res.headers.upgrade, "websocket") then
    why = "the server did not switch to WebSocket"
  elseif res.headers["sec-websocket-accept"] ~= protocol.accept_key(key) then
    why = "wrong Sec-WebSocket-Accept"
  end
  if why then
    socket.close(id)
    return nil, why
  end
  local ws = new(id, "client", string.sub(data, next_pos), opts)
  ws.protocol = res.headers["sec-websocket-protocol"]
  return ws
end

return websocket
