// Interpreter extensions: loading a file through the code cache against
// reading and compiling it, and comparing equal short strings of two
// states the first time (bytes) and afterwards (ids).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern "C" {
#include "lauxlib.h"
#include "lcodecache.h"
#include "lstring.h"
#include "lua.h"
#include "lualib.h"
}

namespace {

// A 2,000-line Lua file of ordinary code (functions, tables, strings).
std::string makefile() {
  static std::string path;
  if (!path.empty()) return path;
  char tmpl[] = "/tmp/bench_luaext.XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  path = tmpl;
  std::ofstream out(path);
  out << "local M = {}\n";
  for (int i = 0; i < 333; i++) {
    out << "function M.f" << i << "(a, b)\n"
        << "  local t = {name = 'f" << i << "', value = a + " << i << "}\n"
        << "  if b then t.extra = tostring(b) .. '_" << i << "' end\n"
        << "  for k = 1, 3 do t[k] = k * a end\n"
        << "  return t\n"
        << "end\n";
  }
  out << "return M\n";
  return path;
}

lua_State *newstate(const char *mode) {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "cache", luaopen_cache, 1);
  lua_getfield(L, -1, "mode");
  lua_pushstring(L, mode);
  lua_call(L, 1, 0);
  lua_pop(L, 1);
  return L;
}

void loadbyname(benchmark::State &state, const char *mode) {
  std::string path = makefile();
  lua_State *L = newstate(mode);
  if (luaL_loadfile(L, path.c_str()) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  lua_pop(L, 1);
  for (auto _ : state) {
    luaL_loadfile(L, path.c_str());
    lua_pop(L, 1);
  }
  lua_close(L);
}

void BM_LoadFileCacheOn(benchmark::State &state) { loadbyname(state, "ON"); }
void BM_LoadFileCacheOff(benchmark::State &state) { loadbyname(state, "OFF"); }
BENCHMARK(BM_LoadFileCacheOn);
BENCHMARK(BM_LoadFileCacheOff);

// A's shared string and B's own string with the same 32 bytes, both on
// B's stack (A's reaches B as a value of a shared table).
struct TwoStates {
  lua_State *A, *B;
  TString *own;
  TwoStates(const char *text) {
    A = luaL_newstate();
    lua_createtable(A, 1, 0);
    lua_pushstring(A, text);
    lua_sharestring(A, -1);
    lua_rawseti(A, -2, 1);
    Table *t = static_cast<Table *>(const_cast<void *>(lua_topointer(A, -1)));
    makeshared(t);
    B = luaL_newstate();
    lua_clonetable(B, t);
    lua_rawgeti(B, -1, 1);
    lua_pushstring(B, "a_fairly_long_key_name_of_32_ch");
    own = static_cast<TString *>(const_cast<void *>(lua_topointer(B, -1)));
  }
  ~TwoStates() {
    lua_close(B);
    lua_close(A);
  }
};

void BM_EqualStringsFirstTime(benchmark::State &state) {
  TwoStates s("a_fairly_long_key_name_of_32_ch");
  for (auto _ : state) {
    setstrid(s.own, 0);  // forget the id learnt by the last comparison
    benchmark::DoNotOptimize(lua_rawequal(s.B, -1, -2));
  }
}

void BM_EqualStringsAfterwards(benchmark::State &state) {
  TwoStates s("a_fairly_long_key_name_of_32_ch");
  lua_rawequal(s.B, -1, -2);
  for (auto _ : state) {
    setstrid(s.own, getstrid(s.own));  // the same store as above, for fairness
    benchmark::DoNotOptimize(lua_rawequal(s.B, -1, -2));
  }
}

void BM_UnequalStringsSameLength(benchmark::State &state) {
  TwoStates s("a_fairly_long_key_name_of_32_cX");
  for (auto _ : state) benchmark::DoNotOptimize(lua_rawequal(s.B, -1, -2));
}

void BM_SameStringOneState(benchmark::State &state) {
  TwoStates s("a_fairly_long_key_name_of_32_ch");
  lua_pushvalue(s.B, -1);
  for (auto _ : state) benchmark::DoNotOptimize(lua_rawequal(s.B, -1, -2));
}

BENCHMARK(BM_EqualStringsFirstTime);
BENCHMARK(BM_EqualStringsAfterwards);
BENCHMARK(BM_UnequalStringsSameLength);
BENCHMARK(BM_SameStringOneState);

}  // namespace

BENCHMARK_MAIN();
