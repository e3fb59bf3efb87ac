-- orvane.http.client: HTTP/1.1 requests from Lua services, in the service
-- library's blocking style (only the calling coroutine waits). Connections
-- are kept per host and port after a response that allows it and reused
-- by the next request there; host names are resolved by the node. Every
-- request has a time limit, and the response's size is bounded.
local orvane = require "orvane"
local socket = require "orvane.socket"
local parser = require "orvane.http.parser"
local common = require "orvane.http.common"

local client = {}

client.defaults = {
  timeout = 30,               -- seconds for the whole request, connecting included
  max_body = 16 * 1024 * 1024,
  max_header = 64 * 1024,
  max_headers = 200,
  max_line = 8192,
  pool_size = 16,             -- idle connections kept per host and port
  pool_idle = 30,             -- seconds an idle connection may be kept for reuse
}

-- "host:port" -> list of { id, since (node time it went idle) }.
local idle = {}

-- A kept connection to reuse: one still open and not idle too long (the
-- others are closed on the way).
local function take_idle(key, opts)
  local list = idle[key]
  local oldest = orvane.now() - opts.pool_idle * 100
  while list and #list > 0 do
    local kept = table.remove(list)
    if not socket.invalid(kept.id) and kept.since >= oldest then return kept.id end
    socket.close(kept.id)
  end
end

-- Keeps a connection for the next request to the same place. There is no
-- timer: one kept too long is closed when the next request there finds it.
local function keep_idle(key, id, opts)
  local list = idle[key] or {}
  idle[key] = list
  if #list >= opts.pool_size then
    socket.close(table.remove(list, 1).id)
  end
  list[#list + 1] = { id = id, since = orvane.now() }
end

local function request_text(method, target, authority, headers, body)
  local out = { method, " ", target, " HTTP/1.1\r\n" }
  local given = {}
  for name, value in pairs(headers or {}) do
    value = tostring(value)
    common.check_header(name, value, 4)
    given[string.lower(name)] = true
    out[#out + 1] = name .. ": " .. value .. "\r\n"
  end
  if not given.host then out[#out + 1] = "Host: " .. authority .. "\r\n" end
  if body or method == "POST" or method == "PUT" or method == "PATCH" then
    body = body or ""
    if not given["content-length"] then out[#out + 1] = "Content-Length: " .. #body .. "\r\n" end
  end
  out[#out + 1] = "\r\n"
  out[#out + 1] = body
  return out
end

-- One exchange on connection id, to be over by node time ends_at. ->
-- response, or nil, why, whether any byte of a response came (a reused
-- connection the server had closed fails before any).
local function exchange(id, text, method, opts, ends_at)
  if not socket.write(id, text) then return nil, "closed", false end
  local p = parser.response(opts)
  p:no_body(method == "HEAD")
  local got = false
  while true do
    socket.timeout(id, math.max(ends_at - orvane.now(), 1))
    local data, why = socket.read(id)
    if data == nil then
      if why == "timeout" or not got then return nil, why, got end
      local res, err = p:finish()
      if res then
        res.keepalive = false
        return res
      end
      return nil, err or why, true
    end
    got = true
    local pos = 1
    while true do
      local res, next_pos = p:execute(data, pos)
      if res == nil then return nil, "invalid response: " .. next_pos, true end
      if res == false then break end
      -- An interim answer (100 Continue) comes before the real one.
      if res.status >= 200 or res.status == 101 then return res end
      pos = next_pos
      p = parser.response(opts)
      p:no_body(method == "HEAD")
    end
  end
end

-- request{ url, method = "GET", headers = {}, body = nil, timeout, ... }
-- -> response { status, reason, version, headers, body }, or nil and why.
-- The other fields override client.defaults for this request.
function client.request(r)
  local opts = {}
  for k, v in pairs(client.defaults) do opts[k] = r[k] or v end
  local host, port, target, authority = common.split_url(r.url, "http", "https")
  if host == nil then return nil, port end
  local method = string.upper(r.method or "GET")
  local text = request_text(method, target, authority, r.headers, r.body)
  local key = host .. ":" .. port
  local ends_at = orvane.now() + math.ceil(opts.timeout * 100)
  local reused = take_idle(key, opts)
  while true do
    local id, err = reused, nil
    if id == nil then
      id, err = socket.open(host, port)
      if id == nil then return nil, err end
    end
    local res, why, got = exchange(id, text, method, opts, ends_at)
    if res then
      socket.timeout(id, nil)
      if res.keepalive and socket.buffered(id) == 0 then keep_idle(key, id, opts) else socket.close(id) end
      return res
    end
    socket.close(id)
    -- A kept connection the server closed meanwhile: try once more on a
    -- new one (nothing of the request was answered).
    if why == "timeout" or not (reused and not got) then return nil, why end
    reused = nil
  end
end

function client.get(url, headers, opts)
  local r = { url = url, headers = headers }
  for k, v in pairs(opts or {}) do r[k] = v end
  return client.request(r)
end

function client.post(url, body, headers, opts)
  local r = { url = url, method = "POST", body = body, headers = headers }
  for k, v in pairs(opts or {}) do r[k] = v end
  return client.request(r)
end

return client
