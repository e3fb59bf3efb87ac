-- A leaderboard in a Redis sorted set, served to the other services of the
-- node ("lua" calls: score, top); every new score is also published on the
-- channel "leaderboard" for whoever follows it. The server comes from the
-- configuration keys redis_host, redis_port and redis_password.
local orvane = require "orvane"
local redis = require "orvane.redis"

local BOARD = "leaderboard"
local db  -- the service's pool: its connection is shared by every request
local command = {}

-- Adds points to a player; returns the new total and the player's rank
-- (1 is the best). Both commands go out in one write.
function command.score(player, points)
  local r = db:pipeline({
    { "ZINCRBY", BOARD, points, player },
    { "ZREVRANK", BOARD, player },
    { "PUBLISH", BOARD, player },
  })
  return tonumber(r[1]), r[2] + 1
end

-- The n best players: a list of { player, score }.
function command.top(n)
  local flat = db:zrevrange(BOARD, 0, n - 1, "WITHSCORES")
  local top = {}
  for i = 1, #flat, 2 do top[#top + 1] = { player = flat[i], score = tonumber(flat[i + 1]) } end
  return top
end

orvane.start(function()
  db = redis.pool {
    host = orvane.getenv("redis_host"), port = tonumber(orvane.getenv("redis_port") or 6379),
    password = orvane.getenv("redis_password"),
  }
  orvane.dispatch("lua", function(_, _, cmd, ...)
    local f = assert(command[cmd], "unknown command")
    orvane.ret(f(...))
  end)
end)
