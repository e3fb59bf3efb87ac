-- A service that loops when asked, for the tests of interrupting and
-- killing. Commands come by the "lua" or the "text" protocol; each is
-- answered "alive" if it ever ends.
local orvane = require "orvane"

-- Never returns. It allocates now and then only because the thread
-- sanitizer delivers signals at library calls, not inside pure loops.
local function spin()
  local n = 0
  while true do
    n = n + 1
    if n % 4096 == 0 then n = #{ n } end
  end
end

local handler = {}
handler.spin = spin
-- The interrupt raised in spin is caught, again and again.
function handler.spin_pcall()
  while true do pcall(spin) end
end
-- A match that would take for ever: each ".-" tries every length.
function handler.match()
  return string.find(string.rep("a", 100000), ".-.-.-.-.-b")
end
-- A loop in a coroutine the service resumes itself.
function handler.spin_coroutine()
  coroutine.resume(coroutine.create(spin))
end
function handler.spin_wrap()
  coroutine.wrap(spin)()
end
-- A loop that spends most of its time in the library's own code.
function handler.spin_yield()
  while true do orvane.yield() end
end
function handler.ping() end

local function run(_, _, cmd)
  handler[cmd]()
  orvane.ret("alive")
end

orvane.start(function()
  orvane.dispatch("lua", run)
  orvane.dispatch("text", run)
end)
