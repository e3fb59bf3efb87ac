-- The default bootstrap: starts the harbor service when the node is one of
-- a cluster ("cluster_members" is set), the launcher, the console and the
-- metrics endpoint when the "console" and "metrics" keys are set, then the
-- service named by the "start" key (default "main"). A failure to start main
-- stops the node as failed.
local orvane = require "orvane"
local core = require "orvane.core"

local function c_launch(name)
  return core.command("LAUNCH", name)
end

-- Nothing else would ever start: stop the node with exit status 1. The
-- reason goes to standard error too, where a failed start is reported.
local function fail(why)
  orvane.error("bootstrap: " .. why)
  io.stderr:write("Bootstrap error : ", why, "\n")
  orvane.sleep(10)  -- let the logger write the report before everything stops
  core.command("ABORT", "1")
end

orvane.start(function()
  -- A cluster node links with the others before any service may send to them.
  if orvane.getenv("cluster_members") and c_launch("harbor") == nil then
    return fail("the harbor service did not start (the reason is above and in the log)")
  end
  local launcher = orvane.launch("launcher")
  if launcher == nil then return fail("can't launch the launcher") end
  orvane.name("launcher", launcher)
  -- The admin console and the metrics endpoint, when configured; the node
  -- runs on without them.
  for _, admin in ipairs { "console", "metrics" } do
    local address = orvane.getenv(admin)
    if address then
      local ok, err = pcall(orvane.newservice, admin, address)
      if not ok then orvane.error("bootstrap: " .. admin .. ": " .. tostring(err)) end
    end
  end
  local main = orvane.getenv("start") or "main"
  local ok, err = pcall(orvane.newservice, main)
  if not ok then return fail(tostring(err)) end
  -- Said first, so that the node's "KILL self" that follows reads as the
  -- planned end it is.
  orvane.error("bootstrap: " .. main .. " is running; the bootstrap's work is done and it exits")
  orvane.exit()
end)
