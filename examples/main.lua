-- The example's first service: starts a counter and a greeter, calls them,
-- uses a name, a timeout and a forked task, then starts the echo and chat
-- servers and the web chat, and leaves the node running (stop it with
-- Ctrl-C). With the key "example_stop" set it stops the node after the
-- demonstration instead. When no server can start, its start fails, which
-- stops the node.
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

  if orvane.getenv("example_stop") then
    orvane.error("main: done after", orvane.now(), "centiseconds; stopping the node")
    orvane.sleep(5)
    return orvane.abort()
  end

  -- Network services: see the README for trying them with nc. A port in
  -- use is reported, and the node runs on with what could start. When
  -- nothing could, serving is pointless: the start fails and the node stops
  -- (most likely another node already serves these addresses). The web
  -- chat talks to the chat, so it comes after it.
  local servers = { { "echo", "echo_address", "127.0.0.1:8001" }, { "chat", "chat_address", "127.0.0.1:8002" },
                    { "webchat", "webchat_address", "127.0.0.1:8080" } }
  local failures = {}
  for _, server in ipairs(servers) do
    local started, why = pcall(orvane.newservice, server[1], orvane.getenv(server[2]) or server[3])
    if not started then
      orvane.error("main: the " .. server[1] .. " server did not start:", why)
      failures[#failures + 1] = server[1] .. ": " .. tostring(why)
    end
  end
  if #failures == #servers then
    error("no network service could start (is another node serving these addresses?)\n\t"
      .. table.concat(failures, "\n\t"), 0)
  end
  orvane.error("main: serving until Ctrl-C stops the node")
end)
