-- Many short and long strings through the collector, in both modes:
-- interning, table keys, equality and hashing must stay consistent.
local function checksum(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  local h = 0
  for _, k in ipairs(keys) do
    for i = 1, #k, 7 do h = (h * 31 + k:byte(i)) % 1000000007 end
    h = (h + (tonumber(t[k]) or #tostring(t[k]))) % 1000000007
  end
  return #keys, h
end

for _, mode in ipairs{"incremental", "generational", "incremental"} do
  collectgarbage(mode)
  local t = {}
  for i = 1, 60000 do
    local short = "k" .. i
    local long = string.rep("L", 41) .. i
    t[short] = i
    t[long] = -i
    if i % 3 == 0 then t["k" .. (i - 1)] = nil end
    if i % 1000 == 0 then collectgarbage("step", 0) end
  end
  collectgarbage()
  print(mode, checksum(t))
  -- the same contents built in other ways are the same keys
  local hits = 0
  for i = 1, 60000, 13 do
    local a = ("k%d"):format(i)
    local b = table.concat{"k", tostring(i)}
    if t[a] ~= nil and t[a] == t[b] and rawequal(a, b) then hits = hits + 1 end
    if t[string.rep("L", 41) .. i] == -i then hits = hits + 1 end
  end
  print("hits", hits)
  t = nil
  collectgarbage()
end

-- string library over interned and fresh strings
local words = {}
for w in ("the quick brown fox jumps over the lazy dog the end"):gmatch("%a+") do
  words[w] = (words[w] or 0) + 1
end
local list = {}
for w, n in pairs(words) do list[#list + 1] = w .. "=" .. n end
table.sort(list)
print(table.concat(list, " "))
print(("hello world"):gsub("o", "0"), ("x"):rep(3, ","), ("%5.2f|%-5s|%q"):format(3.14159, "ab", "a\nb"))
print(string.byte("ABC", 1, -1), utf8.char(72, 228, 8364), utf8.len("häll€"))
print("a" < "b", "abc" < "abd", "Z" < "a", "" == "", "a" .. 1 == "a1", 10 .. "" == "10")
