local orvane = require "orvane"

local handler = {}
function handler.echo(...) orvane.ret(...) end
function handler.nothing() end
function handler.later(n)
  local respond = orvane.response()
  orvane.timeout(1, function() respond(true, n * 2) end)
end
function handler.raise(msg) error(msg) end
function handler.raise_described(text)
  error(setmetatable({}, { __tostring = function() return text end }))
end
function handler.relay(addr, ...) orvane.ret(orvane.call(addr, "lua", "echo", ...)) end
function handler.exit() orvane.exit() end
function handler.fail(why) orvane.exit(why) end
-- Answers with the values after cs centiseconds.
function handler.slow(cs, ...)
  orvane.sleep(cs)
  orvane.ret(...)
end
function handler.hang() orvane.wait() end
-- Holds its worker for cs centiseconds: what comes meanwhile stays queued.
function handler.busy(cs)
  local till = orvane.now() + cs
  while orvane.now() < till do end
end

orvane.start(function()
  orvane.dispatch("lua", function(_, _, cmd, ...)
    handler[cmd](...)
  end)
end)
