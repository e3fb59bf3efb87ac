-- orvane.http.server: an HTTP/1.1 server for Lua services, on the node's
-- sockets. Each connection is served in its own coroutine: its requests
-- are parsed (orvane.http.parser) and answered one at a time, in order, so
-- keep-alive and pipelining need nothing of the handler. A handler is a
-- function handler(req) -> status, body, headers (see docs/web.md); a
-- router (orvane.http.router) is one.
--
-- Everything a client could grow is bounded: the request line, the header
-- block, the number of headers and the body (answered 414, 431, 413), and
-- time (a connection idle between requests is closed; one that takes too
-- long to send a request is answered 408 and closed: the socket library's
-- read timeouts, set before each read). The limits and timeouts all come
-- from the options table (defaults below).
local orvane = require "orvane"
local socket = require "orvane.socket"
local parser = require "orvane.http.parser"
local common = require "orvane.http.common"

local server = {}

server.defaults = {
  max_line = 8192,           -- bytes of the request target
  max_header = 16384,        -- bytes of all header lines
  max_headers = 100,         -- header lines
  max_body = 1024 * 1024,    -- body bytes (after chunked decoding)
  idle_timeout = 60,         -- seconds a connection may wait between requests
  request_timeout = 30,      -- seconds from a request's first byte to its end
}

local REASON = {
  [100] = "Continue", [101] = "Switching Protocols",
  [200] = "OK", [201] = "Created", [202] = "Accepted", [204] = "No Content", [206] = "Partial Content",
  [301] = "Moved Permanently", [302] = "Found", [303] = "See Other", [304] = "Not Modified",
  [307] = "Temporary Redirect", [308] = "Permanent Redirect",
  [400] = "Bad Request", [401] = "Unauthorized", [403] = "Forbidden", [404] = "Not Found",
  [405] = "Method Not Allowed", [408] = "Request Timeout", [409] = "Conflict", [410] = "Gone",
  [411] = "Length Required", [413] = "Content Too Large", [414] = "URI Too Long",
  [415] = "Unsupported Media Type", [417] = "Expectation Failed", [426] = "Upgrade Required",
  [429] = "Too Many Requests", [431] = "Request Header Fields Too Large",
  [500] = "Internal Server Error", [501] = "Not Implemented", [502] = "Bad Gateway",
  [503] = "Service Unavailable", [504] = "Gateway Timeout", [505] = "HTTP Version Not Supported",
}
server.REASON = REASON

local string_format, type, tostring = string.format, type, tostring
local math_type = math.type

-- "HTTP/1.1 200 OK\r\n" for each status, made once.
local status_lines = setmetatable({}, {
  __index = function(t, status)
    local line = string_format("HTTP/1.1 %d %s\r\n", status, REASON[status] or "Unknown")
    t[status] = line
    return line
  end,
})

-- The Date header, made again only when the second changes.
local date_second, date_line = -1, nil
local function date_header()
  local second = orvane.starttime() + orvane.now() // 100
  if second ~= date_second then
    date_second = second
    date_line = os.date("!Date: %a, %d %b %Y %H:%M:%S GMT\r\n", second)
  end
  return date_line
end

local function options(opts)
  return common.options(server.defaults, opts)
end

-- Header names already checked, with their lowercase form, and values
-- already checked: handlers mostly answer with the same few. (Bounded:
-- names and values made from input must not grow them without end.)
local checked_names, checked_values, checked_count = {}, {}, 0

local function remember(name, value)
  if checked_count >= 512 then checked_names, checked_values, checked_count = {}, {}, 0 end
  checked_names[name] = string.lower(name)
  checked_values[value] = true
  checked_count = checked_count + 1
end

-- The header lines of the handler's table, and whether it gave a length
-- and whether it asked to close the connection.
local function header_block(headers)
  local lines, length, close = "", false, false
  for name, value in pairs(headers) do
    if type(value) ~= "string" then value = tostring(value) end
    local lower = checked_names[name]
    if lower == nil or not checked_values[value] then
      common.check_header(name, value, 0)
      remember(name, value)
      lower = checked_names[name]
    end
    if lower == "content-length" then
      length = true
    elseif lower == "connection" then
      close = common.has_token(value, "close")
    end
    lines = lines .. name .. ": " .. value .. "\r\n"
  end
  return lines, length, close
end

-- "Content-Length: N\r\n" for the small lengths most answers have.
local length_lines = setmetatable({}, {
  __index = function(t, n)
    local line = "Content-Length: " .. n .. "\r\n"
    if n < 4096 then t[n] = line end
    return line
  end,
})

-- Writes a body given as a function: each call returns the next piece, nil
-- at the end. Chunked, unless the handler set Content-Length itself. The
-- writer waits while the client does not read (drain), so a large body is
-- never queued whole.
local function write_stream(conn, body, chunked)
  local id = conn.id
  while true do
    local piece = body()
    if piece == nil or piece == "" and not chunked then break end
    if chunked and piece == "" then goto continue end
    if chunked then
      if not socket.write(id, { string_format("%x\r\n", #piece), piece, "\r\n" }) then return false end
    elseif not socket.write(id, piece) then
      return false
    end
    if not socket.drain(id) then return false end  -- the client stopped reading
    ::continue::
  end
  if chunked then return socket.write(id, "0\r\n\r\n") end
  return true
end

-- Sends the handler's answer. -> whether the connection stays open.
local function respond(conn, req, status, body, headers)
  if math_type(status) ~= "integer" or status < 100 or status > 999 then
    error("a handler must return an HTTP status (an integer), not " .. tostring(status), 0)
  end
  local keep = req.keepalive
  local lines, has_length, close = "", false, false
  if headers then lines, has_length, close = header_block(headers) end
  if close then keep = false end
  local framing = ""  -- how the body is delimited
  local stream = type(body) == "function"
  local chunked = false
  if type(body) == "table" then body = table.concat(body) end
  if status < 200 or status == 204 or status == 304 then
    body, stream = "", false
  elseif stream then
    if not has_length then
      if req.version == "1.1" then
        chunked, framing = true, "Transfer-Encoding: chunked\r\n"
      else
        keep = false  -- HTTP/1.0: the body ends with the connection
      end
    end
  else
    if body == nil then body = "" elseif type(body) ~= "string" then body = tostring(body) end
    if not has_length then framing = length_lines[#body] end
  end
  local connection = ""
  if not keep then
    connection = "Connection: close\r\n"
  elseif req.version == "1.0" then
    connection = "Connection: keep-alive\r\n"
  end
  if req.method == "HEAD" then body, stream = "", false end
  conn.responding = true  -- from here on, a failure cannot be answered any more
  local text = status_lines[status] .. lines .. date_header() .. framing .. connection .. "\r\n" ..
    (stream and "" or body)
  if not socket.write(conn.id, text) then return false end
  if stream and not write_stream(conn, body, chunked) then return false end
  -- A client that does not read its answers gets no more of them: the wait
  -- ends with the idle timeout.
  if not socket.drain(conn.id) then return false end
  return keep
end

-- An error answer to a request the server refuses (the connection closes).
local function refuse(conn, status, why)
  local text = (REASON[status] or "Error") .. ": " .. why .. "\n"
  socket.write(conn.id, {
    status_lines[status], date_header(), "Content-Type: text/plain\r\nContent-Length: " .. #text,
    "\r\nConnection: close\r\n\r\n", text,
  })
end

local function traceback(err)
  return debug.traceback(tostring(err), 2)
end

-- Runs the handler; an error in it is logged and answered 500, and the
-- connection is closed (its state is unknown).
local function handle(conn, req, handler)
  local ok, status, body, headers = xpcall(handler, traceback, req)
  if conn.upgraded then return false end  -- the handler took the connection over
  if ok then
    local sent, keep = pcall(respond, conn, req, status, body, headers)
    if sent then return keep end
    status = keep  -- the error: a bad answer from the handler
  end
  orvane.error(string_format("http: %s %s: %s", req.method, req.target, tostring(status)))
  if not conn.responding then refuse(conn, 500, "the handler failed") end
  return false
end

-- Serves one accepted connection until it closes: start(id), then request
-- after request. Returns when the connection is done (it is closed then,
-- also after a handler took it over, e.g. for a WebSocket, and returned).
function server.serve(id, addr, handler, opts)
  opts = opts and opts.max_line and opts or options(opts)
  if not socket.start(id) then return end
  local conn = { id = id, addr = addr }
  local p = parser.request(opts)
  local idle, request_time = math.ceil(opts.idle_timeout * 100), math.ceil(opts.request_timeout * 100)
  local data, pos = "", 1
  local request_ends  -- node time by which the request begun must be complete
  socket.timeout(id, idle)
  while true do
    if pos > #data then  -- all parsed: wait for more
      if request_ends then socket.timeout(id, math.max(request_ends - orvane.now(), 1)) end
      local more, why = socket.read(id)
      if more == nil then
        if why == "timeout" and request_ends then refuse(conn, 408, "the request took too long") end
        break
      end
      if request_ends == nil then request_ends = orvane.now() + request_time end
      data, pos = more, 1
    end
    local req, next_pos, head = p:execute(data, pos)
    if req then
      pos = next_pos
      request_ends = nil
      req.addr, req.conn = addr, conn
      conn.responding = false
      if req.upgrade then conn.rest = string.sub(data, pos) end
      socket.timeout(id, idle)
      if not handle(conn, req, handler) then break end
      socket.timeout(id, idle)  -- (a handler may have changed it)
    elseif req == false then
      pos = next_pos
      if head and common.has_token(head.headers.expect, "100-continue") then
        socket.write(id, "HTTP/1.1 100 Continue\r\n\r\n")
      end
    else
      refuse(conn, head, next_pos)
      break
    end
  end
  socket.close(id)
end

-- listen(address, handler [, opts]) -> the listening socket's id, or nil
-- and why. Serves every connection in this service.
function server.listen(address, handler, opts)
  opts = options(opts)
  local id, err = socket.listen(address)
  if not id then return nil, err end
  local ok, why = socket.start(id, function(cid, addr) server.serve(cid, addr, handler, opts) end)
  if not ok then return nil, why end
  return id
end

-- distribute(address, agents) -> the listening socket's id, or nil and
-- why. Hands each connection to the next of the agent services (round
-- robin), each of which runs server.agent: the way to use more than one
-- worker thread.
function server.distribute(address, agents)
  assert(#agents > 0, "distribute needs at least one agent")
  local id, err = socket.listen(address)
  if not id then return nil, err end
  local turn = 0
  local ok, why = socket.start(id, function(cid, addr)
    turn = turn % #agents + 1
    -- Not started here, so the agent gets every byte.
    socket.abandon(cid)
    if not orvane.send(agents[turn], "lua", "http.connection", cid, addr) then socket.close(cid) end
  end)
  if not ok then return nil, why end
  return id
end

-- agent(handler [, opts]): this service serves the connections a
-- distributing service sends it. Its other "lua" messages go to the
-- handler installed before.
function server.agent(handler, opts)
  opts = options(opts)
  local previous = orvane.dispatch("lua", nil)
  orvane.dispatch("lua", function(session, source, cmd, ...)
    if cmd == "http.connection" then
      local id, addr = ...
      return server.serve(id, addr, handler, opts)
    end
    if previous then return previous(session, source, cmd, ...) end
    error("unknown command " .. tostring(cmd))
  end)
end

return server
