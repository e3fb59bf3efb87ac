-- The database examples of docs/databases.md (examples/playerstore.lua and
-- examples/leaderboard.lua) run against the real servers and answer calls.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  local players = orvane.newservice("playerstore")
  orvane.call(players, "lua", "create", "ann")
  orvane.call(players, "lua", "create", "bob")
  check.same({ name = "ann", level = 1, coins = 100 }, orvane.call(players, "lua", "load", "ann"), "created")
  check.equal(70, orvane.call(players, "lua", "transfer", "ann", "bob", 30), "transfer")
  check.equal(130, orvane.call(players, "lua", "load", "bob").coins, "received")
  check.raises("not enough coins", orvane.call, players, "lua", "transfer", "ann", "bob", 500)
  check.raises("no player nobody", orvane.call, players, "lua", "transfer", "ann", "nobody", 5)
  check.equal(70, orvane.call(players, "lua", "load", "ann").coins, "failed transfers changed nothing")
  check.equal(nil, orvane.call(players, "lua", "load", "nobody"), "no such player")

  local board = orvane.newservice("leaderboard")
  check.same({ 50, 1 }, { orvane.call(board, "lua", "score", "ann", 50) }, "first score")
  check.same({ 80, 1 }, { orvane.call(board, "lua", "score", "bob", 80) }, "bob leads")
  check.same({ 60, 2 }, { orvane.call(board, "lua", "score", "ann", 10) }, "ann second")
  check.same({ { player = "bob", score = 80 }, { player = "ann", score = 60 } },
    orvane.call(board, "lua", "top", 10), "top")
end)
