-- A service that ends when told: "exit" normally, "error" as failed. The
-- cluster tests watch it from another node.
local orvane = require "orvane"

orvane.start(function()
  orvane.dispatch("lua", function(_, _, how)
    orvane.exit(how == "error" and "ended on purpose" or nil)
  end)
end)
