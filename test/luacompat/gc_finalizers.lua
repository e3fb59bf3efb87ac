-- Finalizers: order, resurrection, objects created inside finalizers,
-- and the ones still pending when the state closes.
local log = {}
local resurrected = {}

local function obj(name)
  return setmetatable({name = name}, {__gc = function(o)
    log[#log + 1] = o.name
    if o.name:sub(1, 1) == "r" then resurrected[#resurrected + 1] = o end
    local tmp = {}
    for i = 1, 50 do tmp[i] = o.name .. i end
  end})
end

for _, mode in ipairs{"incremental", "generational"} do
  collectgarbage(mode)
  log = {}
  for i = 1, 5 do obj("o" .. i) end
  obj("r1")
  collectgarbage()
  print(mode, table.concat(log, ","))
  log = {}
  local n = #resurrected
  resurrected = {}
  collectgarbage()
  print(mode, "after resurrection", n, #log)  -- finalizers run only once
  local survivors = {}
  for i = 1, 2000 do
    local o = obj("m" .. i)
    if i % 100 == 0 then survivors[#survivors + 1] = o end
  end
  collectgarbage()
  print(mode, #log, #survivors)
end

-- userdata finalizers through io: closed files are collected quietly
for i = 1, 20 do
  local f = io.tmpfile()
  f:write("x")
end
collectgarbage()

-- to-be-closed variables and errors inside finalizers
do
  local order = {}
  do
    local a <close> = setmetatable({}, {__close = function() order[#order + 1] = "a" end})
    local b <close> = setmetatable({}, {__close = function() order[#order + 1] = "b" end})
  end
  print(table.concat(order))
end
setmetatable({}, {__gc = function() error("in finalizer") end})
collectgarbage()

-- pending at close: printed by the closing state, in reverse creation order
obj("last1"); obj("last2")
setmetatable({}, {__gc = function() print("closing", #log > 0) end})
