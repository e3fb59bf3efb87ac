/*
 * Tests how orvane_home_at derives the module, Lua, service and docs directories from an
 * executable path, and how orvane_home_path splices a default into a search path at ";;". The
 * first test builds a scratch tree under /tmp so that the presence of usr/lib/orvane decides
 * between the installed layout and the build-directory layout. The other two tests pass plain
 * paths.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "orvane_home.h"

namespace fs = std::filesystem;

namespace {

// An installed tree is told from a build directory by PREFIX/lib/orvane.
TEST(Home, InstalledTreeAndBuildDirectory) {
  char tmpl[] = "/tmp/orvane-home-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  // Only usr/lib/orvane exists, so the /usr/bin executable reads as installed. checkout/build has
  // no such directory, so its executable reads as a build directory, with lualib, service and docs
  // one level above it.
  fs::create_directories(root / "usr/lib/orvane");
  fs::create_directories(root / "checkout/build");
  std::string r = root.string();

  struct Case {
    std::string exe, modules, luaclib, lualib, services, docs;
  } cases[] = {
      {"/usr/bin/orvane", "/usr/lib/orvane/cservice", "/usr/lib/orvane/luaclib",
       "/usr/share/orvane/lualib", "/usr/share/orvane/service", "/usr/share/doc/orvane"},
      {"/checkout/build/orvane", "/checkout/build/cservice", "/checkout/build/luaclib",
       "/checkout/lualib", "/checkout/service", "/checkout/docs"},
  };
  for (const Case &c : cases) {
    // Each expected path is the scratch root with the case's path appended, so the root must carry
    // through unchanged.
    orvane_home h = orvane_home_at(r + c.exe);
    EXPECT_EQ(r + c.modules, h.modules) << c.exe;
    EXPECT_EQ(r + c.luaclib, h.luaclib) << c.exe;
    EXPECT_EQ(r + c.lualib, h.lualib) << c.exe;
    EXPECT_EQ(r + c.services, h.services) << c.exe;
    EXPECT_EQ(r + c.docs, h.docs) << c.exe;
  }
  // This runs only if no ASSERT stopped the test earlier; failed EXPECTs still reach it.
  fs::remove_all(root);
}

// A relative executable path still reaches above its directory, as a node
// started from build/ with ./orvane did.
TEST(Home, RelativeExecutable) {
  // The executable's directory "." is kept as written, and its parent is expressed by appending
  // ".." rather than by resolving the path.
  orvane_home h = orvane_home_at("./orvane");
  EXPECT_EQ("./cservice", h.modules);
  EXPECT_EQ("./../lualib", h.lualib);
}

TEST(Home, DoubleSemicolonStandsForTheDefault) {
  struct Case {
    const char *value, *expected;
  } cases[] = {
      {"a/?.lua", "a/?.lua"},         {";;", "D"},
      {"a/?.lua;;", "a/?.lua;D"},     {";;a/?.lua", "D;a/?.lua"},
      {"a/?.lua;;b/?.lua", "a/?.lua;D;b/?.lua"},
  };
  // The ";;" is replaced by the default with a single semicolon on each side that has a neighbour.
  // So "a/?.lua;;b/?.lua" becomes "a/?.lua;D;b/?.lua", while a bare ";;" becomes just "D".
  for (const Case &c : cases) EXPECT_EQ(c.expected, orvane_home_path(c.value, "D")) << c.value;
}

}  // namespace
