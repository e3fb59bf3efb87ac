local orvane = require "orvane"
orvane.start(function()
  orvane.memlimit(orvane.memory() + 4 * 1024 * 1024)
  orvane.dispatch("lua", function(_, _, cmd)
    if cmd == "grow" then
      local t = {}
      for i = 1, 1e9 do t[i] = string.rep("x", 64) .. i end
    elseif cmd == "spin" then
      -- Never returns. It allocates now and then only because the thread
      -- sanitizer delivers signals at library calls, not inside pure loops.
      local n = 0
      while true do
        n = n + 1
        if n % 4096 == 0 then n = #{ n } end
      end
    end
    orvane.ret("alive")
  end)
end)
