-- client.so exports exactly its openers and native entry points, defines no
-- Lua API of its own, and needs no library besides the C library.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local T = require "testlib"

local path = assert(package.searchpath("client", package.cpath), "client.so on package.cpath")

local function lines(cmd)
  local p = assert(io.popen(cmd .. " 2>&1"))
  local out = {}
  for l in p:lines() do out[#out + 1] = l end
  T.ok(p:close(), cmd .. " runs")
  return out
end

local defined, undefined = {}, {}
for _, l in ipairs(lines("nm -D " .. path)) do
  local kind, name = l:match("^%x*%s+(%a)%s+([%w_@.]+)$")
  if kind and kind:match("[TDBR]") then defined[#defined + 1] = name
  elseif kind == "U" then undefined[name:match("^[^@]+")] = true end
end
table.sort(defined)
T.eq(table.concat(defined, " "), table.concat({
  "AESDecrypt", "AESEncrypt", "AESInit", "aesInfo", "aes_IV", "lhmac_sha1", "lsha1",
  "luaopen_client_crypt", "luaopen_client_socket", "luaopen_orvane_crypt",
  "my_aes_decrypt", "my_aes_encrypt", "set_aes_key" }, " "), "exported symbols")
T.ok(undefined.lua_pushlstring and undefined.luaL_checklstring, "the Lua API comes from the loading process")

local needed = {}
for _, l in ipairs(lines("readelf -d " .. path)) do
  local lib = l:match("%(NEEDED%).-%[(.-)%]")
  if lib then needed[#needed + 1] = lib end
end
T.eq(table.concat(needed, " "), "libc.so.6", "needed libraries")
local flags = table.concat(lines("readelf -d " .. path), "\n")
T.ok(flags:find("NODELETE") ~= nil, "linked nodelete")

T.done()
