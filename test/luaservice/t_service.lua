-- newservice, uniqueservice, names, the environment and the memory limit.
local orvane = require "orvane"
local check = require "check"

orvane.start(function()
  check.raises("not found", orvane.newservice, "s_missing")
  check.raises("start raised", orvane.newservice, "s_badstart")

  -- concurrent first calls of one unique service share one instance
  local got, done = {}, 0
  for i = 1, 5 do
    orvane.fork(function()
      got[i] = orvane.uniqueservice("s_echo")
      done = done + 1
    end)
  end
  while done < 5 do orvane.sleep(1) end
  for i = 2, 5 do check.equal(got[1], got[i], "unique handle " .. i) end
  check.equal(got[1], orvane.uniqueservice("s_echo"), "later unique call")

  -- local names
  check.equal(true, orvane.register("tester"), "register")
  check.equal(orvane.self(), orvane.localname("tester"), "localname")
  check.equal(nil, orvane.localname("nobody"), "unbound name")
  check.equal(true, orvane.name("echo1", got[1]), "name")
  check.same({ "via name" }, { orvane.call(".echo1", "lua", "echo", "via name") })

  -- environment: write once
  orvane.setenv("t_service_key", "v 1")
  check.equal("v 1", orvane.getenv("t_service_key"), "getenv")
  check.raises("set already", orvane.setenv, "t_service_key", "v2")

  -- memory limit: the excess is a Lua error inside the service only
  local hog = orvane.newservice("s_hog")
  check.raises("not enough memory", orvane.call, hog, "lua", "grow")
  check.same({ "alive" }, { orvane.call(hog, "lua", "ping") })
  orvane.kill(hog)
end)
