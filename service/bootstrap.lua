-- The default bootstrap: starts the launcher, the console and the metrics
-- endpoint when the "console" and "metrics" keys are set, then the service
-- named by the "start" key (default "main"). A failure to start main stops
-- the node.
local orvane = require "orvane"

orvane.start(function()
  local launcher = orvane.launch("launcher")
  if launcher == nil then
    orvane.error("bootstrap: can't launch the launcher")
    return orvane.abort()
  end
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
  if not ok then
    orvane.error("bootstrap: " .. tostring(err))
    orvane.sleep(10)  -- let the logger write the report before everything stops
    return orvane.abort()
  end
  orvane.exit()
end)
