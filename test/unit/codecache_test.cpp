// The process-wide cache of compiled Lua files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lua_ext_util.h"

extern "C" {
#include "lcodecache.h"
#include "lobject.h"
}

using luaext_test::newstate;
using luaext_test::pcall;
using luaext_test::run;

namespace {

// Each test gets a fresh temporary folder. write() records every path it writes so TearDown can
// unlink them and then remove the folder. A file written twice is recorded twice, and its second
// unlink just fails without effect; only rmdir needs the folder empty.
class CodeCache : public ::testing::Test {
 protected:
  // The cache is initialized before the test creates any state.
  void SetUp() override {
    luaL_initcodecache();
    // mkdtemp fills in the six X characters in place, so the template must be a writable array. If
    // it fails, the ASSERT ends the test before dir_ is set.
    char tmpl[] = "/tmp/codecache_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  // Writes 'text' as file 'name' of the test folder; returns its path.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    // Truncating replaces the whole old text. The temporary stream is closed at the end of this
    // statement, so the new contents are on disk before any load that follows.
    std::ofstream(path, std::ios::trunc) << text;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// A state with the standard libraries and the cache library as 'cache'.
lua_State *newcachestate(const char *mode = nullptr) {
  lua_State *L = newstate();
  // The library becomes the global 'cache'. The module copy that luaL_requiref leaves on the stack
  // is popped, so callers start from an empty stack.
  luaL_requiref(L, "cache", luaopen_cache, 1);
  lua_pop(L, 1);
  // A mode name is passed as the chunk's '...' to cache.mode. A failure there is only an EXPECT,
  // so the state is still returned.
  if (mode != nullptr) {
    lua_pushstring(L, mode);
    EXPECT_EQ("", run(L, "cache.mode(...)", 1));
  }
  return L;
}

// Loads 'path' by name and calls it; its results joined by spaces, or
// "error <status>: <message>".
std::string loadandcall(lua_State *L, const std::string &path) {
  // The stack height on entry. Every return path sets the stack back to it, so repeated calls
  // leave the state as they found it.
  int top = lua_gettop(L);
  int status = luaL_loadfile(L, path.c_str());
  if (status != LUA_OK) {
    // The numeric status goes into the text so tests can tell a syntax error from a file that
    // cannot be opened.
    std::string msg = "error " + std::to_string(status) + ": " + lua_tostring(L, -1);
    lua_settop(L, top);
    return msg;
  }
  std::string err = pcall(L, 0, LUA_MULTRET);
  if (!err.empty()) return "error: " + err;
  std::string out;
  // n is fixed before the loop. luaL_tolstring pushes a converted copy at n + 1, which is copied
  // into a std::string before the pop, so indices top + 1 .. n keep pointing at the results.
  for (int i = top + 1, n = lua_gettop(L); i <= n; i++) {
    out += (out.empty() ? "" : " ") + std::string(luaL_tolstring(L, i, nullptr));
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return out;
}

}  // namespace

TEST_F(CodeCache, ModeOnReadsAFileOncePerProcess) {
  // Two states share one cache entry but not their globals. The chunk counts 'hits' in each
  // state's own global table, so A sees 1 then 2 and B sees 1. The trailing '...' adds nothing, as
  // loadandcall passes no arguments.
  std::string path = write("mod.lua", "hits = (hits or 0) + 1; return 'v1', hits, ...");
  lua_State *A = newcachestate();
  lua_State *B = newcachestate();
  EXPECT_EQ("v1 1", loadandcall(A, path));
  write("mod.lua", "return 'v2'");  // not read again: every state gets v1
  EXPECT_EQ("v1 2", loadandcall(A, path));
  EXPECT_EQ("v1 1", loadandcall(B, path));  // B's own globals

  // Distinct closures over one prototype, by every path that loads by name.
  luaL_loadfile(A, path.c_str());
  // Each luaL_loadfile leaves a new closure on its state's stack. The closures differ, but both
  // point at the same prototype p.
  luaL_loadfile(B, path.c_str());
  EXPECT_NE(lua_topointer(A, -1), lua_topointer(B, -1));
  EXPECT_EQ(static_cast<const LClosure *>(lua_topointer(A, -1))->p,
            static_cast<const LClosure *>(lua_topointer(B, -1))->p);
  lua_pushstring(B, dir_.c_str());
  // With package.path set to the folder, dofile, loadfile and require all load mod.lua by name.
  // Each returns v1 even though the file now says v2.
  ASSERT_EQ("", run(B,
      "local dir = ...\n"
      "package.path = dir .. '/?.lua'\n"
      "local a = dofile(dir .. '/mod.lua')\n"
      "local b = loadfile(dir .. '/mod.lua')()\n"
      "local c = require 'mod'\n"
      "return a .. b .. c", 1, 1));
  EXPECT_STREQ("v1v1v1", lua_tostring(B, -1));
  lua_close(A);
  lua_close(B);
}

TEST_F(CodeCache, ModeOffReadsEveryTime) {
  // The ON state loads first, so v1 is in the cache. The OFF state then reads the file on every
  // load. The final ON load still gets v1, so OFF loads neither use nor replace the entry.
  std::string path = write("f.lua", "return 'v1'");
  lua_State *on = newcachestate();
  lua_State *off = newcachestate("OFF");
  EXPECT_EQ("v1", loadandcall(on, path));
  write("f.lua", "return 'v2'");
  EXPECT_EQ("v2", loadandcall(off, path));
  write("f.lua", "return 'v3'");
  EXPECT_EQ("v3", loadandcall(off, path));
  EXPECT_EQ("v1", loadandcall(on, path));  // the cache is untouched
  lua_close(on);
  lua_close(off);
}

TEST_F(CodeCache, ModeExistUsesButNeverFillsTheCache) {
  // EXIST clones an entry that is already there, but reads, without storing, a file that has none.
  // Once the ON state caches p2, the EXIST state gets p2 even after the file says p3.
  std::string cached = write("cached.lua", "return 'c1'");
  std::string plain = write("plain.lua", "return 'p1'");
  lua_State *on = newcachestate();
  lua_State *exist = newcachestate("EXIST");
  EXPECT_EQ("c1", loadandcall(on, cached));
  write("cached.lua", "return 'c2'");
  EXPECT_EQ("c1", loadandcall(exist, cached));  // cloned from the cache
  EXPECT_EQ("p1", loadandcall(exist, plain));  // read, not stored
  write("plain.lua", "return 'p2'");
  EXPECT_EQ("p2", loadandcall(exist, plain));
  EXPECT_EQ("p2", loadandcall(on, plain));  // still absent: compiled now
  write("plain.lua", "return 'p3'");
  EXPECT_EQ("p2", loadandcall(exist, plain));  // and now cached
  lua_close(on);
  lua_close(exist);
}

TEST_F(CodeCache, FailedLoadsAreNotCached) {
  // A file that fails to compile or to open leaves no entry. After the file is fixed or created,
  // the same state reads its new contents.
  std::string path = write("bad.lua", "return 'unfinished");
  lua_State *L = newcachestate();
  std::string err = loadandcall(L, path);
  // find returning 0 means the message starts with this prefix, and more parser text may follow. 3
  // is LUA_ERRSYNTAX.
  EXPECT_EQ(0u, err.find("error 3: " + path + ":1: unfinished string")) << err;
  write("bad.lua", "return 'fixed'");
  EXPECT_EQ("fixed", loadandcall(L, path));

  std::string missing = dir_ + "/missing.lua";
  EXPECT_EQ("error 6: cannot open " + missing + ": No such file or directory", loadandcall(L, missing));
  write("missing.lua", "return 'found'");
  EXPECT_EQ("found", loadandcall(L, missing));
  lua_close(L);
}

TEST_F(CodeCache, ClearMakesTheNextLoadReadTheNewContents) {
  // The clear is issued from B, yet A's next load also reads 'new', so the cache belongs to the
  // process. The closure A kept in 'before' was cloned earlier and still returns 'old'.
  std::string path = write("f.lua", "return 'old'");
  lua_State *A = newcachestate();
  lua_State *B = newcachestate();
  ASSERT_EQ(LUA_OK, luaL_loadfile(A, path.c_str()));
  lua_setglobal(A, "before");  // a clone made before the clear
  write("f.lua", "return 'new'");
  EXPECT_EQ("old", loadandcall(B, path));
  ASSERT_EQ("", run(B, "cache.clear()"));
  EXPECT_EQ("new", loadandcall(B, path));
  EXPECT_EQ("new", loadandcall(A, path));
  ASSERT_EQ("", run(A, "return before()", 0, 1));
  EXPECT_STREQ("old", lua_tostring(A, -1));
  lua_close(A);
  lua_close(B);
}

// The cases run in order on one state, so each mode set carries into the next case. cache.mode()
// and cache.mode(nil) read the current name. cache.loadfile is the global loadfile itself. The
// select counts show that setting a mode and clearing return no values.
TEST_F(CodeCache, ModeNamesAndInvalidOption) {
  lua_State *L = newcachestate();
  struct Case {
    const char *code;
    const char *result;
  };
  const Case cases[] = {
      {"return cache.mode()", "ON"},
      {"cache.mode('EXIST'); return cache.mode()", "EXIST"},
      {"cache.mode('OFF'); return cache.mode(nil)", "OFF"},
      {"cache.mode('ON'); return cache.mode()", "ON"},
      {"return tostring(cache.loadfile == loadfile)", "true"},
      {"return select('#', cache.mode('OFF')) + select('#', cache.clear())", "0"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ("", run(L, c.code, 0, 1)) << c.code;
    EXPECT_STREQ(c.result, lua_tostring(L, -1)) << c.code;
    lua_pop(L, 1);
  }
  // Mode names are matched case-sensitively: 'on' is rejected as an invalid option of argument 1.
  std::string err = run(L, "cache.mode('on')");
  EXPECT_NE(std::string::npos, err.find("bad argument #1 to 'mode' (invalid option 'on')")) << err;
  lua_close(L);
}

TEST_F(CodeCache, ANameWithALeadingDotSlashIsAnotherName) {
  // Entries are keyed by the name as written. 'dir/./f.lua' misses the entry for 'dir/f.lua' and
  // is read as v2, while the plain path still returns v1.
  std::string path = write("f.lua", "return 'v1'");
  std::string dotted = dir_ + "/./f.lua";
  lua_State *L = newcachestate();
  EXPECT_EQ("v1", loadandcall(L, path));
  write("f.lua", "return 'v2'");
  EXPECT_EQ("v2", loadandcall(L, dotted));
  EXPECT_EQ("v1", loadandcall(L, path));
  lua_close(L);
}

TEST_F(CodeCache, StandardInputIsLoadedPlainly) {
  std::string path = write("stdin.lua", "return 'from stdin', ...");
  // freopen points standard input at the file, and luaL_loadfile with a null name reads standard
  // input. The chunk's '...' receives the pushed "arg", so pcall gets two results. Nothing is
  // stored under the file's path, so the later load by name reads the rewritten text.
  ASSERT_NE(nullptr, freopen(path.c_str(), "r", stdin));
  lua_State *L = newcachestate();  // mode "ON": there is no name to cache by
  ASSERT_EQ(LUA_OK, luaL_loadfile(L, nullptr));
  lua_pushstring(L, "arg");
  ASSERT_EQ("", pcall(L, 1, 2));
  EXPECT_STREQ("from stdin", lua_tostring(L, -2));
  EXPECT_STREQ("arg", lua_tostring(L, -1));
  lua_settop(L, 0);
  write("stdin.lua", "return 'by name'");
  EXPECT_EQ("by name", loadandcall(L, path));
  lua_close(L);
}

TEST_F(CodeCache, ManyThreadsCloneTheSameFiles) {
  // The first expected number is traced from this body. The pairs loop adds every v whose key is
  // 'k' .. v, which is all 200 entries: 1 + ... + 200 = 20100. t.k7 adds 7, and ('k'):rep(1) ..
  // '9' names k9, adding 9, for 20116.
  const char *body =
      "local t = {}\n"
      "for i = 1, 200 do t['k' .. i] = i end\n"
      "local s = 0\n"
      "for k, v in pairs(t) do if k == 'k' .. v then s = s + v end end\n"
      "counter = (counter or 0) + 1\n"
      "return s + t.k7 + (t[('k'):rep(1) .. '9'] or 0), counter\n";
  std::vector<std::string> paths = {write("a.lua", body), write("b.lua", body), write("c.lua", body)};
  lua_close(newstate());  // the first state fixes the hash seed, as the node does
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and yields until all kThreads have started, so the loads
      // overlap as much as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; r++) {
        lua_State *L = newcachestate();
        // Thread 0 clears the cache in rounds 5, 15, 25 and 35 while the other threads are
        // cloning.
        if (t == 0 && r % 10 == 5 && !run(L, "cache.clear()").empty()) failures++;
        for (int k = 0; k < 3; k++) {
          // The three files all bump the same global 'counter' in this state, so the load with
          // index k returns k + 1.
          std::string want = "20116 " + std::to_string(k + 1);
          // (t + r + k) % 3 spreads threads and rounds over all three files, so each file is
          // cloned from several threads at once.
          if (loadandcall(L, paths[(t + r + k) % paths.size()]) != want) failures++;
        }
        // A full collection runs over this state's clones before the state is closed.
        lua_gc(L, LUA_GCCOLLECT);
        lua_close(L);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}
