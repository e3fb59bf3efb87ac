#include "orvane_env.h"

#include <lua.hpp>

#include <mutex>

struct orvane_env {
  // A mutex: the Lua calls under it may allocate.
  std::mutex lock;
  lua_State *L;
};

static orvane_env *ENV = nullptr;

void orvane_env_init(void) {
  ENV = new orvane_env{};
  ENV->L = luaL_newstate();
}

// The Lua calls below cannot raise: the keys and values are strings and the
// state's allocator aborts rather than fail, so no longjmp skips the guard.
const char *orvane_getenv(const char *key) {
  std::lock_guard<std::mutex> g(ENV->lock);
  lua_State *L = ENV->L;
  lua_getglobal(L, key);
  const char *value = lua_tostring(L, -1);
  lua_pop(L, 1);
  return value;
}

int orvane_setenv(const char *key, const char *value) {
  std::lock_guard<std::mutex> g(ENV->lock);
  lua_State *L = ENV->L;
  int type = lua_getglobal(L, key);
  lua_pop(L, 1);
  if (type != LUA_TNIL) return -1;
  lua_pushstring(L, value);
  lua_setglobal(L, key);
  return 0;
}
