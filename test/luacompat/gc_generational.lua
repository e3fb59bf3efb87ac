-- Generational mode with old objects that come to point to young ones
-- (barriers), touched tables, coroutines and upvalues.
collectgarbage("generational")
local old = {}
for i = 1, 1000 do old[i] = {i} end
collectgarbage()
collectgarbage()  -- 'old' and its elements are old now

local sum = 0
for round = 1, 50 do
  for i = 1, 1000, 7 do
    old[i][2] = {round, tostring(i)}     -- young object into an old one
  end
  local junk = {}
  for i = 1, 2000 do junk[i] = {i, "j" .. i} end
  collectgarbage("step", 0)
  for i = 1, 1000, 7 do sum = sum + old[i][2][1] + #old[i][2][2] end
end
print("barriers", sum)

-- coroutines keep their stacks alive across young collections
local cos = {}
for i = 1, 50 do
  cos[i] = coroutine.wrap(function()
    local acc = {}
    for j = 1, 100 do
      acc[#acc + 1] = ("c%d-%d"):format(i, j)
      coroutine.yield(#acc)
    end
    return table.concat(acc):len()
  end)
end
local total = 0
for step = 1, 101 do
  for i = 1, 50 do total = total + cos[i]() end
  if step % 10 == 0 then collectgarbage("step", 0) end
end
print("coroutines", total)

-- closures sharing open and closed upvalues
local function counter()
  local n = 0
  return function() n = n + 1; return n end, function() return n end
end
local incs, gets = {}, {}
for i = 1, 200 do incs[i], gets[i] = counter() end
for r = 1, 30 do
  for i = 1, 200, r do incs[i]() end
  local waste = {}
  for i = 1, 500 do waste[i] = {} end
  collectgarbage("step", 0)
end
local s = 0
for i = 1, 200 do s = s + gets[i]() end
print("upvalues", s)

-- switching modes in the middle of work
for i = 1, 6 do
  collectgarbage(i % 2 == 0 and "incremental" or "generational")
  local t = {}
  for j = 1, 5000 do t[j] = {j} end
  for j = 1, 5000, 3 do old[(j % 1000) + 1] = t[j] end
  collectgarbage("step", 0)
end
collectgarbage()
local c = 0
for i = 1, 1000 do c = c + old[i][1] end
print("modes", c)
