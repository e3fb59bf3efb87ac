// orvane.fs: the two file-system questions Lua's standard library cannot
// answer, for the static-file handler: where a path really leads (after
// symbolic links) and what it is.
#include <sys/stat.h>

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// realpath(path) -> the absolute path with every symbolic link, "." and
// ".." resolved, or nil and why (the path does not exist, ...).
int lrealpath(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    lua_pushnil(L);
    lua_pushstring(L, strerror(errno));
    return 2;
  }
  lua_pushstring(L, resolved);
  return 1;
}

// stat(path) -> kind ("file", "directory" or "other"), size in bytes and
// modification time (Unix seconds); or nil and why.
int lstat_(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  struct stat st;
  if (stat(path, &st) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, strerror(errno));
    return 2;
  }
  if (S_ISREG(st.st_mode)) lua_pushliteral(L, "file");
  else if (S_ISDIR(st.st_mode)) lua_pushliteral(L, "directory");
  else lua_pushliteral(L, "other");
  lua_pushinteger(L, lua_Integer(st.st_size));
  lua_pushinteger(L, lua_Integer(st.st_mtime));
  return 3;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_orvane_fs(lua_State *L) {
  const luaL_Reg funcs[] = {{"realpath", lrealpath}, {"stat", lstat_}, {nullptr, nullptr}};
  luaL_newlib(L, funcs);
  return 1;
}
