-- The cluster example's service (docs/cluster.md): on node 2 it serves the
-- global name "greeter"; on the other nodes it waits for node 2, calls the
-- greeter once and prints the answer.
local orvane = require "orvane"
local cluster = require "orvane.cluster"

orvane.start(function()
  orvane.dispatch("lua", function(_, _, what)
    if what == "hello" then orvane.ret("hello from node " .. cluster.id()) end
  end)
  if cluster.id() == 2 then
    assert(cluster.register("greeter"))
  else
    assert(cluster.wait(2))                 -- linked with node 2 (at most 10 s)
    while not cluster.query("greeter") do orvane.sleep(1) end
    print(orvane.call("greeter", "lua", "hello"))   -- hello from node 2
  end
end)
