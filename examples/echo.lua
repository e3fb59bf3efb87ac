-- An echo server: every byte a client sends comes back to it, in order.
-- Started with its address as argument, or else the "echo_address" key
-- ("127.0.0.1:8001"; port 0 lets the system choose, and the log tells which
-- port it got). Try it with
--   nc 127.0.0.1 8001
local orvane = require "orvane"
local socket = require "orvane.socket"

local address = ... or orvane.getenv("echo_address") or "127.0.0.1:8001"

local function echo(id)
  if not socket.start(id) then return end
  while true do
    local data = socket.read(id)
    if data == nil then break end
    socket.write(id, data)
    -- A client that sends but does not read: stop echoing (and so stop
    -- reading it) until what it was sent has drained.
    socket.drain(id)
  end
  socket.close(id)
end

orvane.start(function()
  local id = assert(socket.listen(address))
  assert(socket.start(id, echo))
  orvane.error("echo: listening on " .. tostring(socket.address(id)))
end)
