-- The language around tables, metatables and errors stays as it was.
local t = setmetatable({}, {
  __index = function(_, k) return "idx:" .. tostring(k) end,
  __newindex = function(tt, k, v) rawset(tt, k, v * 2) end,
  __len = function() return 42 end,
  __eq = function() return true end,
})
t.a = 1
print(t.a, t.b, #t, rawlen(t), t == setmetatable({}, getmetatable(t)))

local arr = {}
for i = 1, 10 do arr[i] = i end
arr[5] = nil
print(#arr == 10 or #arr == 4, select("#", table.unpack(arr, 1, 10)))
table.move(arr, 1, 3, 20)
print(arr[20], arr[22], table.concat({1, 2, 3}, "-"))
local s = {5, 2, 8, 1, 9}
table.sort(s, function(a, b) return a > b end)
print(table.concat(s, ","))

local ok, err = pcall(function() local x = nil; x.y = 1 end)
print(ok, err)
ok, err = pcall(function() undefinedglobal.y = 1 end)
print(ok, err)
ok, err = pcall(function() return {} < {} end)
print(ok, err)
ok, err = pcall(error, {code = 7})
print(ok, type(err), err.code)
ok, err = pcall(setmetatable, setmetatable({}, {__metatable = "locked"}), {})
print(ok, err)
ok, err = pcall(rawset, {}, nil, 1)
print(ok, err)
ok, err = pcall(next, {}, "nokey")
print(ok, err)
print(select(2, load("return 1 +")))
print(load("local a <const> = 5; return a * 2")())

local keys = {}
local kt = {x = 1, y = 2, [1] = "one", [2.5] = "f", [true] = "t"}
for k in pairs(kt) do keys[#keys + 1] = tostring(k) end
table.sort(keys)
print(table.concat(keys, " "))
print(math.type(1), math.type(1.0), 7 // 2, 7 % -3, 2^10, 1e308 * 10, -0.0 == 0.0)
print(string.format("%d %s %g", 3, nil, 1/3), tostring(1e15), tostring(2^63), math.maxinteger + 1 == math.mininteger)
goto done
print("skipped")
::done::
print("env", _ENV == _G, type(debug.getinfo(1, "S").source))
