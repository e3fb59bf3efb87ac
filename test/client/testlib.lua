-- A small checking library for the Lua tests: counts checks, prints each
-- failure, and ends with the "N passed, N failed" line and a matching exit
-- status.
local T = { passed = 0, failed = 0 }

local function show(v)
  if type(v) == "string" and v:find("[^\32-\126]") then
    return "hex:" .. T.hex(v)
  end
  return string.format("%q", v)
end

function T.ok(cond, what)
  if cond then
    T.passed = T.passed + 1
  else
    T.failed = T.failed + 1
    print("FAIL: " .. what .. "\n  at " .. debug.traceback("", 2):match("\n[^\n]*\n%s*([^\n]*)"))
  end
  return cond
end

function T.eq(got, want, what)
  if got == want then
    T.passed = T.passed + 1
    return true
  end
  T.failed = T.failed + 1
  print("FAIL: " .. what .. "\n  got  " .. show(got) .. "\n  want " .. show(want))
  return false
end

-- fn(...) must raise exactly the message want.
function T.err(want, what, fn, ...)
  local ok, msg = pcall(fn, ...)
  if ok then
    T.failed = T.failed + 1
    print("FAIL: " .. what .. ": no error, wanted " .. show(want))
    return
  end
  T.eq(msg, want, what)
end

-- fn(...) must raise a message matching the pattern (argument errors name
-- the function the way the interpreter found it).
function T.errlike(pattern, what, fn, ...)
  local ok, msg = pcall(fn, ...)
  T.ok(not ok and type(msg) == "string" and msg:find(pattern) ~= nil,
       what .. ": message " .. tostring(msg) .. " does not match " .. pattern)
end

-- fn(...) must return no value at all.
function T.none(what, fn, ...)
  T.eq(select("#", fn(...)), 0, what .. " returns no value")
end

-- Hex helpers of our own, so that checks do not rest on the code under test.
function T.hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

function T.unhex(h)
  return (h:gsub("%s", ""):gsub("..", function(p) return string.char(tonumber(p, 16)) end))
end

-- A deterministic byte string of length n (pattern varies with seed).
function T.bytes(n, seed)
  local t = {}
  local x = seed or 1
  for i = 1, n do
    x = (x * 1103515245 + 12345) & 0x7fffffff
    t[i] = string.char((x >> 16) & 0xff)
  end
  return table.concat(t)
end

-- Runs a shell command with input written to a temporary file; returns its
-- standard output as bytes and whether it succeeded.
function T.pipe(cmd, input)
  local name = os.tmpname()
  local f = assert(io.open(name, "wb"))
  f:write(input)
  f:close()
  local p = assert(io.popen(cmd .. " < " .. name .. " 2>/dev/null", "r"))
  local out = p:read("a")
  local ok = p:close()
  os.remove(name)
  return out, ok
end

local function exists(name)
  local f = io.open(name, "r")
  if f then f:close() end
  return f ~= nil
end

-- Runs this interpreter on args as a child process whose standard input is
-- a pipe from us: input is written to it, and it is closed at once, or (with
-- keep_open, a number of seconds) only once the child has ended or that
-- time has passed, so that a console reader in the child sees neither input
-- nor its end. Returns the child's output (standard output and error) and
-- its exit status.
function T.run_child(args, input, keep_open)
  local out, status = os.tmpname(), os.tmpname()
  os.remove(status)
  local cmd = string.format("%s %s > %s 2>&1; echo $? > %s", T.interpreter(), args, out, status)
  local p = assert(io.popen(cmd, "w"))
  if input then p:write(input) end
  p:flush()
  if keep_open then
    for _ = 1, keep_open * 20 do
      if exists(status) then break end
      os.execute("sleep 0.05")
    end
  end
  p:close()
  local f = assert(io.open(out, "rb"))
  local output = f:read("a")
  f:close()
  f = io.open(status, "r")
  local code = f and tonumber(f:read("l"))
  if f then f:close() end
  os.remove(out)
  os.remove(status)
  return output, code
end

function T.done()
  print(string.format("%d passed, %d failed", T.passed, T.failed))
  os.exit(T.failed == 0 and 0 or 1)
end

-- The interpreter running this script, to start child processes with.
function T.interpreter()
  local i = -1
  while arg[i - 1] do i = i - 1 end
  return arg[i]
end

return T
