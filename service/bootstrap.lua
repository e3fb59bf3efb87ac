-- The default bootstrap: starts the launcher, then the service named by
-- the "start" key (default "main"). A failure to start stops the node.
local orvane = require "orvane"

orvane.start(function()
  local launcher = orvane.launch("launcher")
  if launcher == nil then
    orvane.error("bootstrap: can't launch the launcher")
    return orvane.abort()
  end
  orvane.name("launcher", launcher)
  local main = orvane.getenv("start") or "main"
  local ok, err = pcall(orvane.newservice, main)
  if not ok then
    orvane.error("bootstrap: " .. tostring(err))
    orvane.sleep(10)  -- let the logger write the report before everything stops
    return orvane.abort()
  end
  orvane.exit()
end)
