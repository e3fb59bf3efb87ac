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
end)
