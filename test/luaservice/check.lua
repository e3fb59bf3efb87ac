-- Tiny assertions for test services; a failure raises with the details.
local orvane = require "orvane"
local check = {}

local function show(v)
  if type(v) == "table" then
    local parts = {}
    for k, x in pairs(v) do parts[#parts + 1] = tostring(k) .. "=" .. show(x) end
    table.sort(parts)
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return tostring(v)
end

function check.equal(expected, actual, what)
  if expected ~= actual then
    error(string.format("%s: expected %s, got %s", what or "value", show(expected), show(actual)), 2)
  end
end

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    if a ~= a and b ~= b then return true end  -- NaN
    return a == b and (a ~= 0 or 1 / a == 1 / b) and math.type(a) == math.type(b)
  end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
check.deep = same

function check.same(expected, actual, what)
  if not same(expected, actual) then
    error(string.format("%s: expected %s, got %s", what or "value", show(expected), show(actual)), 2)
  end
end

function check.raises(text, f, ...)
  local ok, err = pcall(f, ...)
  if ok then error("expected an error containing '" .. text .. "'", 2) end
  if not string.find(tostring(err), text, 1, true) then
    error("expected an error containing '" .. text .. "', got: " .. tostring(err), 2)
  end
end

-- Polls f() until it returns expected, for at most 30 seconds (a bound on
-- how long a broken node keeps the test waiting, never a timing
-- assertion, as the world outside the service catches up), then checks the
-- last value. The bound is generous because it only matters when the check
-- fails: a sanitizer build on a small, loaded machine can take seconds for
-- what takes milliseconds on a quiet one.
local EVENTUALLY_CS = 3000

function check.eventually(expected, f, what)
  local deadline = orvane.now() + EVENTUALLY_CS
  local got = f()
  while got ~= expected and orvane.now() < deadline do
    orvane.sleep(2)
    got = f()
  end
  check.equal(expected, got, what)
end

-- Runs f(...) in its own coroutine and returns what pcall(f, ...) returns,
-- failing when it has not finished within the bound of check.eventually.
function check.finishes(what, f, ...)
  local args, result = table.pack(...), nil
  orvane.fork(function() result = table.pack(pcall(f, table.unpack(args, 1, args.n))) end)
  check.eventually(true, function() return result ~= nil end, what)
  return table.unpack(result, 1, result.n)
end

return check
