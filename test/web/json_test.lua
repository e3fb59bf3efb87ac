-- orvane.json under build/lua: round trips of nested values, arrays
-- against objects, malformed texts with their positions, depth limits in
-- both directions, and what JSON cannot hold.
local here = arg[0]:match("(.*/)") or "./"
package.path = here .. "../client/?.lua;" .. package.path
local T = require "testlib"
local json = require "orvane.json"

-- Structural equality; arrays must carry the array mark on both sides.
local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= "table" then return a == b and math.type(a) == math.type(b) end
  if (getmetatable(a) == json.array_mt) ~= (getmetatable(b) == json.array_mt) then return false end
  for k, v in pairs(a) do
    if not same(v, b[k]) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

-- Round trips: value -> text -> value, and text -> value -> text.
do
  local A = json.array
  local values = {
    A { 1, 2, 3 },
    A {},
    {},
    { a = 1, b = { c = A { true, false, json.null, "x" } } },
    A { 1.5, -0.25, 1e300, 2 ^ 53, math.maxinteger, math.mininteger, 0 },
    { ["unicode é ☃ 😀"] = "quote \" backslash \\ control \1 \n \t" },
    A { A { A { A {} } }, {} },
    { nested = { deeper = { deepest = { list = A { { k = "v" } } } } } },
    "plain", 42, 4.0, true, json.null,
  }
  for i, v in ipairs(values) do
    local text = json.encode(v)
    local back = json.decode(text)
    T.ok(same(back, v), "round trip " .. i .. ": " .. text)
    T.eq(json.encode(back), text, "text round trip " .. i)
  end
  -- Integers stay integers and floats stay floats.
  local back = json.decode(json.encode(A { 1, 1.0, -0.0 }))
  T.eq(math.type(back[1]), "integer", "1 decodes as an integer")
  T.eq(math.type(back[2]), "float", "1.0 decodes as a float")
  T.eq(1 / back[3], -math.huge, "-0.0 keeps its sign")
end

-- Arrays and objects.
do
  T.eq(json.encode({}), "{}", "an empty plain table is an object")
  T.eq(json.encode(json.array()), "[]", "a marked empty table is an array")
  T.eq(json.encode({ 10, 20 }), "[10,20]", "keys 1..n make an array")
  T.ok(same(json.decode(json.encode({ [1] = "a", [3] = "c" })), { ["1"] = "a", ["3"] = "c" }),
    "a sparse table is an object with its keys as text")
  T.eq(json.encode(json.object { "x" }), '{"1":"x"}', "the object mark wins over keys 1..n")
  T.eq(json.decode("[]") and getmetatable(json.decode("[]")), json.array_mt, "decoded arrays are marked")
  T.eq(getmetatable(json.decode("{}")), nil, "decoded objects are plain tables")
  T.eq(json.decode('{"a":null}').a, json.null, "null is json.null")
  T.eq(json.decode('{"a":1,"a":2}').a, 2, "a repeated key keeps the last value")
end

-- Malformed texts: nil and a message with the byte position.
do
  local cases = {
    { "", "at character 1" },
    { "[1,2", "at character 5" },
    { '{"a" 1}', "at character 6" },
    { '{"a":1,}', "at character 8" },
    { "[1] 2", "at character 5" },
    { "tru", "at character 4" },
    { '"\xff"', "at character 2" },
    { '"abc', "at character 5" },
    { "01", "at character 2" },
    { "1e999", "at character 1" },
    { "NaN", "at character 1" },
    { '"\\ud800"', "at character" },
    { "[1]\0[2]", "at character 4" },
  }
  for _, c in ipairs(cases) do
    local v, err = json.decode(c[1])
    T.eq(v, nil, "malformed " .. string.format("%q", c[1]) .. " gives nil")
    T.ok(err and string.find(err, c[2], 1, true), "position of " .. string.format("%q", c[1]) .. ": " .. tostring(err))
  end
end

-- Depth limits.
do
  local deep = string.rep("[", 128) .. string.rep("]", 128)
  T.ok(json.decode(deep) ~= nil, "128 levels decode by default")
  local v, err = json.decode("[" .. deep .. "]")
  T.eq(v, nil, "129 levels are refused")
  T.ok(err and err:find("too deeply nested (more than 128 levels) at character 129", 1, true), tostring(err))
  T.ok(json.decode("[[[1]]]", 2) == nil, "a smaller limit is kept")
  -- A nesting far past the limit costs no C stack.
  T.ok(json.decode(string.rep("[", 1000000)) == nil, "a million open brackets are refused")
  local t = json.array()
  local top = t
  for _ = 1, 200 do
    local inner = json.array()
    t[1] = inner
    t = inner
  end
  T.errlike("too deeply nested", "encoding 200 levels", json.encode, top)
  T.ok(json.encode(top, 300) ~= nil, "a larger limit encodes them")
  local cycle = {}
  cycle.self = cycle
  T.errlike("contains itself", "a cycle", json.encode, cycle)
end

-- What JSON cannot hold.
do
  T.errlike("can't encode a function value", "function", json.encode, { f = print })
  T.errlike("can't encode NaN", "NaN", json.encode, 0 / 0)
  T.errlike("can't encode NaN or infinity", "infinity", json.encode, math.huge)
  T.errlike("can't encode a table key of type boolean", "boolean key", json.encode, { [true] = 1 })
  T.errlike("invalid UTF%-8 in a string", "bytes that are not UTF-8", json.encode, "\xc3\x28")
  T.errlike("depth must be from 1", "bad depth", json.decode, "1", 0)
end

T.done()
