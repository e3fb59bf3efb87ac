// Helpers shared by the tests of the interpreter extensions.
#pragma once

#include <string>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
}

namespace luaext_test {

// A fresh state with the standard libraries.
inline lua_State *newstate() {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  return L;
}

// Calls the function below its 'nargs' arguments, protected; "" on
// success (results left on the stack), else the error message (popped).
inline std::string pcall(lua_State *L, int nargs, int nresults) {
  if (lua_pcall(L, nargs, nresults, 0) == LUA_OK) return "";
  std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
  lua_pop(L, 1);
  return msg;
}

// Runs a chunk with 'nargs' arguments taken from the stack.
inline std::string run(lua_State *L, const char *code, int nargs = 0, int nresults = 0) {
  if (luaL_loadstring(L, code) != LUA_OK) {
    std::string msg = lua_tostring(L, -1);
    lua_pop(L, 1 + nargs);
    return msg;
  }
  lua_insert(L, -1 - nargs);
  return pcall(L, nargs, nresults);
}

// Calls the C function 'f' protected with the light userdata 'ud' as
// its argument.
inline std::string callc(lua_State *L, lua_CFunction f, void *ud = nullptr) {
  lua_pushcfunction(L, f);
  lua_pushlightuserdata(L, ud);
  return pcall(L, 1, 0);
}

}  // namespace luaext_test
