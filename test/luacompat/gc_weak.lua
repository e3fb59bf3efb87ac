-- Weak tables and ephemerons under full collections in both modes.
local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

for _, mode in ipairs{"incremental", "generational"} do
  collectgarbage(mode)
  local keep = {}
  local wk = setmetatable({}, {__mode = "k"})
  local wv = setmetatable({}, {__mode = "v"})
  local wkv = setmetatable({}, {__mode = "kv"})
  for i = 1, 3000 do
    local o = {i}
    if i % 2 == 0 then keep[#keep + 1] = o end
    wk[o] = i
    wv[i] = o
    wkv[o] = o
    wv["s" .. i] = "string " .. i      -- strings are values: never cleared
    wk[{}] = {}                         -- ephemeron: value only through key
  end
  -- an ephemeron chain: each value refers to the next key
  local first = {}
  local k = first
  for i = 1, 100 do
    local nextk = {}
    wk[k] = nextk
    k = nextk
  end
  collectgarbage()
  collectgarbage()
  print(mode, count(wk), count(wv), count(wkv), #keep)
  first = nil
  collectgarbage()
  print(mode, count(wk))
  keep = nil
  collectgarbage()
  print(mode, count(wk), count(wv), count(wkv))
end
