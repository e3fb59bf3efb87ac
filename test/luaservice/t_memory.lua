-- Memory errors stay inside the service: an allocation the process cannot
-- satisfy raises "not enough memory" here, and the service (and the node)
-- runs on.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  check.equal(0, orvane.memory() > 0 and 0 or 1, "memory counted")
  -- A read asks for its whole buffer at once: one larger than any address
  -- space cannot be given, with or without a limit.
  local zero = assert(io.open("/dev/zero", "rb"))
  local ok, err = pcall(zero.read, zero, 1 << 62)
  zero:close()
  check.same({ false, "not enough memory" }, { ok, err }, "huge allocation")
  local t = {}
  for i = 1, 1000 do t[i] = string.rep("y", i) end
  check.equal(1000, #t[1000], "allocations go on afterwards")
  -- The same under a limit of the service's own.
  orvane.memlimit(orvane.memory() + 1024 * 1024)
  ok, err = pcall(string.rep, "z", 4 * 1024 * 1024)
  orvane.memlimit(0)
  check.same({ false, "not enough memory" }, { ok, err }, "beyond the limit")

  -- The memory report (SIGNAL 1) reads a service's total from another
  -- thread while that service allocates (the thread sanitizer build checks
  -- that the two do not race).
  local hog = orvane.newservice("s_loop")
  local answer
  orvane.fork(function() answer = { pcall(orvane.call, hog, "lua", "spin") } end)
  orvane.sleep(1)
  for _ = 1, 20 do orvane.signal(hog, 1) end
  orvane.signal(hog, 0)
  for _ = 1, 300 do if answer then break end orvane.sleep(1) end
  check.equal(false, answer and answer[1], "the spinning call was interrupted")
  orvane.kill(hog)
end)
