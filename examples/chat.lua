-- A chat server: every line a client writes goes to all the other clients
-- in its room. A new client is in the room "lobby" and first hears
-- "* welcome", from which on it hears everything said there; the line
-- "/join ROOM" moves it to another room. Started with its address as
-- argument ("127.0.0.1:8002"). Try it with two terminals running
--   nc 127.0.0.1 8002
-- Other services bring members of their own (the web chat's browsers): a
-- relay service sends "join", "say" and "leave" for its members, and gets
-- "hear" for each line one of them should see.
local orvane = require "orvane"
local socket = require "orvane.socket"

local address = ...
local MAX_LINE = 64 * 1024
-- Centiseconds a client may stay silent before it is let go.
local IDLE_TIMEOUT = 30000
-- A client whose unsent lines pass this many KiB is not reading: it is cut
-- off rather than letting its queue grow without end.
local MAX_BACKLOG_KIB = 4096
local LOBBY = "lobby"

-- member key -> { room = name, deliver = f(line) }: a TCP client's key is
-- its socket id, a relayed member's the text "handle/member".
local members = {}

local function broadcast(from, line)
  local room = members[from].room
  for key, m in pairs(members) do
    if key ~= from and m.room == room then m.deliver(line) end
  end
end

-- A line from a member: "/join ROOM" or something to say. -> the answer
-- for the member itself, if any.
local function said(key, line)
  local room = string.match(line, "^/join%s+(%S+)%s*$")
  if room then
    members[key].room = room
    return "* joined " .. room .. "\n"
  end
  broadcast(key, line .. "\n")
end

local function session(id)
  if not socket.start(id) then return end
  members[id] = { room = LOBBY, deliver = function(line) socket.write(id, line) end }
  socket.timeout(id, IDLE_TIMEOUT)
  -- From here on this client hears every line: the welcome says so.
  socket.write(id, "* welcome\n")
  socket.warning(id, function(_, kib)
    if kib >= MAX_BACKLOG_KIB and members[id] then
      orvane.error(string.format("chat: client %d is not reading (%d KiB queued); disconnected", id, kib))
      members[id] = nil
      socket.shutdown(id)
    end
  end)
  while true do
    local line = socket.readline(id, "\n", MAX_LINE)
    if line == nil or members[id] == nil then break end
    local answer = said(id, line)
    if answer then socket.write(id, answer) end
  end
  members[id] = nil
  socket.close(id)
end

-- Where the server listens, once started: the port may be one the system
-- chose.
local listening

-- The relay protocol: ("join", member [, room]), ("say", member, line),
-- ("leave", member) from a relay service; ("hear", member, line) back.
-- A call of "address" is answered with where the server listens.
local relay = {}

function relay.address()
  orvane.ret(listening)
end

function relay.join(source, member, room)
  local key = source .. "/" .. member
  members[key] = {
    room = room or LOBBY,
    deliver = function(line)
      -- A relay that is gone takes its members with it.
      if not orvane.send(source, "lua", "hear", member, line) then members[key] = nil end
    end,
  }
end

function relay.say(source, member, line)
  local key = source .. "/" .. member
  if members[key] == nil then return end
  local answer = said(key, line)
  if answer then orvane.send(source, "lua", "hear", member, answer) end
end

function relay.leave(source, member)
  members[source .. "/" .. member] = nil
end

orvane.dispatch("lua", function(_, source, cmd, ...)
  local f = relay[cmd]
  if f == nil then error("chat: unknown command " .. tostring(cmd)) end
  f(source, ...)
end)

orvane.start(function()
  local id = assert(socket.listen(address))
  assert(socket.start(id, session))
  listening = socket.address(id)
  orvane.register("chat")
  orvane.error("chat: listening on " .. tostring(listening))
end)
