// Where the node's own files are, found from where its executable is, so
// that neither an installed node nor one in a build directory needs
// configuration for its defaults.
#ifndef ORVANE_HOME_H
#define ORVANE_HOME_H

#include <string>

struct orvane_home {
  std::string modules;   // native service modules (logger.so, orlua.so, ...)
  std::string luaclib;   // Lua C modules (client.so, orvane/json.so, ...)
  std::string lualib;    // the Lua library and the service loader
  std::string services;  // the Lua services shipped with the node
  std::string docs;      // the documentation
};

// The layout around the executable `exe` (an absolute path): an installed
// tree PREFIX/bin/orvane, recognised by PREFIX/lib/orvane, keeps modules in
// PREFIX/lib/orvane and Lua files in PREFIX/share/orvane; otherwise `exe`
// is in a build directory of the checkout, next to the modules it built and
// one level below the checkout's Lua files and documentation.
orvane_home orvane_home_at(const std::string &exe);

// The layout around this process's executable.
orvane_home orvane_home_find();

// A search path `value` (templates separated by ";") of a configuration key
// with its default: ";;" in it stands for the default, as in LUA_PATH.
std::string orvane_home_path(const std::string &value, const std::string &fallback);

#endif
