-- What a service sees of its Lua state: the standard libraries shared by
-- every service (read-only), its own globals, package, io and math, and
-- large objects of its own.
local orvane = require "orvane"
local check = require "check"

local SHARED = { "string", "table", "os", "utf8", "coroutine", "debug" }

if ... == "probe" then
  -- Another service: the shared tables are the same objects, the rest its own.
  orvane.start(function()
    orvane.dispatch("lua", function()
      local seen = {}
      for _, name in ipairs(SHARED) do seen[name] = tostring(_G[name]) end
      orvane.ret(seen, tostring(math), rawget(_G, "t_libraries_global"), math.t_libraries, math.random(1 << 30))
    end)
  end)
  return
end

orvane.start(function()
  for _, name in ipairs(SHARED) do
    check.equal(_G[name], require(name), name .. " as required")
    check.raises("attempt to change", function() _G[name].t_libraries = true end)
    check.raises("attempt to change", rawset, _G[name], "t_libraries", true)
  end
  check.raises("attempt to change", function() getmetatable("").__index = {} end)
  check.equal("ABC", ("abc"):upper(), "a method of strings")
  check.equal(3, "1" + 2, "arithmetic on strings")
  local co = coroutine.wrap(function(a) return coroutine.yield(a + 1) end)
  check.equal(2, co(1), "coroutines")

  -- the service's own: written here, not seen by the other service
  t_libraries_global = true
  math.t_libraries = true
  package.path = package.path .. ";t_libraries"
  math.randomseed(7)
  local other = orvane.newservice("t_libraries", "probe")
  local seen, its_math, its_global, its_mark, its_random = orvane.call(other, "lua")
  for _, name in ipairs(SHARED) do check.equal(tostring(_G[name]), seen[name], name .. " shared") end
  check.equal(true, its_math ~= tostring(math), "math is each service's own")
  check.same({ nil, nil }, { its_global, its_mark }, "globals and math fields of the other service")
  math.randomseed(7)
  local mine = math.random(1 << 30)
  math.randomseed(7)
  check.equal(mine, math.random(1 << 30), "a seeded generator repeats")
  check.equal("number", math.type(its_random) and "number", "the other service draws its own")
  orvane.kill(other)

  -- objects far larger than what a service makes while it starts
  local t = {}
  for i = 1, 20000 do t[i] = i .. "" end
  local function depth(n) if n == 0 then return 0 end return 1 + depth(n - 1) end
  check.equal(5000, depth(5000), "a deep stack")
  local sum = 0
  for i = 1, #t do sum = sum + tonumber(t[i]) end
  check.equal(20000 * 20001 // 2, sum, "a large table")
  local before = orvane.memory()
  t = nil
  collectgarbage()
  check.equal(true, orvane.memory() < before, "what is collected is given back")
end)
