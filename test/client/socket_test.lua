-- Tests of client.socket's network calls against a loopback peer. The tests
-- run in a child process whose standard input stays open and silent, where
-- readstdin has nothing to hand out yet no end to report.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local T = require "testlib"

if arg[1] ~= "child" then
  local output, code = T.run_child(arg[0] .. " child", nil, 60)
  io.write(output)
  T.eq(code, 0, "child exit status")
  T.ok(output:find("%d+ passed, 0 failed\n$") ~= nil, "child checks passed")
  T.done()
end

require "testhelper".sigpipe_default()  -- as in a plain program, whatever we inherited
local socket = require "client.socket"
local crypt = require "client.crypt"
local dir = arg[0]:match("(.*/)") or "./"

local server = assert(io.popen("python3 " .. dir .. "loopback_server.py", "r"))
local port, refused = server:read("n", "n")
T.ok(math.type(port) == "integer" and math.type(refused) == "integer", "server ports")

-- Polls recv until want bytes arrived (or the peer closed, or ~10 s passed).
local function recv_bytes(fd, want)
  local pieces, total, largest = {}, 0, 0
  for _ = 1, 10000 do
    local s = socket.recv(fd)
    if s == "" then break end
    if s then
      pieces[#pieces + 1] = s
      total = total + #s
      largest = math.max(largest, #s)
      if total >= want then break end
    else
      socket.usleep(1000)
    end
  end
  return table.concat(pieces), #pieces, largest
end

local fd = socket.connect("127.0.0.1", port)
T.eq(math.type(fd), "integer", "connect returns a descriptor")
T.none("recv with nothing pending", socket.recv, fd)
T.none("send of ''", socket.send, fd, "")

T.none("send", socket.send, fd, "big 10000\n")
local data, count, largest = recv_bytes(fd, 10000)
local want = {}
for i = 0, 9999 do want[#want + 1] = string.char((i * 7 + 3) % 256) end
T.eq(data, table.concat(want), "10,000 bytes arrive whole")
T.ok(count >= 3 and largest <= 4096, "in pieces of at most 4,096 bytes (" .. count .. " pieces)")

local payload = T.bytes(300000, 9)
socket.send(fd, "data " .. #payload .. "\n" .. payload)
local expect = "ok 300000 " .. T.hex(crypt.sha1(payload)) .. "\n"
T.eq(recv_bytes(fd, #expect), expect, "300,000 bytes sent whole")

-- A peer that does not read for a while: send waits for room in poll
-- instead of spinning. 32 MiB is far beyond what the kernel buffers take,
-- so the sends wait out the pause; spinning would add about the whole
-- pause in CPU time to what the same sends cost when the peer reads at once
-- (copying, and a sanitizer's checks of each call, kept small by sending
-- 1 MiB at a time). A CPU-time bound, not a speed one: a loaded machine
-- only makes spinning cost less.
do
  local piece, pieces = T.bytes(1 << 20, 5), 32
  local expect = "ok " .. #piece * pieces .. " " .. T.hex(crypt.sha1(piece:rep(pieces))) .. "\n"
  local function send_cpu(pause_ms)
    local cpu = os.clock()
    socket.send(fd, "pause " .. pause_ms .. "\ndata " .. #piece * pieces .. "\n")
    for _ = 1, pieces do socket.send(fd, piece) end
    cpu = os.clock() - cpu
    T.eq(recv_bytes(fd, #expect), expect, "32 MiB sent whole after a pause of " .. pause_ms .. " ms")
    return cpu
  end
  local reading = send_cpu(0)
  local paused = send_cpu(1000)
  T.ok(paused - reading < 0.25,
       string.format("send waited without spinning (%.3f s of CPU, %.3f s to a reading peer)", paused, reading))
end

socket.send(fd, "close\n")
local closed
for _ = 1, 10000 do
  closed = socket.recv(fd)
  if closed then break end
  socket.usleep(1000)
end
T.eq(closed, "", "recv after the peer closed gives ''")
-- Writing on: once the peer's reset has been reported, a send fails with a
-- broken pipe, which must be an error, not a SIGPIPE ending the program.
local ok, msg
for _ = 1, 100 do
  ok, msg = pcall(socket.send, fd, "after the close\n")
  if msg == "socket error: Broken pipe" then break end
  socket.usleep(10000)
end
T.eq(msg, "socket error: Broken pipe", "send to a closed peer raises a socket error")
T.none("close", socket.close, fd)
server:close()

T.err("socket error: Bad file descriptor", "recv on a closed descriptor", socket.recv, fd)
T.err("socket error: Bad file descriptor", "send on a closed descriptor", socket.send, fd, "x")
T.none("close of a closed descriptor", socket.close, fd)
T.err("Connect 127.0.0.1 " .. refused .. " failed", "connect refused", socket.connect, "127.0.0.1", refused)
T.err("Connect 127.0.0.1 " .. (refused + 65536) .. " failed", "only the low 16 bits of the port",
      socket.connect, "127.0.0.1", refused + 65536)
T.err("Connect 127.0.0.1 " .. (refused + (1 << 40)) .. " failed", "a port beyond 32 bits shown whole",
      socket.connect, "127.0.0.1", refused + (1 << 40))
T.errlike("^bad argument #2 to '[%w.]*connect' %(number expected, got no value%)$", "connect without port",
          socket.connect, "127.0.0.1")
T.none("usleep(1.9)", socket.usleep, 1.9)
T.none("usleep(-1) returns at once instead of sleeping for 2^32 - 1 microseconds", socket.usleep, -1)
T.none("usleep(-1e300)", socket.usleep, -1e300)
T.none("usleep(0/0)", socket.usleep, 0 / 0)
T.none("readstdin on a silent console", socket.readstdin)

T.done()
