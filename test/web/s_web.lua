-- The web test node's service: an HTTP server with a route for each thing
-- the Python tests try (test/web/*.py), and endpoints that run the HTTP and
-- WebSocket clients against servers the tests start. Limits and timeouts
-- come from the configuration so that tests can make them small.
local orvane = require "orvane"
local server = require "orvane.http.server"
local router = require "orvane.http.router"
local static = require "orvane.http.static"
local client = require "orvane.http.client"
local websocket = require "orvane.websocket"
local json = require "orvane.json"

local function num(key) return tonumber(orvane.getenv(key) or nil) end

local r = router.new()

r:get("/hello", function() return 200, "hello", { ["Content-Type"] = "text/plain" } end)

r:post("/echo", function(req)
  return 200, req.body, { ["Content-Type"] = req.headers["content-type"] or "application/octet-stream" }
end)

-- /chunked?n=N&size=S: N pieces of S bytes, sent chunked.
r:get("/chunked", function(req)
  local q = router.query(req.query)
  local n, size, i = tonumber(q.n) or 3, tonumber(q.size) or 10, 0
  return 200, function()
    i = i + 1
    if i > n then return nil end
    return string.rep(string.char(96 + (i - 1) % 26 + 1), size)
  end
end)

r:get("/error", function() error("raised on purpose") end)
r:get("/badheader", function(req) return 200, "x", { ["X-Injected"] = "a\r\nSet-Cookie: evil=1" } end)

r:get("/params/:id/*", function(req)
  return 200, json.encode { id = req.params.id, rest = req.params["*"] }, { ["Content-Type"] = "application/json" }
end)

r:get("/sleep", function()
  orvane.sleep(num("web_sleep") or 20)
  return 200, "slept"
end)

r:get("/static/*", static.new(orvane.getenv("web_static")))

-- The WebSocket echo: every message comes back as it came. Text commands:
-- "close CODE [REASON]" closes with that code, "fragment N TEXT" sends TEXT
-- in frames of N bytes, "ping DATA" sends a ping, "flood N SIZE" sends N
-- messages of SIZE bytes without waiting, "drainflood N SIZE" waits for
-- the peer between them (reporting how far it got to the log).
r:get("/ws", function(req)
  local ws, status, text, headers = websocket.accept(req, { max_message = num("web_ws_max") })
  if not ws then return status, text, headers end
  while true do
    local data, kind, code, reason = ws:receive()
    if data == nil then
      orvane.error("ws: closed " .. tostring(code) .. " " .. tostring(reason))
      break
    end
    local cmd, a, b = string.match(data, "^(%a+) ?(%S*) ?(.*)$")
    if kind == "text" and cmd == "close" then
      ws:close(tonumber(a), b)
    elseif kind == "text" and cmd == "fragment" then
      ws.opts.fragment = tonumber(a)
      ws:send(b)
      ws.opts.fragment = nil
    elseif kind == "text" and cmd == "ping" then
      ws:ping(a)
    elseif kind == "text" and (cmd == "flood" or cmd == "drainflood") then
      local n, size = tonumber(a), tonumber(b)
      local piece = string.rep("f", size)
      for i = 1, n do
        if not ws:send(piece, "binary") then break end
        if cmd == "drainflood" then ws:drain() end
        if i % 100 == 0 then orvane.error("ws: flood sent " .. i) end
      end
      orvane.error("ws: flood done")
    else
      ws:send(data, kind)
    end
  end
end)

-- /fetch?url=U[&method=M][&body=B]: the HTTP client's answer as JSON.
r:get("/fetch", function(req)
  local q = router.query(req.query)
  local res, err = client.request { url = q.url, method = q.method, body = q.body,
    headers = q.header and { ["X-Test"] = q.header }, timeout = tonumber(q.timeout) }
  if not res then return 502, json.encode { error = err } end
  return 200, json.encode { status = res.status, body = res.body, headers = res.headers, reason = res.reason }
end)

-- /wsclient?url=U&send=TEXT[&binary=1][&fragment=N]: connects, sends, and
-- returns the first message received and how the connection ended.
r:get("/wsclient", function(req)
  local q = router.query(req.query)
  local ws, err = websocket.connect(q.url, { fragment = tonumber(q.fragment) })
  if not ws then return 502, json.encode { error = err } end
  ws:send(q.send, q.binary and "binary" or "text")
  local data, kind = ws:receive()
  ws:close(1000, "done")
  return 200, json.encode { data = data, kind = kind }
end)

orvane.start(function()
  local opts = {
    max_body = num("web_max_body"), max_header = num("web_max_header"), max_line = num("web_max_line"),
    max_headers = num("web_max_headers"), idle_timeout = num("web_idle"), request_timeout = num("web_request_timeout"),
  }
  local id = assert(server.listen("127.0.0.1:0", r, opts))
  orvane.error("web: listening on " .. select(1, require("orvane.socket").address(id)))
end)
