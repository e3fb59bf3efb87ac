-- The socket library inside one service: a listener and its own clients,
-- exact reads, lines split across many pieces and longer than the receive
-- limit, back pressure, closes with their reasons, hand-over to another
-- service, and UDP round trips.
local orvane = require "orvane"
local socket = require "orvane.socket"
local check = require "check"

local function listener(on_accept)
  local id = assert(socket.listen("127.0.0.1", 0))
  assert(socket.start(id, on_accept))
  local name, port = socket.address(id)
  check.equal("127.0.0.1:" .. port, name, "listener address")
  return id, port
end

-- A connected pair: the client side and the server side ids.
local function pair(port, accepted)
  local before = #accepted
  local client = assert(socket.open("127.0.0.1", port))
  while #accepted == before do orvane.sleep(1) end
  return client, accepted[#accepted]
end

local function test_reads(port, accepted)
  local a, b = pair(port, accepted)
  -- exact reads across pieces
  socket.write(a, "hello")
  socket.write(a, { " ", "wor", "ld" })
  check.equal("hel", socket.read(b, 3), "read 3")
  check.equal("lo world", socket.read(b, 8), "read 8")
  -- lines: default and chosen separators, a separator split across writes
  socket.write(a, "one\ntwo\r")
  orvane.sleep(1)
  socket.write(a, "\nthree")
  check.equal("one", socket.readline(b), "line one")
  check.equal("two", socket.readline(b, "\r\n"), "line two")
  orvane.fork(function() orvane.sleep(2); socket.write(a, "|rest") end)
  check.equal("three", socket.readline(b, "|"), "line three after a wait")
  check.equal("rest", socket.read(b), "read what is there")
  -- a line written one byte at a time
  local text = "split into single bytes"
  orvane.fork(function()
    for i = 1, #text do socket.write(a, string.sub(text, i, i)); orvane.sleep(0) end
    socket.write(a, "\n")
  end)
  check.equal(text, socket.readline(b), "byte-by-byte line")
  -- a line much longer than the receive limit
  local long = string.rep("0123456789abcdef", 200 * 1024)  -- 3.2 MB
  orvane.fork(function() socket.write(a, long .. "\n") end)
  check.equal(#long, #socket.readline(b), "long line length")
  -- readline with a maximum
  socket.write(a, string.rep("x", 100))
  orvane.sleep(2)
  check.same({ nil, "line too long" }, { socket.readline(b, "\n", 50) })
  check.equal(100, #socket.read(b, 100), "the long bytes stay buffered")
  -- the peer's close ends a read with the bytes left
  socket.write(a, "partial")
  socket.close(a)
  check.same({ nil, "closed", "partial" }, { socket.read(b, 100) })
  check.equal("closed", socket.wait_closed(b), "wait_closed")
  check.equal(true, socket.write(b, "x"), "write after the peer's end: it may still read")
  socket.close(b)
  check.same({ nil, "invalid socket", "" }, { socket.read(b) })
end

-- Back pressure: with a small limit the node stops reading until the
-- service consumes, and no byte is lost or reordered.
local function test_backpressure(port, accepted)
  local a, b = pair(port, accepted)
  socket.limit(b, 4096)
  local chunks = {}
  for i = 1, 64 do chunks[i] = string.format("%05d", i) .. string.rep(string.char(64 + i % 26), 1019) end
  local all = table.concat(chunks)
  socket.write(a, all)
  orvane.sleep(5)
  local paused = socket.info(b)
  check.equal(0, paused and paused.reading or -1, "reading paused above the limit")
  local got = {}
  for i = 1, 64 do got[i] = socket.read(b, 1024) end
  check.equal(all, table.concat(got), "every byte in order")
  socket.close(a)
  check.equal("closed", socket.wait_closed(b), "closed after the data")
  socket.close(b)
end

-- A closing coroutine wakes a reader of the same socket with "closed".
local function test_close_wakes(port, accepted)
  local a, b = pair(port, accepted)
  local result
  orvane.fork(function() result = { socket.read(b, 10) } end)
  orvane.sleep(1)
  socket.close(b)
  orvane.sleep(1)
  check.same({ nil, "closed", "" }, result, "reader woken by close")
  check.equal("closed", socket.wait_closed(a), "the peer sees the close")
  socket.close(a)
end

-- Another service takes a connection over: abandon here, start there.
local function test_handover(port, accepted)
  local a, b = pair(port, accepted)
  local helper = orvane.newservice("s_sockhelper")
  socket.abandon(b)
  check.equal(true, orvane.call(helper, "lua", "take", b), "taken over")
  socket.write(a, "ping\n")
  check.equal("PING", socket.readline(a), "served by the other service")
  socket.close(a)
  orvane.kill(helper)
end

-- A reader already waiting fails as soon as a line passes its maximum.
local function test_line_limit_while_waiting(port, accepted)
  local a, b = pair(port, accepted)
  local result
  orvane.fork(function() result = { socket.readline(b, "\n", 50) } end)
  orvane.sleep(1)
  socket.write(a, string.rep("y", 100))
  for _ = 1, 1000 do if result then break end orvane.sleep(1) end
  check.same({ nil, "line too long" }, result, "waiting reader")
  check.equal(100, socket.buffered(b), "the bytes stay buffered")
  socket.close(a)
  socket.close(b)
end

-- A timeout ends a wait that the peer does not satisfy, also when it sends
-- a little now and then; the socket stays usable.
local function test_timeout(port, accepted)
  local a, b = pair(port, accepted)
  socket.timeout(b, 20)
  local trickle = true
  orvane.fork(function()
    while trickle do socket.write(a, "."); orvane.sleep(2) end
  end)
  local started = orvane.now()
  check.same({ nil, "timeout" }, { socket.read(b, 1000) }, "read")
  trickle = false
  check.equal(true, orvane.now() - started < 200, "timed out in time")
  check.same({ nil, "timeout" }, { socket.readline(b) }, "readline")
  socket.timeout(b, nil)
  socket.write(a, "\n")
  check.equal(true, #socket.readline(b) > 0, "readable after timeouts")
  socket.close(a)
  socket.close(b)
end

-- Receive buffers count in the service's memory and its limit.
local function test_buffers_charged(port, accepted)
  local a, b = pair(port, accepted)
  local small = 300 * 1024
  socket.write(a, string.rep("m", small))
  while socket.buffered(b) < small do orvane.sleep(1) end
  collectgarbage()
  local held = orvane.memory()
  local got = socket.read(b)
  got = nil
  collectgarbage()
  check.equal(true, held - orvane.memory() >= small, "buffered bytes counted until consumed")
  -- Under a limit, what a read waits for cannot all be held: the read says
  -- so and leaves what came buffered.
  local size = 16 * 1024 * 1024
  socket.write(a, string.rep("n", size))
  collectgarbage()
  orvane.memlimit(orvane.memory() + 8 * 1024 * 1024)
  local result = { socket.read(b, size) }
  orvane.memlimit(0)
  check.same({ nil, "not enough memory" }, result, "read under the limit")
  check.equal(size, #socket.read(b, size), "every byte once the limit is lifted")
  socket.close(a)
  socket.close(b)
end

-- A list of strings is joined by raw access: metamethods of the list play
-- no part, so no piece can change between sizing and copying.
local function test_joined_write(port, accepted)
  local a, b = pair(port, accepted)
  local calls = 0
  local tricky = setmetatable({ "ab", "cd" }, {
    __len = function() return 4 end,
    __index = function(_, i) calls = calls + 1; return string.rep("z", calls * 4096 * i) end,
  })
  check.equal(true, socket.write(a, tricky), "write")
  socket.write(a, "|")
  check.equal("abcd", socket.readline(b, "|"), "only the raw pieces")
  check.equal(0, calls, "no metamethod ran")
  check.raises("piece 2 of the data is not a string", socket.write, a, { "x", 2 })
  socket.close(a)
  socket.close(b)
end

local function test_errors()
  check.same({ nil, "Connection refused" }, { socket.open("127.0.0.1", 1) }, "refused connect")
  local id, err = socket.open("no-such-host.invalid", 80)
  check.equal(nil, id, "unknown host")
  check.equal("string", type(err), "unknown host reason")
  check.equal(nil, (socket.start(123456)), "start of an unknown id")
end

local function test_udp()
  local port = math.tointeger(tonumber(orvane.getenv("udp_port")))
  local server = assert(socket.udp("127.0.0.1", port, nil))
  local client = assert(socket.udp())
  -- an echo: datagrams through recvfrom, answered to their sender
  orvane.fork(function()
    while true do
      local data, from = socket.recvfrom(server)
      if data == nil then break end
      socket.sendto(server, from, "echo:" .. data)
    end
  end)
  local got = {}
  orvane.fork(function()
    for i = 1, 3 do got[i] = { socket.recvfrom(client) } end
  end)
  check.equal(true, socket.sendto(client, "127.0.0.1", port, "one"), "sendto host port")
  check.equal(true, socket.udp_connect(client, "127.0.0.1", port), "udp_connect")
  socket.write(client, "two")
  socket.write(client, string.rep("3", 1000))
  for _ = 1, 1000 do if got[3] then break end orvane.sleep(1) end
  check.equal("echo:one", got[1] and got[1][1], "first datagram")
  check.equal("echo:two", got[2] and got[2][1], "second datagram")
  check.equal("echo:" .. string.rep("3", 1000), got[3] and got[3][1], "third datagram")
  local host, from_port = socket.udp_address(got[1][2])
  check.equal("127.0.0.1", host, "sender host")
  check.equal(port, from_port, "sender port")
  -- a callback instead of recvfrom
  local seen
  local cb = assert(socket.udp(nil, nil, function(data, from) seen = { data, socket.udp_address(from) } end))
  check.equal(true, socket.sendto(cb, "127.0.0.1", port, "to server"), "callback socket sends")
  for _ = 1, 1000 do if seen then break end orvane.sleep(1) end
  check.equal("echo:to server", seen and seen[1], "datagram to the callback")
  check.raises("not a UDP address", socket.sendto, client, "short", "x")
  -- failures say why: the system's and the resolver's reasons
  local id, why = socket.udp("192.0.2.1", 9)  -- an address of no interface here
  check.equal(nil, id, "udp on a foreign address")
  check.equal("can't open udp 192.0.2.1:9: Cannot assign requested address", why, "udp on a foreign address")
  local ok, err = socket.udp_connect(client, "no..such..host", port)
  check.equal(false, ok, "udp_connect to a name that does not resolve")
  check.equal(true, err ~= nil and #err > 0, "udp_connect says why")
  socket.close(server)
  socket.close(client)
  socket.close(cb)
end

orvane.start(function()
  local accepted = {}
  local lid, port = listener(function(id)
    assert(socket.start(id))
    accepted[#accepted + 1] = id
  end)
  test_reads(port, accepted)
  test_backpressure(port, accepted)
  test_close_wakes(port, accepted)
  test_handover(port, accepted)
  test_line_limit_while_waiting(port, accepted)
  test_timeout(port, accepted)
  test_buffers_charged(port, accepted)
  test_joined_write(port, accepted)
  test_errors()
  test_udp()
  socket.close(lid)
end)
