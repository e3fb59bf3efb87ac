-- The tcp-echo workload as a Lua service: listens on 127.0.0.1 at the
-- "peer_port" key, prints READY once listening, echoes every connection.
local orvane = require "orvane"
local socket = require "orvane.socket"

local function echo(id)
  if not socket.start(id) then return end
  while true do
    local data = socket.read(id)
    if data == nil then break end
    socket.write(id, data)
  end
  socket.close(id)
end

orvane.start(function()
  local id = assert(socket.listen("127.0.0.1:" .. assert(orvane.getenv("peer_port"))))
  assert(socket.start(id, echo))
  io.stdout:write("READY\n")
  io.stdout:flush()
end)
