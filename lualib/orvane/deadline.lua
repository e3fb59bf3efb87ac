-- orvane.deadline: time limits on sockets, for the web libraries' idle,
-- request and response timeouts. One timer per service looks at every
-- deadline once a second (no timer per request), and calls the expiry
-- function of each deadline that has passed, once; the function usually
-- closes the socket, which wakes whoever waits on it. Deadlines are thus
-- accurate to about a second.
local orvane = require "orvane"

local deadline = {}

local SWEEP = 100          -- centiseconds between looks
local expires = {}         -- key -> node time (centiseconds) it expires at
local on_expire = {}       -- key -> f(key)
local sweeping = false

local function sweep()
  local now = orvane.now()
  local due = {}
  for key, at in pairs(expires) do
    if at <= now then due[#due + 1] = key end
  end
  -- Called after the walk: an expiry function may set other deadlines.
  for _, key in ipairs(due) do
    local f = on_expire[key]
    expires[key], on_expire[key] = nil, nil
    f(key)
  end
  if next(expires) then
    orvane.timeout(SWEEP, sweep)
  else
    sweeping = false
  end
end

-- set(key, seconds, f): f(key) runs once `seconds` from now (a number,
-- fractions allowed) unless set again or cleared before. The key is usually
-- a socket id.
function deadline.set(key, seconds, f)
  expires[key] = orvane.now() + math.ceil(seconds * 100)
  on_expire[key] = f
  if not sweeping then
    sweeping = true
    orvane.timeout(SWEEP, sweep)
  end
end

function deadline.clear(key)
  expires[key], on_expire[key] = nil, nil
end

return deadline
