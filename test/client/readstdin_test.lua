-- Tests of client.socket's console reader: lines fed through a pipe to a
-- child process, which reports what readstdin handed it, including why its
-- input ended; the process goes on after the end of its input, a read error
-- or a full queue.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local T = require "testlib"

local mode = arg[1]
if mode == "lines" then
  -- Prints every line it gets as "<length>\n<bytes>\n" until it has want.
  local socket = require "client.socket"
  local want, got = tonumber(arg[2]), 0
  for _ = 1, 10000 do
    local line = socket.readstdin()
    if line then
      io.write(#line, "\n", line, "\n")
      got = got + 1
      if got == want then break end
    else
      socket.usleep(1000)
    end
  end
  socket.usleep(20000)
  local line, why = socket.readstdin()
  io.write(line == nil and "ended: " .. tostring(why) or "more", "\n")
  os.exit(0)
elseif mode == "until-end" then
  -- Waits delay_ms (letting the reader fill its queue), then prints every
  -- line as it comes and, once readstdin reports the end, why: "end: <why>".
  local socket = require "client.socket"
  socket.usleep(tonumber(arg[2]) * 1000)
  for _ = 1, 100000 do
    local line, why = socket.readstdin()
    if line then
      io.write(line, "\n")
    elseif why then
      io.write("end: ", why, "\n")
      break
    else
      socket.usleep(1000)
    end
  end
  os.exit(0)
elseif mode == "two-readers" then
  -- Opens the library twice (two queues, two readers) and prints every line
  -- either queue hands out, until want lines came.
  local socket = require "client.socket"
  local open = package.loadlib(package.searchpath("client", package.cpath), "luaopen_client_socket")
  local queues = { socket.readstdin, open().readstdin }
  local want, got = tonumber(arg[2]), 0
  for _ = 1, 10000 do
    local any = false
    for _, readstdin in ipairs(queues) do
      local line = readstdin()
      if line then
        io.write(line, "\n")
        got, any = got + 1, true
      end
    end
    if got >= want then break end
    if not any then socket.usleep(1000) end
  end
  os.exit(0)
elseif mode == "popen" then
  -- Starts a command while the reader waits for input.
  local socket = require "client.socket"
  socket.usleep(200000)
  local p = io.popen("echo through popen")
  io.write(p:read("a"))
  p:close()
  os.exit(0)
elseif mode == "closed-state" then
  -- Opens the library in a second state only and closes that state; the
  -- reader it started must go on working afterwards.
  local helper = require "testhelper"
  helper.run('require "client.socket"')
  collectgarbage()
  local f = assert(io.open(arg[2], "w"))  -- tells the parent to send a line now
  f:close()
  os.execute("sleep 0.3")
  io.write("survived\n")
  os.exit(0)
end

local function parse(output)
  local lines, pos = {}, 1
  while true do
    local len, after = output:match("^(%d+)\n()", pos)
    if not len then break end
    lines[#lines + 1] = output:sub(after, after + tonumber(len) - 1)
    pos = after + tonumber(len) + 1
  end
  return lines, output:sub(pos)
end

do
  local long = T.bytes(2500, 3):gsub("[\n%z]", "x")   -- 1023 + 1023 + 454
  local exact = string.rep("y", 2046)                  -- 1023 + 1023, then ""
  local input = "first\n\nsecond line\n" .. long .. "\n" .. exact .. "\n" .. "last without line feed"
  local want = { "first", "", "second line", long:sub(1, 1023), long:sub(1024, 2046), long:sub(2047),
                 exact:sub(1, 1023), exact:sub(1024), "", "last without line feed" }
  local output, code = T.run_child(arg[0] .. " lines " .. #want, input, false)
  local got, rest = parse(output)
  T.eq(#got, #want, "number of pieces")
  for i = 1, #want do T.eq(got[i], want[i], "piece " .. i) end
  T.eq(rest, "ended: end of input\n", "after the final line, the end of input")
  T.eq(code, 0, "a final line without line feed stops the reader, not the process")
end

-- End of input and a read error: the lines before come first, then the
-- reason, and the program ends by itself with status 0.
for _, case in ipairs {
  { "end after a line feed", "", "one\ntwo\n", "one\ntwo\nend: end of input\n" },
  { "empty input", "", "", "end: end of input\n" },
  { "read error", " < /", nil, "end: Is a directory\n" },  -- read(2) of a directory: EISDIR
} do
  local what, redirect, input, want = table.unpack(case)
  local output, code = T.run_child(arg[0] .. " until-end 0" .. redirect, input, false)
  T.eq(output, want, what)
  T.eq(code, 0, what .. ": exit status")
end

do
  -- Three times what the queue holds: the reader waits for room while the
  -- child sleeps, and every line then arrives once and in order.
  local input = {}
  for i = 1, 3100 do input[i] = "line " .. i end
  local output, code = T.run_child(arg[0] .. " until-end 300", table.concat(input, "\n") .. "\n", false)
  local got, in_order = {}, 0
  for line in output:gmatch("([^\n]*)\n") do got[#got + 1] = line end
  while got[in_order + 1] == input[in_order + 1] and in_order < #input do in_order = in_order + 1 end
  T.eq(in_order, #input, "a full queue holds the reader back: lines in order")
  T.eq(got[#input + 1], "end: end of input", "a full queue: then the end")
  T.eq(#got, #input + 1, "a full queue: nothing else")
  T.eq(code, 0, "a full queue: exit status")
end

do
  local input, want = {}, {}
  for i = 1, 500 do
    input[i] = string.format("line %03d %s", i, string.rep("z", i % 100))  -- 30 KB in all, within a pipe buffer
  end
  input[501] = "last"
  for _, line in ipairs(input) do want[line] = true end
  local output, code = T.run_child(arg[0] .. " two-readers 501", table.concat(input, "\n"), false)
  local count, whole = 0, 0
  for line in output:gmatch("([^\n]*)\n") do
    count = count + 1
    if want[line] then whole = whole + 1; want[line] = nil end
  end
  T.eq(code, 0, "two readers: exit status")
  T.eq(count, 501, "two readers: 501 lines handed out")
  T.eq(whole, 501, "two readers: every line whole and once")
end

do
  local output, code = T.run_child(arg[0] .. " popen", nil, 10)
  T.eq(output, "through popen\n", "io.popen works while the reader waits for input")
  T.eq(code, 0, "exit status of the io.popen child")
end

do
  local marker = os.tmpname()
  os.remove(marker)
  local out, status = os.tmpname(), os.tmpname()
  local p = assert(io.popen(string.format("%s %s closed-state %s > %s 2>&1; echo $? > %s",
                                          T.interpreter(), arg[0], marker, out, status), "w"))
  local ready = false
  for _ = 1, 600 do
    local f = io.open(marker, "r")
    if f then f:close() ready = true break end
    os.execute("sleep 0.05")
  end
  -- Without a live child a write would kill this process with SIGPIPE.
  if T.ok(ready, "the child closed its second state") then
    p:write("a line for the reader of the closed state")
  end
  p:close()
  local f = assert(io.open(out, "r"))
  T.eq(f:read("a"), "survived\n", "the reader outlives the Lua state that started it")
  f:close()
  f = assert(io.open(status, "r"))
  T.eq(f:read("l"), "0", "exit status after the state closed")
  f:close()
  os.remove(marker)
  os.remove(out)
  os.remove(status)
end

T.done()
