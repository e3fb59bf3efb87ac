// libFuzzer target for the reader of PostgreSQL's backend messages (the
// bytes a server, or anything posing as one, sends the client). The input's
// first byte sets the size of the pieces it is fed in, so messages split at
// every point are tried; a row description is kept for the data rows that
// follow, as the client does. A Lua error (a protocol error) is an expected
// result; reading outside the fed bytes or a crash is not.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

#include "pgwire.h"

static lua_State *L;

static const char *kDrive = R"(
local reader, result_formats = ...
return function(data)
  local r = reader()
  local step = string.byte(data, 1) + 1
  local cols, fed = nil, 0
  for pos = 2, #data, step do
    local piece = string.sub(data, pos, pos + step - 1)
    r:feed(piece)
    fed = fed + #piece
    while true do
      local tag, a, b = r:next(cols)
      if tag == nil then break end
      assert(#tag == 1, "one-letter type")
      if tag == "T" then
        cols = a
        if #b % 2 == 1 then result_formats(cols) end
      end
    end
    assert(r:buffered() <= fed, "more buffered than fed")
  end
end
)";

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  pgwire_reader_init(L);
  if (luaL_loadstring(L, kDrive) != LUA_OK) abort();
  lua_pushcfunction(L, pgwire_reader);
  lua_pushcfunction(L, pgwire_result_formats);
  lua_call(L, 2, 1);  // leaves the driver at index 1
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    const char *err = lua_tostring(L, -1);
    // Protocol errors are the reader's answer to a broken stream; an
    // assertion of the driver is a fault.
    if (err == nullptr || strstr(err, "postgres protocol error") == nullptr) {
      fprintf(stderr, "unexpected error: %s\n", err ? err : "(not a string)");
      abort();
    }
  }
  lua_gc(L, LUA_GCCOLLECT);
  return 0;
}
