-- The launcher starts Lua services on request and answers each request
-- once the new service has finished its start function, or has failed.
local orvane = require "orvane"

local pending = {}  -- handle of a starting service -> f(ok, result)
local unique = {}   -- name -> handle, or the list of callers while it starts

local function launch(name, args, on_done)
  local handle = orvane.launch(name, table.unpack(args))
  if handle == nil then
    return on_done(false, "can't launch service " .. tostring(name))
  end
  pending[handle] = on_done
end

local command = {}

function command.LAUNCH(name, ...)
  local respond = orvane.response()
  launch(name, { ... }, function(ok, result) respond(ok, result) end)
end

-- Concurrent first requests for one name share one start.
function command.UNIQUE(name, ...)
  local u = unique[name]
  if math.type(u) == "integer" then return orvane.ret(u) end
  local respond = orvane.response()
  if u then
    u[#u + 1] = respond
    return
  end
  u = { respond }
  unique[name] = u
  launch(name, { ... }, function(ok, result)
    unique[name] = ok and result or nil
    for _, r in ipairs(u) do r(ok, result) end
  end)
end

function command.STARTED(_, source)
  local done = pending[source]
  if done then
    pending[source] = nil
    done(true, source)
  end
end

orvane.dispatch("lua", function(session, source, cmd, ...)
  if cmd == "STARTED" then return command.STARTED(nil, source) end
  local f = command[cmd]
  if f == nil then error("unknown launcher command " .. tostring(cmd)) end
  f(...)
end)

-- A service that fails to start says so with an error message (session 0).
orvane.dispatch("error", function(_, source, why)
  local done = pending[source]
  if done then
    pending[source] = nil
    done(false, why)
  end
end)

orvane.start(function()
  orvane.register("launcher")
end)
