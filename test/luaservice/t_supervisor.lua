-- Supervisors: restart policies, names bound again, the restart intensity
-- failing upward, one_for_all, and nesting.
local orvane = require "orvane"
local supervisor = require "orvane.supervisor"
local check = require "check"

local starts = {}  -- child -> how often it started

-- The child bound to `name` once it is another than `old`.
local function next_of(name, old)
  local h
  check.eventually(true, function()
    h = orvane.localname(name)
    return h ~= nil and h ~= old
  end, "." .. name .. " bound again")
  return h
end

local function started(who)
  return function() return starts[who] end
end

orvane.start(function()
  orvane.register("t_supervisor")
  orvane.dispatch("lua", function(_, _, cmd, who)
    if cmd == "started" then starts[who] = (starts[who] or 0) + 1 end
  end)

  check.raises("supervisor: tree.children[1].restart: \"always\", \"on_failure\" or \"never\" expected, got \"sometimes\"",
    supervisor.start, { children = { { service = "s_child", restart = "sometimes" } } })
  check.raises("supervisor: tree.strategy", supervisor.start, { strategy = "rest_for_one", children = {} })
  check.raises("supervisor: tree.children[2].id: an id no other child has expected",
    supervisor.start, { children = { { service = "s_child" }, { service = "s_child" } } })
  check.raises("supervisor: nosuch failed to start", supervisor.start, { children = { { service = "nosuch" } } })

  -- one_for_one and the three policies
  local sup = supervisor.start { intensity = 10, period = 60, children = {
    { service = "s_child", args = { "a" }, name = "child_a" },
    { service = "s_child", args = { "b" }, name = "child_b", restart = "on_failure" },
    { service = "s_child", args = { "c" }, name = "child_c", restart = "never" },
  } }
  local a, b = orvane.localname("child_a"), orvane.localname("child_b")
  orvane.send(a, "lua", "stop")    -- always: back even after a normal exit
  orvane.send(b, "lua", "crash")   -- on_failure: back after an error
  a, b = next_of("child_a", a), next_of("child_b", b)
  orvane.send(b, "lua", "stop")    -- on_failure: not after a normal exit
  orvane.send(".child_c", "lua", "crash")  -- never: not even after an error
  orvane.send(a, "lua", "crash")   -- ends are handled in order: once a is back, b and c were handled
  next_of("child_a", a)
  check.same({ a = 3, b = 2, c = 1 }, starts, "starts")
  local running = {}
  for _, child in ipairs(supervisor.children(sup)) do running[child.id] = child.handle ~= nil end
  check.same({ child_a = true, child_b = false, child_c = false }, running, "children running")
  orvane.kill(sup)  -- its children go with it
  check.eventually(nil, function() return orvane.localname("child_a") end, "a child of a killed supervisor")

  -- restarting too often: the supervisor stops its children and fails
  local crashy = supervisor.start { intensity = 2, period = 60, children = {
    { service = "s_child", args = { "crashy" }, name = "crashy" },
  } }
  local down = nil
  orvane.monitor(crashy, function(_, reason, message) down = { reason, message } end)
  local h = nil
  for _ = 1, 3 do
    h = next_of("crashy", h)
    orvane.send(h, "lua", "crash")
  end
  check.eventually(true, function() return down ~= nil end, "the supervisor's end")
  check.equal("error", down[1], "the supervisor's end")
  check.equal(1, select(2, string.gsub(down[2], "too many restarts %(more than 2 in 60 s%)", "")), down[2])
  check.equal(3, starts.crashy, "starts of crashy")
  check.equal(nil, orvane.localname("crashy"), "crashy after its supervisor gave up")

  -- nesting: the inner supervisor restarts all its children when one
  -- fails; when it gives up, the outer one starts it (and them) again
  local outer = supervisor.start { children = {
    { name = "inner", supervisor = { strategy = "one_for_all", intensity = 1, children = {
      { service = "s_child", args = { "x" }, name = "child_x" },
      { service = "s_child", args = { "y" }, name = "child_y" },
    } } },
  } }
  local inner, x, y = orvane.localname("inner"), orvane.localname("child_x"), orvane.localname("child_y")
  orvane.send(x, "lua", "crash")
  x, y = next_of("child_x", x), next_of("child_y", y)
  check.eventually(2, started("y"), "y restarted with x")
  orvane.send(x, "lua", "crash")  -- a second restart in its period: the inner one gives up
  next_of("inner", inner)
  check.eventually(3, started("x"), "x started by the new inner supervisor")
  check.eventually(3, started("y"), "y started by the new inner supervisor")
  orvane.kill(outer)
  check.eventually(nil, function() return orvane.localname("child_y") end, "a grandchild of a killed supervisor")
end)
