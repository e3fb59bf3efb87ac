-- Takes over a connection from another service and answers each line
-- with the line in capitals.
local orvane = require "orvane"
local socket = require "orvane.socket"

orvane.start(function()
  orvane.dispatch("lua", function(_, _, cmd, id)
    assert(cmd == "take")
    assert(socket.start(id))
    orvane.fork(function()
      while true do
        local line = socket.readline(id)
        if line == nil then break end
        socket.write(id, string.upper(line) .. "\n")
      end
      socket.close(id)
    end)
    orvane.ret(true)
  end)
end)
