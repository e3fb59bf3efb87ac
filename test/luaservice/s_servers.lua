-- The network examples on ports the system picks (each logs its port), a
-- UDP echo on the port of the "udp_port" key when it is set, and a service
-- that takes a minute to start.
local orvane = require "orvane"
local socket = require "orvane.socket"

orvane.start(function()
  orvane.newservice("echo", "127.0.0.1:0")
  orvane.newservice("chat", "127.0.0.1:0")
  local port = math.tointeger(tonumber(orvane.getenv("udp_port") or ""))
  if port then
    local id
    id = assert(socket.udp("127.0.0.1", port, function(data, from)
      -- the answer names the sender as the server saw it
      local host, p = socket.udp_address(from)
      socket.sendto(id, from, data .. "|" .. host .. ":" .. p)
    end))
  end
  orvane.fork(function() pcall(orvane.newservice, "s_slowstart") end)
  orvane.error("servers: ready")
end)
