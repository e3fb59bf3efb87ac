-- A chat server: every line a client writes goes to all the other clients.
-- A new client first hears "* welcome", from which on it hears everything.
-- Started with its address as argument ("127.0.0.1:8002"). Try it with two
-- terminals running
--   nc 127.0.0.1 8002
local orvane = require "orvane"
local socket = require "orvane.socket"

local address = ...
local MAX_LINE = 64 * 1024
-- Centiseconds a client may stay silent before it is let go.
local IDLE_TIMEOUT = 30000
-- A client whose unsent lines pass this many KiB is not reading: it is cut
-- off rather than letting its queue grow without end.
local MAX_BACKLOG_KIB = 4096

local clients = {}  -- id -> true

local function broadcast(from, line)
  for id in pairs(clients) do
    if id ~= from then socket.write(id, line) end
  end
end

local function session(id)
  if not socket.start(id) then return end
  clients[id] = true
  socket.timeout(id, IDLE_TIMEOUT)
  -- From here on this client hears every line: the welcome says so.
  socket.write(id, "* welcome\n")
  socket.warning(id, function(_, kib)
    if kib >= MAX_BACKLOG_KIB and clients[id] then
      orvane.error(string.format("chat: client %d is not reading (%d KiB queued); disconnected", id, kib))
      clients[id] = nil
      socket.shutdown(id)
    end
  end)
  while true do
    local line = socket.readline(id, "\n", MAX_LINE)
    if line == nil then break end
    broadcast(id, line .. "\n")
  end
  clients[id] = nil
  socket.close(id)
end

orvane.start(function()
  local id = assert(socket.listen(address))
  assert(socket.start(id, session))
  local where = socket.address(id)
  orvane.error("chat: listening on " .. tostring(where))
  -- "address" tells where it listens: the port may be one the system chose.
  orvane.dispatch("lua", function(_, _, cmd)
    assert(cmd == "address", "the chat server answers only \"address\"")
    orvane.ret(where)
  end)
end)
