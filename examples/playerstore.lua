-- A player store: profiles kept in PostgreSQL, served to the other services
-- of the node ("lua" calls: load, create, transfer). The server and the
-- account come from the configuration keys pgsql_host, pgsql_port,
-- pgsql_user, pgsql_password and pgsql_database.
local orvane = require "orvane"
local pgsql = require "orvane.pgsql"

local db  -- the service's pool of connections
local command = {}

-- The player's row ({ name, level, coins }), or nil when there is none.
function command.load(name)
  return db:query("SELECT name, level, coins FROM players WHERE name = $1", name)[1]
end

function command.create(name)
  db:query("INSERT INTO players (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", name)
  return command.load(name)
end

-- Moves coins from one player to another, all or nothing; returns what the
-- giver has left.
function command.transfer(from, to, amount)
  return db:transaction(function(tx)
    local left = tx:query([[UPDATE players SET coins = coins - $2
                            WHERE name = $1 AND coins >= $2 RETURNING coins]], from, amount)
    if #left == 0 then error("not enough coins") end
    local _, given = tx:query("UPDATE players SET coins = coins + $2 WHERE name = $1", to, amount)
    if given == 0 then error("no player " .. to) end
    return left[1].coins
  end)
end

orvane.start(function()
  db = pgsql.pool {
    host = orvane.getenv("pgsql_host"), port = tonumber(orvane.getenv("pgsql_port") or 5432),
    user = orvane.getenv("pgsql_user"), password = orvane.getenv("pgsql_password"),
    database = orvane.getenv("pgsql_database"), size = 4,
  }
  db:query([[CREATE TABLE IF NOT EXISTS players (
               name text PRIMARY KEY,
               level int NOT NULL DEFAULT 1,
               coins bigint NOT NULL DEFAULT 100)]])
  orvane.dispatch("lua", function(_, _, cmd, ...)
    local f = assert(command[cmd], "unknown command")
    orvane.ret(f(...))
  end)
end)
