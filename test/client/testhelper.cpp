// testhelper: a Lua module for the client module's tests. It reaches what a
// Lua script alone cannot: the C library's random generator, further Lua
// states in the same process, and the action of SIGPIPE.
#include <signal.h>
#include <stdlib.h>

#include <lua.hpp>

#define TESTHELPER_API extern "C" __attribute__((visibility("default")))

static int lsrandom(lua_State *L) {
  srandom((unsigned)luaL_checkinteger(L, 1));
  return 0;
}

static int lrandom(lua_State *L) {
  lua_pushinteger(L, random());
  return 1;
}

// Restores the default action of SIGPIPE (ending the process), which the
// process may have inherited as ignored.
static int lsigpipe_default(lua_State *) {
  signal(SIGPIPE, SIG_DFL);
  return 0;
}

// run(chunk): runs the Lua text chunk in a new state with the standard
// libraries, closes the state, and returns the chunk's first result as a
// string (or raises the chunk's error).
static int lrun(lua_State *L) {
  const char *chunk = luaL_checkstring(L, 1);
  lua_State *other = luaL_newstate();
  if (other == nullptr) return luaL_error(L, "cannot create a Lua state");
  luaL_openlibs(other);
  int rc = luaL_loadstring(other, chunk);
  if (rc == LUA_OK) rc = lua_pcall(other, 0, 1, 0);
  size_t len = 0;
  const char *s = lua_tolstring(other, -1, &len);
  lua_pushlstring(L, s ? s : "", s ? len : 0);
  lua_close(other);
  if (rc != LUA_OK) return lua_error(L);
  return 1;
}

TESTHELPER_API int luaopen_testhelper(lua_State *L) {
  static const luaL_Reg l[] = {
      {"srandom", lsrandom}, {"random", lrandom}, {"run", lrun},
      {"sigpipe_default", lsigpipe_default}, {nullptr, nullptr}};
  luaL_newlib(L, l);
  return 1;
}
