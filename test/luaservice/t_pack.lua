-- Values through pack/unpack, and malformed input.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  local values = {
    nil, true, false, 0, -1, math.maxinteger, math.mininteger, 0.5, -0.0, 0 / 0, math.huge,
    "", string.rep("s", 100000), { 1, 2, { deep = { deeper = "x" } }, k = "v", [3.5] = false },
  }
  local n = 14
  local out = table.pack(orvane.unpack(orvane.packstring(table.unpack(values, 1, n))))
  check.equal(n, out.n, "count")
  for i = 1, n do check.same(values[i], out[i], "value " .. i) end

  local big = {}
  for i = 1, 50000 do big[i] = { i, tostring(i) } end
  check.same(big, orvane.unpack(orvane.packstring(big)), "large table")

  check.raises("reference cycle", orvane.packstring, (function() local t = {} t[1] = t return t end)())
  check.raises("function", orvane.packstring, print)
  check.raises("truncated", orvane.unpack, string.sub(orvane.packstring("hello"), 1, 3))
  check.raises("invalid tag", orvane.unpack, "\250")

  -- A pointer and a size beyond the message being delivered are refused.
  local c = require "orvane.core"
  local seen
  orvane.register_protocol {
    name = "rawtest", id = 200, pack = function(...) return ... end,
    unpack = function(msg, sz) return msg, sz end,
    dispatch = function(_, _, msg, sz)
      seen = {
        text = orvane.tostring(msg, sz),
        long = { pcall(orvane.tostring, msg, sz + 4096) },
        unpacked = { pcall(orvane.unpack, msg, sz + 4096) },
      }
    end,
  }
  orvane.rawsend(orvane.self(), "rawtest", "hello")
  for _ = 1, 1000 do if seen then break end orvane.sleep(1) end
  check.equal("hello", seen and seen.text, "the message itself")
  check.equal(false, seen.long[1], "tostring beyond the message")
  check.equal(true, string.find(seen.long[2], "beyond the message", 1, true) ~= nil, seen.long[2])
  check.equal(false, seen.unpacked[1], "unpack beyond the message")
  -- A send refused for its destination frees the payload handed over (a
  -- leak shows in the sanitizer build's leak report).
  local msg, sz = orvane.pack("handed over")
  check.raises("bad argument #1", c.send, {}, 1, 0, msg, sz)
end)
