-- A small terminal client for the echo and chat servers, on the `client`
-- module: lines typed go to the server, whatever it sends is printed.
-- From the repository:  build/lua examples/client.lua 127.0.0.1 8002
-- The module is looked for in luaclib/ beside the interpreter (build/),
-- whose name comes first in arg, before any of its options.
local first = -1
while arg[first - 1] do first = first - 1 end
local interpreter_dir = string.match(arg[first] or "", "^(.*)/") or "."
package.cpath = interpreter_dir .. "/luaclib/?.so;" .. package.cpath
local socket = require "client.socket"

local host, port = arg[1] or "127.0.0.1", math.tointeger(tonumber(arg[2] or "8001"))
local fd = socket.connect(host, port)
print(string.format("connected to %s:%d; type lines, Ctrl-D to quit", host, port))
while true do
  local line, ended = socket.readstdin()
  if line then
    socket.send(fd, line .. "\n")
  elseif ended then
    print("input ended (" .. ended .. "); closing the connection")
    break
  end
  local data = socket.recv(fd)
  if data == "" then
    print("the server closed the connection")
    break
  elseif data then
    io.write(data)
    io.flush()
  elseif not line then
    socket.usleep(10000)
  end
end
socket.close(fd)
