// libFuzzer target for unpack of the Lua value serializer (the messages
// between Lua services). The input is read the way the host reads a message:
// as a block of exactly its size, so a read past the end is caught. Raising
// a Lua error is an expected result; values that unpack must pack again and
// come back equal.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <lua.hpp>

#include "lua-serialize.h"

static lua_State *L;

// check(...) raises when the values do not survive pack and unpack. Keys
// that are tables cannot be looked up across copies: only their number is
// compared.
static const char *kCheck = R"(
local pack, unpack = ...
local function equal(a, b)
  if math.type(a) ~= math.type(b) or type(a) ~= type(b) then return false end
  if a ~= a then return b ~= b end
  if type(a) == "number" then return a == b and 1 / a == 1 / b end
  if type(a) ~= "table" then return a == b end
  local tkeys = 0
  for k, v in pairs(a) do
    if type(k) == "table" then tkeys = tkeys + 1
    elseif not equal(v, b[k]) then return false end
  end
  for k in pairs(b) do
    if type(k) == "table" then tkeys = tkeys - 1
    elseif a[k] == nil then return false end
  end
  return tkeys == 0
end
return function(...)
  local values = table.pack(...)
  local out = table.pack(unpack(pack(...)))
  if out.n ~= values.n then error("count " .. out.n .. " ~= " .. values.n) end
  for i = 1, values.n do
    if not equal(values[i], out[i]) then error("value " .. i .. " changed") end
  end
end
)";

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, kCheck) != LUA_OK) abort();
  lua_pushcfunction(L, luaseri_packstring);
  lua_pushcfunction(L, luaseri_unpack);
  lua_call(L, 2, 1);  // leaves check at index 1
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lua_settop(L, 1);
  lua_pushvalue(L, 1);  // check, below the values
  lua_pushcfunction(L, luaseri_unpack);
  lua_pushlightuserdata(L, const_cast<uint8_t *>(data));
  lua_pushinteger(L, lua_Integer(size));
  if (lua_pcall(L, 2, LUA_MULTRET, 0) != LUA_OK) {
    if (!lua_isstring(L, -1)) {
      fprintf(stderr, "serialize_fuzz: unpack raised a non-string error\n");
      abort();
    }
    return 0;
  }
  if (lua_pcall(L, lua_gettop(L) - 2, 0, 0) != LUA_OK) {
    fprintf(stderr, "serialize_fuzz: %s\n", lua_tostring(L, -1));
    abort();
  }
  return 0;
}
