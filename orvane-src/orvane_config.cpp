// The configuration file: run through a built-in Lua loader, every key copied
// into the environment store, the start-up record filled with defaults.
#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane_env.h"
#include "orvane_imp.h"

// Runs the configuration file with only `include` visible, so a
// configuration is data plus includes; "$NAME" is replaced by the process
// environment variable NAME before the file is compiled.
static const char *load_config = R"LUA(
local result = {}
local function getenv(name)
  local value = os.getenv(name)
  if value == nil then error("os.getenv() failed: " .. name, 0) end
  return value
end
local sep = package.config:sub(1, 1)
local sep_pattern = sep:gsub("%p", "%%%0")
local current_path = "." .. sep
local function include(filename)
  local last_path = current_path
  local dir, name = filename:match("^(.*" .. sep_pattern .. ")(.-)$")
  if dir then
    if dir:sub(1, 1) == sep then
      current_path = dir
    else
      current_path = current_path .. dir
    end
  else
    name = filename
  end
  local f, err = io.open(current_path .. name)
  if not f then error(err, 0) end
  local code = f:read("a")
  code = code:gsub("%$([%w_]+)", getenv)
  f:close()
  local chunk, cerr = load(code, "@" .. filename, "t", result)
  if not chunk then error(cerr, 0) end
  chunk()
  current_path = last_path
end
setmetatable(result, { __index = { include = include } })
include(...)
setmetatable(result, nil)
return result
)LUA";

static void _init_env(lua_State *L) {
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING) {
      fprintf(stderr, "Invalid config table\n");
      exit(1);
    }
    const char *key = lua_tostring(L, -2);
    const char *value;
    switch (lua_type(L, -1)) {
      case LUA_TBOOLEAN:
        value = lua_toboolean(L, -1) ? "true" : "false";
        break;
      case LUA_TSTRING:
      case LUA_TNUMBER:
        value = lua_tostring(L, -1);  // converts the value slot only; the key stays
        break;
      default:
        fprintf(stderr, "Invalid config table key = %s\n", key);
        exit(1);
    }
    orvane_setenv(key, value);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

static int optint(const char *key, int opt) {
  const char *str = orvane_getenv(key);
  if (str == nullptr) {
    char tmp[20];
    snprintf(tmp, sizeof(tmp), "%d", opt);
    orvane_setenv(key, tmp);
    return opt;
  }
  return static_cast<int>(strtol(str, nullptr, 10));
}

static int optboolean(const char *key, int opt) {
  const char *str = orvane_getenv(key);
  if (str == nullptr) {
    orvane_setenv(key, opt ? "true" : "false");
    return opt;
  }
  return strcmp(str, "true") == 0;
}

static const char *optstring(const char *key, const char *opt) {
  const char *str = orvane_getenv(key);
  if (str == nullptr) {
    if (opt == nullptr) return nullptr;
    orvane_setenv(key, opt);
    str = orvane_getenv(key);
  }
  return str;
}

void orvane_load_config(const char *path, orvane_config *config) {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadbufferx(L, load_config, strlen(load_config), "=[orvane config]", "t") != LUA_OK) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();  // the loader is part of the program: this cannot be a user error
  }
  lua_pushstring(L, path);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    lua_close(L);
    exit(1);
  }
  _init_env(L);

  config->thread = optint("thread", 8);
  config->module_path = optstring("cpath", "./cservice/?.so");
  config->harbor = optint("harbor", 1);
  config->bootstrap = optstring("bootstrap", "orlua bootstrap");
  config->daemon = optstring("daemon", nullptr);
  config->logger = optstring("logger", nullptr);
  config->logservice = optstring("logservice", "logger");
  config->profile = optboolean("profile", 1);

  lua_close(L);
}
