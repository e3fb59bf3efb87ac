-- The example's first service: starts a counter and a greeter, calls them,
-- uses a name, a timeout and a forked task, then stops the node.
local orvane = require "orvane"

orvane.start(function()
  orvane.error("main: started as", orvane.address(orvane.self()))

  -- A service started by name; newservice returns once its start is done.
  local counter = orvane.newservice("counter")
  orvane.name("counter", counter)  -- now reachable as ".counter" too

  for i = 1, 3 do
    local total = orvane.call(".counter", "lua", "add", i * 10)
    orvane.error("main: counter total is", total)
  end

  -- The greeter calls the counter itself while it serves our call.
  local greeter = orvane.newservice("greeter", "Hello")
  orvane.error("main:", orvane.call(greeter, "lua", "greet", "orvane"))

  -- Errors on the far side come back as errors here.
  local ok, err = pcall(orvane.call, counter, "lua", "add", "not a number")
  orvane.error("main: a bad call fails:", ok, err)

  -- A timeout runs a function later; a fork runs one after this message.
  orvane.timeout(50, function() orvane.error("main: half a second has passed") end)
  orvane.fork(function() orvane.error("main: a forked task runs") end)
  orvane.sleep(100)

  orvane.error("main: done after", orvane.now(), "centiseconds; stopping the node")
  orvane.sleep(5)
  orvane.abort()
end)
