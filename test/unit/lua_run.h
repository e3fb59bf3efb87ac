// Runs a Lua chunk for a test: "" on success, otherwise the error text.
#ifndef ORVANE_TEST_LUA_RUN_H
#define ORVANE_TEST_LUA_RUN_H

#include <lua.hpp>

#include <string>

inline std::string lua_run(lua_State *L, const std::string &code) {
  if (luaL_dostring(L, code.c_str()) != LUA_OK) {
    std::string err = lua_tostring(L, -1);
    lua_pop(L, 1);
    return err;
  }
  return "";
}

#endif
