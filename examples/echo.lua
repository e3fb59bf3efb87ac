-- An echo server: every byte a client sends comes back to it, in order,
-- also to a client that ends its stream and reads the rest (nc -N).
-- Started with its address as argument, or else the "echo_address" key
-- ("127.0.0.1:8001"; port 0 lets the system choose, and the log tells which
-- port it got). Try it with
--   nc 127.0.0.1 8001
local orvane = require "orvane"
local socket = require "orvane.socket"

local address = ... or orvane.getenv("echo_address") or "127.0.0.1:8001"
-- Centiseconds a client may stay silent, or leave its echo unread, before
-- it is let go.
local TIMEOUT = 6000

local function echo(id)
  if not socket.start(id) then return end
  socket.timeout(id, TIMEOUT)
  while true do
    local data = socket.read(id)
    if data == nil then break end  -- the client's end, a timeout or an error
    socket.write(id, data)
    -- A client that sends but does not read: stop echoing (and so stop
    -- reading it) until what it was sent has drained.
    if not socket.drain(id) then break end
  end
  socket.close(id)  -- what is still queued goes out first
end

orvane.start(function()
  local id = assert(socket.listen(address))
  assert(socket.start(id, echo))
  local where = socket.address(id)
  orvane.error("echo: listening on " .. tostring(where))
  -- "address" tells where it listens: the port may be one the system chose.
  orvane.dispatch("lua", function(_, _, cmd)
    assert(cmd == "address", "the echo server answers only \"address\"")
    orvane.ret(where)
  end)
end)
