-- The web chat: serves a page over HTTP, and the page chats over
-- WebSocket in the rooms of the TCP chat (examples/chat.lua, which must be
-- running under the name ".chat"): what a browser says, nc clients in the
-- same room hear, and the other way round. Started with its address as
-- argument ("127.0.0.1:8080"); open http://127.0.0.1:8080/ in a browser.
local orvane = require "orvane"
local socket = require "orvane.socket"
local server = require "orvane.http.server"
local router = require "orvane.http.router"
local static = require "orvane.http.static"
local websocket = require "orvane.websocket"

local address = ...
local MAX_MESSAGE = 64 * 1024
local MAX_BACKLOG_KIB = 4096  -- a browser this far behind is cut off, as the TCP chat does
local IDLE_TIMEOUT = 600      -- seconds a browser may stay silent before it is let go
local PAGE_FOLDER = string.match(SERVICE_FILE, "^(.*)/") or "."

local browsers = {}  -- member number -> WebSocket
local last_member = 0
local listening  -- where the server listens, once started

-- Lines the chat has for our members; a call of "address" is answered with
-- where the server listens (the port may be one the system chose).
orvane.dispatch("lua", function(_, _, cmd, member, line)
  if cmd == "address" then return orvane.ret(listening) end
  local ws = browsers[member]
  if cmd == "hear" and ws then ws:send((string.gsub(line, "\n$", ""))) end
end)

local function chat(req)
  local ws, status, text, headers = websocket.accept(req, { max_message = MAX_MESSAGE, idle_timeout = IDLE_TIMEOUT })
  if not ws then return status, text, headers end
  last_member = last_member + 1
  local member = last_member
  browsers[member] = ws
  socket.warning(ws.id, function(_, kib)
    if kib >= MAX_BACKLOG_KIB and browsers[member] then
      orvane.error(string.format("webchat: browser %d is not reading (%d KiB queued); disconnected", member, kib))
      browsers[member] = nil
      socket.shutdown(ws.id)
    end
  end)
  orvane.send(".chat", "lua", "join", member)
  ws:send("* welcome")
  while true do
    local line = ws:receive()
    if line == nil or browsers[member] == nil then break end
    for l in string.gmatch(line, "[^\r\n]+") do orvane.send(".chat", "lua", "say", member, l) end
  end
  browsers[member] = nil
  orvane.send(".chat", "lua", "leave", member)
end

orvane.start(function()
  local r = router.new()
  local page = static.new(PAGE_FOLDER)
  r:get("/", page)
  r:get("/index.html", page)
  r:get("/ws", chat)
  local id = assert(server.listen(address, r))
  listening = socket.address(id)
  orvane.error("webchat: listening on http://" .. tostring(listening) .. "/")
end)
