// benchlib: a Lua C module for the Lua service benchmarks (require
// "benchlib" through lua_cpath). It gives the services a monotonic clock
// finer than the node's centiseconds, and the memory accounting's figures.
#include <lua.hpp>
#include <time.h>

#include "orvane_malloc.h"

namespace {

// clock() -> seconds of the monotonic clock, as a float.
int lclock(lua_State *L) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  lua_pushnumber(L, double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9);
  return 1;
}

// used() -> bytes of all live blocks of the process.
int lused(lua_State *L) {
  lua_pushinteger(L, lua_Integer(malloc_used_memory()));
  return 1;
}

}  // namespace

extern "C" int luaopen_benchlib(lua_State *L) {
  const luaL_Reg funcs[] = {
      {"clock", lclock},
      {"used", lused},
      {"services", dump_mem_lua},  // { [handle] = bytes } of every service
      {nullptr, nullptr},
  };
  luaL_newlib(L, funcs);
  return 1;
}
