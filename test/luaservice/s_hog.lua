local orvane = require "orvane"
orvane.start(function()
  orvane.memlimit(orvane.memory() + 4 * 1024 * 1024)
  orvane.dispatch("lua", function(_, _, cmd)
    if cmd == "grow" then
      local t = {}
      for i = 1, 1e9 do t[i] = string.rep("x", 64) .. i end
    end
    orvane.ret("alive")
  end)
end)
