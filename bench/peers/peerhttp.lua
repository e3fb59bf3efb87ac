-- The http-hello workload: an HTTP/1.1 server on 127.0.0.1 at the
-- "peer_port" key answering GET / with 200 "hello", keep-alive. This
-- bootstrap service accepts and hands the connections round robin to one
-- agent service per worker thread (peerhttp_agent), then prints READY.
local orvane = require "orvane"
local server = require "orvane.http.server"

orvane.start(function()
  local agents = {}
  for i = 1, tonumber(orvane.getenv("thread")) do
    agents[i] = assert(orvane.launch("peerhttp_agent"))
  end
  assert(server.distribute("127.0.0.1:" .. assert(orvane.getenv("peer_port")), agents))
  io.stdout:write("READY\n")
  io.stdout:flush()
end)
