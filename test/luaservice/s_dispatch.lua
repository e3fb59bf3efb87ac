-- Handlers that suspend, yield, fail and answer in the ways t_dispatch
-- checks, and a direct protocol.
local orvane = require "orvane"

local handler = {}
local log = {}
local waiter = nil

-- Waits until "release" comes; meanwhile the service goes on with other
-- messages.
function handler.hold()
  waiter = {}
  orvane.wait(waiter)
  orvane.ret("released")
end
function handler.release() orvane.wakeup(waiter) end
-- A fork made in a handler runs when the handler yields, before it goes on.
function handler.yield()
  local ran = false
  orvane.fork(function() ran = true end)
  orvane.yield()
  orvane.ret(ran)
end
function handler.raise(text) error(text) end
function handler.note(x) log[#log + 1] = x end
function handler.log() orvane.ret(table.concat(log, " ")) end
-- What ret says for a plain send (no answer expected), and for a fork.
function handler.ret_in_send()
  log[#log + 1] = tostring(orvane.ret("x"))
end
function handler.ret_in_fork()
  local err
  orvane.fork(function() err = select(2, pcall(orvane.ret, "x")) end)
  orvane.yield()
  orvane.ret(err)
end

orvane.register_protocol {
  name = "direct", id = 20, direct = true, pack = orvane.packstring, unpack = orvane.unpack,
  dispatch = function(_, _, cmd, x)
    if cmd == "raise" then error("direct handler failed") end
    local ok, err = pcall(orvane.ret, x)
    log[#log + 1] = "direct:" .. tostring(x) .. ":" .. tostring(ok and "answered" or err:match("no request"))
  end,
}

orvane.start(function()
  orvane.dispatch("lua", function(_, _, cmd, ...)
    handler[cmd](...)
  end)
end)
