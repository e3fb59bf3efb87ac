-- How a service takes its messages: handlers that suspend, yield or fail
-- leave the service serving the next messages in order, and each answer
-- goes to its own request.
local orvane = require "orvane"
local check = require "check"

orvane.register_protocol {
  name = "direct", id = 20, pack = orvane.packstring, unpack = orvane.unpack,
}

orvane.start(function()
  local s = orvane.newservice("s_dispatch")

  -- a handler waiting in the middle of its message while later messages
  -- are served, in order, and answered
  local held
  orvane.fork(function() held = orvane.call(s, "lua", "hold") end)
  orvane.yield()
  for i = 1, 50 do orvane.send(s, "lua", "note", i) end
  check.equal(nil, held, "a held call is not answered yet")
  local expected = {}
  for i = 1, 50 do expected[i] = tostring(i) end
  check.equal(table.concat(expected, " "), orvane.call(s, "lua", "log"), "messages served while one waits")
  orvane.send(s, "lua", "release")
  check.eventually("released", function() return held end, "the held call")

  -- many handlers waiting at once, answered in any order, each its own
  local answers = {}
  for i = 1, 20 do
    orvane.fork(function() answers[i] = orvane.call(s, "lua", "hold") end)
    orvane.yield()
    orvane.send(s, "lua", "release")
  end
  check.eventually(20, function() return #answers end, "waiting handlers answered")

  check.equal(true, orvane.call(s, "lua", "yield"), "a fork runs when its handler yields")
  check.raises("boom", orvane.call, s, "lua", "raise", "boom")
  check.raises("again", orvane.call, s, "lua", "raise", "again")
  check.equal("no request to answer here", orvane.call(s, "lua", "ret_in_fork"):match("no request to answer here"),
    "ret in a fork")

  orvane.send(s, "lua", "note", "reset")
  local before = orvane.call(s, "lua", "log")
  orvane.send(s, "lua", "ret_in_send")
  orvane.send(s, "direct", "raise")    -- logged; the service goes on
  orvane.send(s, "direct", "note", 7)
  check.equal(before .. " false direct:7:no request", orvane.call(s, "lua", "log"),
    "ret of a plain send, a direct handler")
  orvane.kill(s)
end)
