-- One agent of the http-hello workload (see peerhttp.lua): serves the
-- connections it is handed.
local orvane = require "orvane"
local server = require "orvane.http.server"

local HEADERS = { ["Content-Type"] = "text/plain" }

orvane.start(function()
  server.agent(function(req)
    if req.path ~= "/" then return 404, "not found\n" end
    return 200, "hello", HEADERS
  end)
end)
