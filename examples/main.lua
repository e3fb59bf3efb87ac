-- The example's first service: starts a counter and a greeter, calls them,
-- uses a name, a timeout and a forked task, then starts the echo and chat
-- servers and the web chat, says how to try them, and leaves the node
-- running (Ctrl-C stops it). With the key "example_stop" set it stops the
-- node after the demonstration instead. When no server can start, its
-- start fails, which stops the node.
local orvane = require "orvane"

-- "127.0.0.1:8001" -> "127.0.0.1 8001", the form nc takes.
local function host_port(address)
  local host, port = string.match(address, "^%[?(.-)%]?:(%d+)$")
  return host and (host .. " " .. port) or address
end

-- Where the console listens, when it runs: the bootstrap starts it before
-- main from the "console" key, a port alone meaning 127.0.0.1. Port 0 is
-- left out: only the console's own log line knows the port chosen.
local function console_address()
  local address = orvane.getenv("console")
  if address == nil or orvane.localname("console") == nil then return nil end
  if string.match(address, "^%d+$") then address = "127.0.0.1:" .. address end
  if string.match(address, ":0$") then return nil end
  return address
end

-- The ways to try the node, one command and what it shows per line.
local function banner(servers)
  local tries = {}
  if servers.echo then
    tries[#tries + 1] = { "nc " .. host_port(servers.echo), "the echo server: every line comes back" }
  end
  if servers.chat then
    tries[#tries + 1] = { "nc " .. host_port(servers.chat),
      "the chat server: in two terminals, each reads what the other writes" }
  end
  if servers.webchat then
    tries[#tries + 1] = { "http://" .. servers.webchat .. "/",
      "the web chat, in a browser: the same rooms as the chat" }
  end
  local console = console_address()
  if console then
    tries[#tries + 1] = { "nc " .. host_port(console), "the admin console: type help" }
  end
  if servers.chat then
    tries[#tries + 1] = { "build/lua examples/client.lua " .. host_port(servers.chat),
      "the chat through the client module" }
  end
  local width = 0
  for _, try in ipairs(tries) do width = math.max(width, #try[1]) end
  local lines = { "main: serving. Try it from another terminal:" }
  for _, try in ipairs(tries) do
    lines[#lines + 1] = string.format("    %-" .. width .. "s   %s", try[1], try[2])
  end
  lines[#lines + 1] = "  Ctrl-C stops the node."
  return table.concat(lines, "\n")
end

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

  -- Errors on the far side come back as errors here. The service that
  -- raised one logs it with its stack trace, which would read like a fault
  -- of the example if it came unannounced.
  orvane.error("main: a bad call fails, as it should: the counter is asked to add a text;"
    .. " it logs the error with its stack trace, and the call raises it here")
  local ok, err = pcall(orvane.call, counter, "lua", "add", "not a number")
  if ok then
    orvane.error("main: the bad call succeeded, which it should not")
  else
    orvane.error("main: the bad call failed with:", err)
  end

  -- A timeout runs a function later; a fork runs one after this message.
  orvane.timeout(50, function() orvane.error("main: half a second has passed") end)
  orvane.fork(function() orvane.error("main: a forked task runs") end)
  orvane.sleep(100)

  if orvane.getenv("example_stop") then
    orvane.error("main: done after", orvane.now(), "centiseconds; stopping the node")
    orvane.sleep(5)
    return orvane.abort()
  end

  -- Network services. A port in use is reported, and the node runs on
  -- with what could start. When nothing could, serving is pointless: the
  -- start fails and the node stops (most likely another node already
  -- serves these addresses). The web chat talks to the chat, so it comes
  -- after it.
  local servers = { { "echo", "echo_address", "127.0.0.1:8001" }, { "chat", "chat_address", "127.0.0.1:8002" },
                    { "webchat", "webchat_address", "127.0.0.1:8080" } }
  local serving, failures = {}, {}
  for _, server in ipairs(servers) do
    local started, handle = pcall(orvane.newservice, server[1], orvane.getenv(server[2]) or server[3])
    if started then
      -- Asked rather than taken from the configuration: with port 0 the
      -- system chose the port.
      serving[server[1]] = orvane.call(handle, "lua", "address")
    else
      orvane.error("main: the " .. server[1] .. " server did not start:", handle)
      failures[#failures + 1] = server[1] .. ": " .. tostring(handle)
    end
  end
  if #failures == #servers then
    error("no network service could start (is another node serving these addresses?)\n\t"
      .. table.concat(failures, "\n\t"), 0)
  end
  -- A moment later, so that it comes after the bootstrap's own end and
  -- stays the last thing on the screen.
  orvane.timeout(10, function() orvane.error(banner(serving)) end)
end)
