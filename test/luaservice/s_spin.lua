-- A start that never returns: the node running it cannot stop by itself.
local orvane = require "orvane"
orvane.start(function()
  orvane.error("s_spin: spinning")
  -- It allocates now and then only because the thread sanitizer delivers
  -- signals at library calls, not inside pure loops.
  local n = 0
  while true do
    n = n + 1
    if n % 4096 == 0 then n = #{ n } end
  end
end)
