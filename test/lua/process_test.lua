-- Process-wide behaviour of client.crypt: the random generator is seeded
-- once per process, and the AES key is shared by every Lua state.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local T = require "testlib"
local helper = require "testhelper"
local crypt = require "client.crypt"

-- A second opening, under the other name, must not seed again: after a
-- known seed, randomkey draws exactly the generator's next eight values.
do
  helper.srandom(12345)
  local want = {}
  for i = 1, 8 do want[i] = helper.random() & 0xff end
  local x = 0
  for i = 1, 8 do x = x ~ want[i] end
  if x == 0 then want[1] = want[1] | 1 end
  helper.srandom(12345)
  local open = assert(package.loadlib(package.searchpath("client", package.cpath), "luaopen_orvane_crypt"))
  local other = open()
  T.eq(other.randomkey(), string.char(table.unpack(want)), "opening orvane.crypt again does not reseed")
  helper.srandom(12345)
  helper.run('require "client.crypt"')
  T.eq(crypt.randomkey(), string.char(table.unpack(want)), "opening in another state does not reseed")
end

-- setaeskey in one state changes what aesencode gives in another.
do
  crypt.setaeskey(string.rep("k", 32))
  local here = crypt.aesencode("shared state")
  local there = helper.run([[
    local c = require "client.crypt"
    local before = c.aesencode("shared state")
    c.setaeskey(string.rep("z", 32))
    return before]])
  T.eq(there, here, "another state sees this state's key")
  T.ok(crypt.aesencode("shared state") ~= here, "this state sees the key the other state set")
  crypt.setaeskey(string.rep("z", 32))
  T.eq(crypt.aesencode("shared state"), helper.run([[return require "client.crypt".aesencode("shared state")]]),
       "both states agree on the new key")
end

T.done()
