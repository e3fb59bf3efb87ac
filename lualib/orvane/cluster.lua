-- orvane.cluster: a Lua service's view of the cluster its node belongs to
-- (docs/cluster.md). Messages to other nodes' handles need nothing from
-- here: orvane.send and orvane.call reach them as they reach local ones.
-- This library adds global names, node events and the members' state, by
-- asking the node's harbor service (".harbor").
local orvane = require "orvane"

local cluster = {}

local HARBOR <const> = ".harbor"
local PTYPE_HARBOR <const> = 5

local string_format = string.format

local function ask(what, ...)
  local ok, answer = pcall(orvane.call, HARBOR, "text", what, ...)
  if ok then return answer end
  if orvane.localname("harbor") == nil then
    error("orvane.cluster: this node is not in a cluster (no harbor service: set cluster_members)", 3)
  end
  error(answer, 3)
end

-- "OK", or "ERR reason": true, or nil and the reason.
local function outcome(answer)
  if answer == "OK" then return true end
  return nil, (string.gsub(answer, "^ERR ", ""))
end

local function check_name(fname, name)
  if type(name) ~= "string" or #name == 0 or #name > 16 or string.find(name, "^[.:]") or string.find(name, "[%s%c]") then
    local shown = type(name) == "string" and string_format("%q", name) or tostring(name)
    error(string_format("orvane.cluster.%s: a global name expected (1 to 16 bytes, no white space," ..
      ' not starting with "." or ":"), got %s', fname, shown), 3)
  end
  return name
end

-- This node's id in the cluster (its "harbor" key).
function cluster.id()
  return orvane.self() >> 24
end

-- Gives the calling service (or the service of this node with handle h) the
-- global name: true, or nil and why (the name is taken, or being taken on
-- another node at this moment). Every node can then send to the name.
function cluster.register(name, h)
  check_name("register", name)
  local handle = h and orvane.address(h) or nil
  return outcome(ask("REGISTER", name, handle))
end

-- Lets go of a global name held by a service of this node.
function cluster.unregister(name)
  return outcome(ask("UNREGISTER", check_name("unregister", name)))
end

-- The handle that has the global name, or nil.
function cluster.query(name)
  local answer = ask("QUERY", check_name("query", name))
  if answer == "" then return nil end
  return math.tointeger(tonumber(string.sub(answer, 2), 16))
end

-- Sends to (or calls) the service with the global name; a name nobody has
-- makes a call fail at once.
function cluster.send(name, typename, ...)
  return orvane.send(check_name("send", name), typename, ...)
end

function cluster.call(name, typename, ...)
  return orvane.call(check_name("call", name), typename, ...)
end

-- The members and their links: a list of { id, state ("self", "up",
-- "connecting", "down"), address, bytes_in, bytes_out, messages_in,
-- messages_out, queued (bytes waiting for the link) }, in id order.
function cluster.nodes()
  local list = {}
  for line in string.gmatch(ask("NODES"), "[^\n]+") do
    local id, state, address, bin, bout, min, mout, queued =
      string.match(line, "^(%d+) (%S+) (%S+) (%d+) (%d+) (%d+) (%d+) (%d+)$")
    list[#list + 1] = {
      id = math.tointeger(id), state = state, address = address, bytes_in = tonumber(bin),
      bytes_out = tonumber(bout), messages_in = tonumber(min), messages_out = tonumber(mout),
      queued = tonumber(queued),
    }
  end
  table.sort(list, function(a, b) return a.id < b.id end)
  return list
end

-- Waits until node id is linked with this one, at most ti centiseconds
-- (default 1000): true, or nil and why.
function cluster.wait(id, ti)
  if math.tointeger(id) == nil then error("orvane.cluster.wait: a node id expected, got " .. tostring(id), 2) end
  return outcome(ask("WAIT", math.tointeger(id), math.tointeger(ti or 1000) or 1000))
end

-- Node events: f(event, id, detail) runs in its own coroutine for every
-- node that comes up (event "up", detail its address) or goes down ("down",
-- detail the reason); the first watch of a service is also told "up" at
-- once for every node up already. Calls waiting on a node that goes down have failed
-- already, naming the node, when "down" arrives; so have its global names.
local watchers = nil

function cluster.watch(f)
  if type(f) ~= "function" then error("orvane.cluster.watch: a function expected, got " .. tostring(f), 2) end
  if watchers == nil then
    watchers = {}
    orvane.register_protocol {
      name = "harbor", id = PTYPE_HARBOR,
      pack = function() error("harbor events come from the harbor service") end,
      unpack = orvane.tostring,
      dispatch = function(_, _, text)
        local event, id, detail = string.match(text, "^(%a+) (%d+) ?(.*)$")
        for _, w in ipairs(watchers) do orvane.fork(w, event, math.tointeger(id), detail) end
      end,
    }
    ask("WATCH")
  end
  watchers[#watchers + 1] = f
end

return cluster
