-- Process-wide behaviour of client.crypt: random keys do not depend on the
-- C library's generator, and the AES key is shared by every Lua state.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local T = require "testlib"
local helper = require "testhelper"
local crypt = require "client.crypt"

-- randomkey takes its bytes from the kernel, not from the C library's
-- generator: a known seed (such as the time and the pid of a fresh process
-- give) must not predict the key.
do
  local function generator_key()  -- what a key drawn from random() would be
    local want = {}
    for i = 1, 8 do want[i] = helper.random() & 0xff end
    local x = 0
    for i = 1, 8 do x = x ~ want[i] end
    if x == 0 then want[1] = want[1] | 1 end
    return string.char(table.unpack(want))
  end
  helper.srandom(12345)
  local predicted = generator_key()
  helper.srandom(12345)
  local first = crypt.randomkey()
  helper.srandom(12345)
  local second = crypt.randomkey()
  T.ok(first ~= predicted and second ~= predicted, "randomkey is not the seeded generator's output")
  T.ok(first ~= second, "randomkey differs after the same seed")
  local open = assert(package.loadlib(package.searchpath("client", package.cpath), "luaopen_orvane_crypt"))
  helper.srandom(12345)
  T.ok(open().randomkey() ~= predicted, "nor under the other name")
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
