-- Supervision trees. A supervisor is a Lua service (service/supervisor.lua)
-- that starts its children in order, monitors them and restarts those that
-- end, as each child's policy and the supervisor's strategy say. A child is
-- a Lua service or a supervisor of its own; a supervisor that restarts too
-- often gives up: it stops its children and ends with an error, which its
-- own supervisor (or whoever monitors it) hears.
--
--   local supervisor = require "orvane.supervisor"
--   local sup = supervisor.start {
--     strategy = "one_for_one",        -- or "one_for_all"
--     intensity = 3, period = 5,       -- at most 3 restarts in 5 seconds
--     children = {
--       { service = "store", args = { "players" }, name = "store" },
--       { id = "rooms", supervisor = { children = { ... } }, restart = "on_failure" },
--     },
--   }
local orvane = require "orvane"

local supervisor = {}

local DEFAULT_INTENSITY <const> = 3
local DEFAULT_PERIOD <const> = 5

local STRATEGIES = { one_for_one = true, one_for_all = true }
local RESTARTS = { always = true, on_failure = true, never = true }

local function bad(where, what, got)
  local shown = type(got) == "string" and string.format("%q", got) or tostring(got)
  error(string.format("supervisor: %s: %s expected, got %s", where, what, shown), 0)
end

local function word(v)
  return (type(v) == "string" and string.find(v, "^%S+$") ~= nil) or math.type(v) ~= nil
end

local check

local function check_child(c, where, seen)
  if type(c) ~= "table" then bad(where, "a child (a table)", c) end
  local child = { restart = c.restart or "always", args = {} }
  if c.supervisor ~= nil then
    if c.service ~= nil then bad(where, "either service or supervisor, not both", c.service) end
    child.supervisor = check(c.supervisor, where .. ".supervisor")
  elseif type(c.service) ~= "string" or not string.find(c.service, "^%S+$") then
    bad(where .. ".service", "a service name", c.service)
  else
    child.service = c.service
  end
  if c.args ~= nil then
    if type(c.args) ~= "table" then bad(where .. ".args", "a list of arguments", c.args) end
    for i, a in ipairs(c.args) do
      if not word(a) then bad(string.format("%s.args[%d]", where, i), "a word or a number", a) end
      child.args[i] = tostring(a)
    end
  end
  if c.name ~= nil then
    if type(c.name) ~= "string" or not string.find(c.name, "^[^%s.][^%s]*$") then
      bad(where .. ".name", 'a local name (without its ".")', c.name)
    end
    child.name = c.name
  end
  if not RESTARTS[child.restart] then bad(where .. ".restart", '"always", "on_failure" or "never"', c.restart) end
  child.id = c.id or child.name or child.service or where
  if type(child.id) ~= "string" then bad(where .. ".id", "a string", c.id) end
  if seen[child.id] then bad(where .. ".id", "an id no other child has", child.id) end
  seen[child.id] = true
  return child
end

-- The tree with its defaults filled in, or an error naming what is wrong.
function check(tree, where)
  where = where or "tree"
  if type(tree) ~= "table" then bad(where, "a table", tree) end
  local checked = {
    strategy = tree.strategy or "one_for_one",
    intensity = tree.intensity or DEFAULT_INTENSITY,
    period = tree.period or DEFAULT_PERIOD,
    children = {},
  }
  if not STRATEGIES[checked.strategy] then bad(where .. ".strategy", '"one_for_one" or "one_for_all"', tree.strategy) end
  if math.type(checked.intensity) ~= "integer" or checked.intensity < 0 then
    bad(where .. ".intensity", "a count of restarts (an integer of 0 or more)", tree.intensity)
  end
  if type(checked.period) ~= "number" or not (checked.period > 0) then
    bad(where .. ".period", "a number of seconds greater than 0", tree.period)
  end
  if type(tree.children) ~= "table" then bad(where .. ".children", "a list of children", tree.children) end
  local seen = {}
  for i, c in ipairs(tree.children) do
    checked.children[i] = check_child(c, string.format("%s.children[%d]", where, i), seen)
  end
  return checked
end

supervisor.check = check

-- Starts a supervisor of `tree` and returns its handle once every child
-- has started; raises when the tree is wrong or a child fails to start
-- (the children started by then are stopped again).
function supervisor.start(tree)
  local checked = check(tree)
  local sup = orvane.newservice("supervisor")
  -- As long as the children take to start, whatever "call_timeout" says.
  local ok, err = pcall(orvane.timedcall, nil, sup, "lua", "init", checked)
  if not ok then
    orvane.kill(sup)
    error(err, 2)
  end
  return sup
end

-- The children of supervisor sup, in order: { id, handle (nil while it is
-- not running), restart, service or supervisor = true }.
function supervisor.children(sup)
  return orvane.call(sup, "lua", "children")
end

return supervisor
