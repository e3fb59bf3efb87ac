// The configuration file: run through a built-in Lua loader, every key copied
// into the environment store, the integer keys checked, misspelled keys
// warned about, the start-up record filled with defaults.
#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_env.h"
#include "orvane_home.h"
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

static void copy_config_to_env(lua_State *L) {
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

namespace {

// The keys the node and the services it ships read. Integer keys carry
// their range; the whole list is the vocabulary that misspelled keys are
// compared with (services may read any other key, so those only warn).
struct known_key {
  const char *name;
  bool integer;
  long long min, max;
};

constexpr long long NO_MAX = std::numeric_limits<long long>::max();

const known_key KNOWN_KEYS[] = {
    // the node
    {"thread", true, 1, 1024},
    {"harbor", true, 0, 255},
    {"cpath", false, 0, 0},
    {"bootstrap", false, 0, 0},
    {"daemon", false, 0, 0},
    {"logger", false, 0, 0},
    {"logservice", false, 0, 0},
    {"profile", false, 0, 0},
    {"logpath", false, 0, 0},
    {"shutdown_timeout", true, 0, 86400},
    // the Lua service host and the default bootstrap
    {"luaservice", false, 0, 0},
    {"lua_path", false, 0, 0},
    {"lua_cpath", false, 0, 0},
    {"lualoader", false, 0, 0},
    {"lua_memlimit", true, 0, NO_MAX},
    {"start", false, 0, 0},
    {"console", false, 0, 0},
    {"console_timeout", true, 0, NO_MAX},
    {"call_timeout", true, 0, 86400},
    // the harbor service (clusters)
    {"cluster_members", false, 0, 0},
    {"cluster_listen", false, 0, 0},
    {"cluster_secret", false, 0, 0},
    {"cluster_secret_file", false, 0, 0},
    {"cluster_queue", true, 65536, 1LL << 30},
    {"cluster_timeout", true, 1, 3600},
    {"cluster_tls_cert", false, 0, 0},
    {"cluster_tls_key", false, 0, 0},
    {"cluster_tls_ca", false, 0, 0},
};

// Edit distance with transpositions (optimal string alignment), ignoring
// case: "thraed" and "Thread" are both one slip from "thread".
size_t key_distance(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return char(tolower(static_cast<unsigned char>(c))); };
  const size_t n = a.size(), m = b.size();
  std::vector<size_t> d((n + 1) * (m + 1));
  auto at = [&](size_t i, size_t j) -> size_t & { return d[i * (m + 1) + j]; };
  for (size_t i = 0; i <= n; i++) at(i, 0) = i;
  for (size_t j = 0; j <= m; j++) at(0, j) = j;
  for (size_t i = 1; i <= n; i++) {
    for (size_t j = 1; j <= m; j++) {
      size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1]))
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(n, m);
}

// The node's key that `key` is probably a misspelling of, or null. Long
// names allow two slips, middling ones one, short ones (cpath, start) only a
// wrong or swapped letter: any looser, and unrelated keys of services
// ("path", "consul") would be flagged too.
const char *misspelled_key(std::string_view key) {
  for (const known_key &k : KNOWN_KEYS) {
    if (key == k.name) return nullptr;
  }
  for (const known_key &k : KNOWN_KEYS) {
    std::string_view name = k.name;
    size_t allowed = name.size() >= 8 ? 2 : name.size() >= 6 || key.size() == name.size() ? 1 : 0;
    if (key_distance(key, name) <= allowed) return k.name;
  }
  return nullptr;
}

// Warns on standard error about every key of the configuration table (on
// the top of the stack) that looks like a misspelled key of the node.
void warn_misspelled_keys(lua_State *L) {
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING) continue;  // copy_config_to_env refuses it
    const char *key = lua_tostring(L, -1);
    if (const char *meant = misspelled_key(key)) {
      fprintf(stderr, "Warning: config key %s is not one the node reads; did you mean %s?\n", key,
              meant);
    }
  }
}

// A decimal integer and nothing else: the text that Lua writes for an
// integer value, and what strtol-style readers take whole.
bool parse_integer(std::string_view text, long long *out) {
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Stops the start when an integer key holds anything but an integer in
// its range; later readers may then convert it without checking.
void check_integer_keys() {
  for (const known_key &k : KNOWN_KEYS) {
    if (!k.integer) continue;
    const char *value = orvane_getenv(k.name);
    long long v;
    if (value == nullptr || (parse_integer(value, &v) && v >= k.min && v <= k.max)) continue;
    if (k.max == NO_MAX) {
      fprintf(stderr, "Invalid config value for %s: \"%s\" (expected an integer of %lld or more)\n",
              k.name, value, k.min);
    } else {
      fprintf(stderr,
              "Invalid config value for %s: \"%s\" (expected an integer from %lld to %lld)\n",
              k.name, value, k.min, k.max);
    }
    exit(1);
  }
}

// Stops the start when a template of the module path holds no "?": it
// could never name a module.
void check_module_path() {
  const char *path = orvane_getenv("cpath");
  if (path == nullptr) return;
  for (std::string_view rest = path; !rest.empty();) {
    size_t end = rest.find(';');
    std::string_view templ = rest.substr(0, end);
    if (!templ.empty() && templ.find('?') == std::string_view::npos) {
      fprintf(stderr, "Invalid C service path\n");
      exit(1);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// The keys that say where the node's own files are, in the configuration
// table (on the top of the stack): each gets its default, found from the
// executable, when unset, and ";;" in it stands for that default.
void set_search_paths(lua_State *L) {
  orvane_home home = orvane_home_find();
  const std::pair<const char *, std::string> paths[] = {
      {"cpath", home.modules + "/?.so"},        {"luaservice", home.services + "/?.lua"},
      {"lua_path", home.lualib + "/?.lua"},     {"lua_cpath", home.luaclib + "/?.so"},
      {"lualoader", home.lualib + "/loader.lua"},
  };
  for (const auto &[key, fallback] : paths) {
    if (lua_getfield(L, -1, key) == LUA_TNIL) {
      lua_pushstring(L, fallback.c_str());
    } else if (lua_type(L, -1) == LUA_TSTRING) {
      lua_pushstring(L, orvane_home_path(lua_tostring(L, -1), fallback).c_str());
    } else {
      lua_pop(L, 1);
      continue;  // copy_config_to_env reports what it cannot take
    }
    lua_setfield(L, -3, key);
    lua_pop(L, 1);
  }
}

}  // namespace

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
  warn_misspelled_keys(L);
  set_search_paths(L);
  copy_config_to_env(L);
  check_integer_keys();
  check_module_path();

  config->thread = optint("thread", 8);
  config->module_path = orvane_getenv("cpath");
  config->harbor = optint("harbor", 1);
  config->bootstrap = optstring("bootstrap", "orlua bootstrap");
  config->daemon = optstring("daemon", nullptr);
  config->logger = optstring("logger", nullptr);
  config->logservice = optstring("logservice", "logger");
  config->profile = optboolean("profile", 1);

  lua_close(L);
}
