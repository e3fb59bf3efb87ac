-- The launcher starts Lua services on request and answers each request
-- once the new service has finished its start function, or has failed.
local orvane = require "orvane"

local pending = {}  -- handle of a starting service -> { text = "name args", done = f(ok, result) }
local unique = {}   -- name -> handle, or the list of callers while it starts
local services = {} -- handle -> "name args" of every service started (here, or that said so)

local function launch(name, args, on_done)
  local handle = orvane.launch(name, table.unpack(args))
  if handle == nil then
    return on_done(false, "can't launch service " .. tostring(name))
  end
  local text = table.concat({ name, table.unpack(args) }, " ")
  pending[handle] = {
    text = text,
    done = function(ok, result)
      if ok then services[handle] = text end
      on_done(ok, result)
    end,
  }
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

-- LIST -> handle -> "name args" of the services started and still believed
-- alive, the launcher included; and handle -> "name args" of those still in
-- their start function.
function command.LIST()
  local list = { [orvane.self()] = "launcher" }
  for handle, text in pairs(services) do list[handle] = text end
  local starting = {}
  for handle, p in pairs(pending) do starting[handle] = p.text end
  orvane.ret(list, starting)
end

-- FORGET handle: the service is gone (killed, or found dead).
function command.FORGET(handle)
  services[handle] = nil
  orvane.ret(true)
end

-- Every Lua service says so when its start function returns; one that was
-- not started here (orvane.launch) is known from then on by its name.
local function started(source, name)
  local p = pending[source]
  if p then
    pending[source] = nil
    p.done(true, source)
  else
    services[source] = tostring(name)
  end
end

orvane.dispatch("lua", function(session, source, cmd, ...)
  if cmd == "STARTED" then return started(source, ...) end
  local f = command[cmd]
  if f == nil then error("unknown launcher command " .. tostring(cmd)) end
  f(...)
end)

-- A service that fails to start says so with an error message (session 0).
orvane.dispatch("error", function(_, source, why)
  local p = pending[source]
  if p then
    pending[source] = nil
    p.done(false, why)
  end
end)

orvane.start(function()
  orvane.register("launcher")
end)
