// Finds the node's own files relative to its executable (see orvane_home.h).
#include "orvane_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

// The directory part of `path`; for a bare directory name, its parent.
std::string parent_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path + "/..";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

orvane_home orvane_home_at(const std::string &exe) {
  std::string bin = parent_of(exe);
  std::string above = parent_of(bin);
  std::string prefix = above == "/" ? "" : above;
  if (is_directory(prefix + "/lib/orvane")) {
    return {prefix + "/lib/orvane/cservice", prefix + "/lib/orvane/luaclib",
            prefix + "/share/orvane/lualib", prefix + "/share/orvane/service",
            prefix + "/share/doc/orvane"};
  }
  return {bin + "/cservice", bin + "/luaclib", prefix + "/lualib", prefix + "/service",
          prefix + "/docs"};
}

orvane_home orvane_home_find() {
  // Linux names the running executable with symbolic links resolved; without
  // /proc the node looks around the working directory, as a node started
  // from build/ always could.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return orvane_home_at("./orvane");
  return orvane_home_at(std::string(exe, size_t(n)));
}

std::string orvane_home_path(const std::string &value, const std::string &fallback) {
  size_t at = value.find(";;");
  if (at == std::string::npos) return value;
  std::string before = value.substr(0, at), after = value.substr(at + 2);
  return before + (before.empty() ? "" : ";") + fallback + (after.empty() ? "" : ";") + after;
}
