-- A supervisor (see lualib/orvane/supervisor.lua, which starts one): it
-- starts its children in order, monitors each, and when one ends decides by
-- the child's restart policy whether it comes back. Every end is handled
-- in turn by one coroutine, so a restart under way is never crossed by the
-- next end. Restarts are counted: more than `intensity` in `period`
-- seconds, and the supervisor stops its children and ends with an error.
local orvane = require "orvane"
local supervisor = require "orvane.supervisor"

local tree             -- the checked tree, once init has come
local children = {}    -- in the tree's order: { decl, handle, monitor }
local ends = {}        -- children's ends not handled yet, oldest first
local worker = {}      -- token of the coroutine that handles them
local restarts = {}    -- node times (centiseconds) of the recent restarts

local function describe(child)
  return child.decl.id .. (child.handle and (" " .. orvane.address(child.handle)) or "")
end

local function ended(child, handle, reason, message)
  ends[#ends + 1] = { child = child, handle = handle, reason = reason, message = message }
  orvane.wakeup(worker)
end

-- Starts one child: raises when it cannot start.
local function start_child(child)
  local c = child.decl
  local handle
  if c.supervisor then
    handle = supervisor.start(c.supervisor)
  else
    handle = orvane.newservice(c.service, table.unpack(c.args))
  end
  child.handle = handle
  -- The name of the child that ended went with it: it is bound again.
  if c.name and not orvane.name(c.name, handle) and orvane.localname(c.name) ~= handle then
    orvane.error(string.format("supervisor: .%s is bound to another service; %s goes without it", c.name,
      describe(child)))
  end
  child.monitor = orvane.monitor(handle, function(h, reason, message) ended(child, h, reason, message) end)
end

-- Stops a running child without hearing about it: its end is no failure.
local function stop_child(child)
  if child.handle == nil then return end
  orvane.demonitor(child.monitor)
  orvane.kill(child.handle)
  child.handle, child.monitor = nil, nil
end

local function stop_all()
  for i = #children, 1, -1 do stop_child(children[i]) end
end

-- Whether the restart just decided is one too many.
local function too_many_restarts()
  local now, kept = orvane.now(), {}
  for _, t in ipairs(restarts) do
    if now - t < tree.period * 100 then kept[#kept + 1] = t end
  end
  kept[#kept + 1] = now
  restarts = kept
  return #restarts > tree.intensity
end

-- Starts child; a failure counts as another end of it.
local function restart(child)
  local ok, err = pcall(start_child, child)
  if not ok then
    orvane.error(string.format("supervisor: %s failed to start again: %s", child.decl.id, tostring(err)))
    child.handle = nil
    ended(child, nil, "error", tostring(err))
  end
end

local function handle_end(e)
  local child = e.child
  if child.handle ~= e.handle then return end  -- a child since stopped or restarted
  child.handle, child.monitor = nil, nil
  orvane.error(string.format("supervisor: %s%s ended: %s%s", child.decl.id,
    e.handle and (" " .. orvane.address(e.handle)) or "", e.reason, e.message and (" " .. e.message) or ""))
  local policy = child.decl.restart
  if orvane.stopping() or policy == "never" or (policy == "on_failure" and e.reason == "exit") then return end
  if too_many_restarts() then
    stop_all()
    local why = string.format("too many restarts (more than %d in %s s); the last: %s %s%s", tree.intensity,
      tree.period, child.decl.id, e.reason, e.message and (" " .. e.message) or "")
    orvane.error("supervisor: " .. why)
    return orvane.exit(why)
  end
  if tree.strategy == "one_for_one" then return restart(child) end
  -- one_for_all: the others go too, and every child that may come back
  -- starts again in order.
  local again = { [child] = true }
  for i = #children, 1, -1 do
    local other = children[i]
    if other.handle then
      again[other] = other.decl.restart ~= "never"
      stop_child(other)
    end
  end
  for _, c in ipairs(children) do
    if again[c] and c.handle == nil then restart(c) end
  end
end

local function handle_ends()
  while true do
    local e = table.remove(ends, 1)
    if e then handle_end(e) else orvane.wait(worker) end
  end
end

local command = {}

function command.init(checked)
  if tree then error("supervisor: started already") end
  tree = supervisor.check(checked)
  for i, c in ipairs(tree.children) do
    local child = { decl = c }
    children[i] = child
    local ok, err = pcall(start_child, child)
    if not ok then
      stop_all()
      error(string.format("supervisor: %s failed to start: %s", c.id, tostring(err)), 0)
    end
  end
  orvane.fork(handle_ends)
  return true
end

function command.children()
  local list = {}
  for i, child in ipairs(children) do
    local c = child.decl
    list[i] = { id = c.id, handle = child.handle, restart = c.restart, service = c.service,
      supervisor = c.supervisor ~= nil or nil }
  end
  return list
end

orvane.dispatch("lua", function(_, _, cmd, ...)
  local f = command[cmd]
  if f == nil then error("unknown supervisor command " .. tostring(cmd)) end
  orvane.ret(f(...))
end)

-- Ending for any reason, it takes its children with it.
orvane.onrelease(stop_all)

orvane.start(function() end)
