-- A supervised child: tells the service named .t_supervisor each time it
-- starts, and ends when asked, normally ("stop") or with an error ("crash").
local orvane = require "orvane"
local who = ...

orvane.dispatch("lua", function(_, _, cmd)
  if cmd == "crash" then
    orvane.exit("crash of " .. who)
  elseif cmd == "stop" then
    orvane.exit()
  end
end)

orvane.start(function()
  orvane.send(".t_supervisor", "lua", "started", who)
end)
