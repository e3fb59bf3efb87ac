// Sharing of prototypes, strings and tables between Lua states.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lua_ext_util.h"

extern "C" {
#include "lfunc.h"
#include "lgc.h"
#include "lobject.h"
#include "lstate.h"
#include "lstring.h"
}

using luaext_test::callc;
using luaext_test::newstate;
using luaext_test::pcall;
using luaext_test::run;

namespace {

// The largest id, which StringIdsCountDownFromAllOnes expects the first string it shares to get.
// Each later share hands out the next smaller id, and id 0 marks a string that was never shared.
constexpr lu_strid kFirstId = 0xFFFFFFFFFFFFFFFFull;

// The pointer that lua_topointer gives for a string value is read as its TString, so that the
// sharing flag, id and extra byte can be inspected. The caller must make sure the value at idx is
// a string.
const TString *strat(lua_State *L, int idx) {
  return static_cast<const TString *>(lua_topointer(L, idx));
}

// Short strings are interned, so pushing s yields the very object L already holds, if it has one.
// The id read here is therefore what L's own copy carries now: 0 until it is shared or has met an
// equal shared string.
lu_strid idof(lua_State *L, const char *s) {  // id of L's own string s
  lua_pushstring(L, s);
  lu_strid id = getstrid(strat(L, -1));
  lua_pop(L, 1);
  return id;
}

// Shares the table at the top of L with everything it holds; returns its
// address.
const void *sharetable(lua_State *L) {
  // The table stays at the top, so its address is read after sharing. Only the table's contents
  // and metatable are shared, not the stack slot.
  lua_sharetable(L, -1);
  return lua_topointer(L, -1);
}

// Runs 'code' in L (which must return one table), shares the result,
// keeps it as global 'keep' so that L holds it, and returns its address.
const void *newsharedtable(lua_State *L, const char *code) {
  // The chunk is run with one result requested. EXPECT rather than ASSERT lets the test go on even
  // if the chunk failed.
  EXPECT_EQ("", run(L, code, 0, 1));
  const void *tp = sharetable(L);
  // This pops the table. The returned address stays usable for cloning into other states for as
  // long as L lives.
  lua_setglobal(L, "keep");
  return tp;
}

// Walks a prototype and, recursively, every nested one. It checks that the prototype, its source
// name, each string constant, and each upvalue and local-variable name are shared. Non-string
// constants, such as 42 and 1.5 in the test below, are skipped. Every shared string constant must
// also have a nonzero id.
void expectprototree(const Proto *f) {
  EXPECT_TRUE(isshared(f));
  EXPECT_TRUE(isshared(f->source));
  for (int i = 0; i < f->sizek; i++) {
    if (!ttisstring(&f->k[i])) continue;
    const TString *s = tsvalue(&f->k[i]);
    EXPECT_TRUE(isshared(s)) << getstr(s);
    EXPECT_NE(0u, getstrid(s)) << getstr(s);
    if (s->tt == LUA_VLNGSTR) {
      EXPECT_EQ(1, s->extra);  // hashed before publication
    }
  }
  for (int i = 0; i < f->sizeupvalues; i++) EXPECT_TRUE(isshared(f->upvalues[i].name));
  for (int i = 0; i < f->sizelocvars; i++) EXPECT_TRUE(isshared(f->locvars[i].varname));
  for (int i = 0; i < f->sizep; i++) expectprototree(f->p[i]);
}

}  // namespace

TEST(LuaShare, SharingAFunctionMarksItsWholePrototypeTree) {
  lua_State *A = newstate();
  // The chunk nests two levels deep, main chunk then outer then the returned function. It holds
  // short and long string constants, numbers, an upvalue and locals, so each branch of
  // expectprototree is exercised.
  ASSERT_EQ(LUA_OK, luaL_loadstring(A,
      "local up = 'upvalue text'\n"
      "function outer(p1)\n"
      "  local l1 = 'constant one'\n"
      "  return function(p2)\n"
      "    local l2 = up .. l1 .. p2 .. 'a long constant that is longer than forty bytes, surely'\n"
      "    return l2, 42, 1.5\n"
      "  end\n"
      "end\n"));
  lua_sharefunction(A, -1);
  const LClosure *cl = static_cast<const LClosure *>(lua_topointer(A, -1));
  EXPECT_FALSE(isshared(cl));  // the closure itself stays the state's own
  // The main chunk's prototype holds only outer, and outer holds only the anonymous function. This
  // ensures the recursion really reaches the innermost level.
  ASSERT_EQ(1, cl->p->sizep);
  ASSERT_EQ(1, cl->p->p[0]->sizep);
  expectprototree(cl->p);
  lua_close(A);
}

TEST(LuaShare, OnlyLuaFunctionsAndStringsCanBeShared) {
  struct Case {
    const char *name;
    lua_CFunction f;
    const char *error;
  };
  // Each case raises its error from inside a C function run by callc, so the message comes back as
  // a string. It is compared whole, so any added prefix would fail the case.
  const Case cases[] = {
      {"light C function", [](lua_State *L) { lua_pushcfunction(L, [](lua_State *) { return 0; }); lua_sharefunction(L, -1); return 0; }, "Only Lua function can share"},
      {"C closure", [](lua_State *L) { lua_pushinteger(L, 1); lua_pushcclosure(L, [](lua_State *) { return 0; }, 1); lua_sharefunction(L, -1); return 0; }, "Only Lua function can share"},
      {"number as function", [](lua_State *L) { lua_pushinteger(L, 42); lua_sharefunction(L, -1); return 0; }, "Only Lua function can share"},
      {"number 42", [](lua_State *L) { lua_pushinteger(L, 42); lua_sharestring(L, -1); return 0; }, "need a string to share"},
      {"table", [](lua_State *L) { lua_newtable(L); lua_sharestring(L, -1); return 0; }, "need a string to share"},
      {"unshared table", [](lua_State *L) { lua_newtable(L); lua_clonetable(L, lua_topointer(L, -1)); return 0; }, "Not a shared table"},
      {"table holding a Lua function", [](lua_State *L) { luaL_dostring(L, "return {f = function() end}"); lua_sharetable(L, -1); return 0; }, "can't share a table holding a function"},
      {"table holding a coroutine", [](lua_State *L) { lua_newtable(L); lua_newthread(L); lua_rawseti(L, -2, 1); lua_sharetable(L, -1); return 0; }, "can't share a table holding a thread"},
  };
  lua_State *L = newstate();
  // The same state serves every case, because each failed call leaves nothing behind on the stack.
  for (const Case &c : cases) EXPECT_EQ(c.error, callc(L, c.f)) << c.name;
  lua_close(L);
}

TEST(LuaShare, StringIdsCountDownFromAllOnes) {
  lua_State *A = newstate();
  // A string that was never shared has id 0.
  EXPECT_EQ(0u, idof(A, "fresh"));
  lua_pushstring(A, "first");
  lua_sharestring(A, -1);
  EXPECT_TRUE(isshared(strat(A, -1)));
  EXPECT_EQ(kFirstId, getstrid(strat(A, -1)));
  lua_pushstring(A, "second");
  lua_sharestring(A, -1);
  EXPECT_EQ(kFirstId - 1, getstrid(strat(A, -1)));
  lua_sharestring(A, -2);  // sharing again gives the later, smaller id
  EXPECT_EQ(kFirstId - 2, getstrid(strat(A, -2)));
  // At 100 bytes this is past the short-string length, so it is a long string that is not
  // interned. It has no id until shared.
  std::string longtext(100, 'x');
  lua_pushstring(A, longtext.c_str());
  EXPECT_EQ(0u, getstrid(strat(A, -1)));
  lua_sharestring(A, -1);
  EXPECT_EQ(kFirstId - 3, getstrid(strat(A, -1)));
  // Sharing a long string also computes its hash, which is recorded in extra as in
  // expectprototree.
  EXPECT_EQ(1, strat(A, -1)->extra);
  lua_close(A);
}

TEST(LuaShare, SharingATableSharesWhatItHolds) {
  lua_State *A = newstate();
  // The table mixes a long-string key, a nested table, a number and print. print is a C function,
  // which sharing accepts, whereas a Lua function would be refused.
  ASSERT_EQ("", run(A,
      "local long = string.rep('long value ', 10)\n"
      "return setmetatable({key = 'value', [long] = {inner = long, 'item'}, n = 1, f = print},\n"
      "                    {__index = {meta = 'meta value'}})", 0, 1));
  lua_sharetable(A, -1);
  std::vector<const GCObject *> objects;
  lua_pushnil(A);
  // lua_next needs the key left on the stack. Each pass checks key and value, then pops only the
  // value.
  while (lua_next(A, -2) != 0) {
    for (int i : {-2, -1}) {
      if (lua_type(A, i) == LUA_TSTRING) {
        EXPECT_TRUE(isshared(strat(A, i))) << lua_tostring(A, i);
        EXPECT_NE(0u, getstrid(strat(A, i))) << lua_tostring(A, i);
      }
      if (lua_type(A, i) == LUA_TTABLE) objects.push_back(static_cast<const GCObject *>(lua_topointer(A, i)));
    }
    lua_pop(A, 1);
  }
  // After the loop only the shared table is at the top again.
  objects.push_back(static_cast<const GCObject *>(lua_topointer(A, -1)));
  ASSERT_TRUE(lua_getmetatable(A, -1));
  objects.push_back(static_cast<const GCObject *>(lua_topointer(A, -1)));
  lua_getfield(A, -1, "__index");
  objects.push_back(static_cast<const GCObject *>(lua_topointer(A, -1)));
  lua_getfield(A, -1, "meta");
  EXPECT_TRUE(isshared(strat(A, -1)));
  // Among the entries, only the value under the long key is a table. That value plus the three
  // pushed afterwards makes four.
  ASSERT_EQ(4u, objects.size());  // the table, the inner one, the metatable and its __index
  for (const GCObject *o : objects) EXPECT_TRUE(isshared(o));
  lua_close(A);
}

TEST(LuaShare, ClonesGetTheirOwnGlobalsAndFreshUpvalues) {
  lua_State *A = newstate();
  // The chunk reads and writes a global, so each clone shows whose global table it was given.
  ASSERT_EQ(LUA_OK, luaL_loadstring(A, "counter = (counter or 0) + 1; return counter"));
  lua_sharefunction(A, -1);
  const void *chunk = lua_topointer(A, -1);
  // The returned closure has upvalues a and b, which hold 10 and 20 in A. A clone must not see
  // them.
  ASSERT_EQ("", run(A, "local a, b = 10, 20; return function() return a, b end", 0, 1));
  lua_sharefunction(A, -1);
  const void *inner = lua_topointer(A, -1);

  lua_State *B = newstate();
  lua_State *C = newstate();
  for (lua_State *S : {B, C}) {
    lua_clonefunction(S, chunk);
    EXPECT_NE(chunk, lua_topointer(S, -1));
    // Cloning builds a new closure in S but reuses the one shared prototype.
    EXPECT_EQ(static_cast<const LClosure *>(chunk)->p, static_cast<const LClosure *>(lua_topointer(S, -1))->p);
    lua_setglobal(S, "f");
  }
  // Two calls in B count 1 then 2 in B's globals. C's own global table starts again at 1.
  for (int i = 1; i <= 2; i++) {
    ASSERT_EQ("", run(B, "return f()", 0, 1));
    EXPECT_EQ(i, lua_tointeger(B, -1));
    lua_pop(B, 1);
  }
  ASSERT_EQ("", run(C, "return f()", 0, 1));
  EXPECT_EQ(1, lua_tointeger(C, -1));
  EXPECT_EQ(LUA_TNIL, lua_getglobal(A, "counter"));  // never ran in A

  // The first upvalue becomes the global table, the others nil.
  lua_clonefunction(B, inner);
  ASSERT_EQ("", pcall(B, 0, 2));
  lua_pushglobaltable(B);
  // After the two results and the pushed global table, the first upvalue a sits at -3 and b at -2.
  EXPECT_TRUE(lua_rawequal(B, -3, -1));
  EXPECT_TRUE(lua_isnil(B, -2));
  lua_close(B);
  lua_close(C);
  lua_close(A);
}

TEST(LuaShare, SharedKeysAreFoundWithAnotherStatesStrings) {
  lua_State *A = newstate();
  // Only the table and the keys "alpha" and "beta" are shared.
  ASSERT_EQ("", run(A, "keep = {alpha = 1, beta = 2, gamma = 3}; return keep", 0, 1));
  const void *tp = lua_topointer(A, -1);
  // Only the table object is marked shared. Its keys are left alone, so just the two strings
  // shared next get ids, and gamma keeps id 0.
  makeshared(static_cast<Table *>(const_cast<void *>(tp)));
  for (const char *key : {"alpha", "beta"}) {
    lua_pushstring(A, key);
    lua_sharestring(A, -1);
    lua_pop(A, 1);
  }
  lu_strid alpha = idof(A, "alpha");
  ASSERT_NE(0u, alpha);
  ASSERT_EQ(0u, idof(A, "gamma"));

  lua_State *B = newstate();
  lua_pushstring(B, "alpha");  // B's own string, before any comparison
  EXPECT_EQ(0u, getstrid(strat(B, -1)));
  lua_pop(B, 1);
  // A cloned shared table is the same object as in A. Lookups in B then use B's strings, which
  // match A's keys by id.
  lua_clonetable(B, tp);
  EXPECT_EQ(tp, lua_topointer(B, -1));  // the same table, no copy
  EXPECT_EQ(LUA_TNUMBER, lua_getfield(B, -1, "alpha"));
  EXPECT_EQ(1, lua_tointeger(B, -1));
  lua_pop(B, 1);
  EXPECT_EQ(alpha, idof(B, "alpha"));  // the id travelled to B's string
  EXPECT_EQ(LUA_TNIL, lua_getfield(B, -1, "gamma"));  // id 0 never matches
  lua_pop(B, 1);
  EXPECT_EQ(0u, idof(B, "gamma"));

  // k is built at run time but interns to B's "beta". The chunk checks indexing, rawget, next from
  // a shared key and pairs, which must yield "beta" exactly once. The expected results are 2, 2,
  // true and 1.
  ASSERT_EQ("", run(B,
      "local t = ...\n"
      "local k = ('be'):rep(1) .. 'ta'\n"
      "local n = 0\n"
      "for key in pairs(t) do if key == 'beta' then n = n + 1 end end\n"
      "return t[k], rawget(t, 'beta'), (pcall(next, t, 'alpha')), n",
      1, 4));
  EXPECT_EQ(2, lua_tointeger(B, -4));
  EXPECT_EQ(2, lua_tointeger(B, -3));
  EXPECT_TRUE(lua_toboolean(B, -2));
  EXPECT_EQ(1, lua_tointeger(B, -1));
  lua_close(B);
  lua_close(A);
}

TEST(LuaShare, EqualStringsOfDifferentStatesCompareEqual) {
  lua_State *A = newstate();
  lua_State *C = newstate();
  // v holds A's "world2". Sharing the table below shares that string too.
  ASSERT_EQ("", run(A, "v = 'world2'"));  // an unshared string of A
  const void *ta = newsharedtable(A, "return {s = 'hello', u = 'world', v = v}");
  const void *tc = newsharedtable(C, "return {s = 'hello'}");
  lua_pushstring(A, "world2");
  reinterpret_cast<TString *>(const_cast<void *>(lua_topointer(A, -1)))->id = 0;
  lua_pop(A, 1);
  lu_strid ida = idof(A, "hello"), idc = idof(C, "hello");
  ASSERT_GT(ida, idc);  // A shared first

  lua_State *B = newstate();
  lua_clonetable(B, ta);
  lua_clonetable(B, tc);
  lua_getfield(B, -2, "s");  // A's "hello"
  lua_getfield(B, -2, "s");  // C's "hello"
  // Equal text across states compares equal. The comparison also copies the larger id onto the
  // other string.
  EXPECT_TRUE(lua_rawequal(B, -1, -2));
  EXPECT_EQ(ida, getstrid(strat(B, -1)));  // both now carry the larger id
  EXPECT_EQ(ida, getstrid(strat(B, -2)));
  lua_pushstring(B, "hello");  // B's own, unshared
  // B's own "hello" has id 0 but still compares equal to the shared one.
  EXPECT_TRUE(lua_compare(B, -1, -2, LUA_OPEQ));
  lua_pushstring(B, "hellO");
  EXPECT_FALSE(lua_rawequal(B, -1, -2));
  // This leaves only the two cloned tables, which the chunk receives as a and c.
  lua_settop(B, 2);
  ASSERT_EQ("", run(B, "local a, c = ...; return a.s == c.s, a.s == 'hel' .. 'lo', a.v == 'world2', a.u == 'world'", 2, 4));
  EXPECT_TRUE(lua_toboolean(B, -4));
  EXPECT_TRUE(lua_toboolean(B, -3));
  EXPECT_FALSE(lua_toboolean(B, -2));  // two strings of id 0 never match
  EXPECT_TRUE(lua_toboolean(B, -1));
  lua_close(B);
  lua_close(C);
  lua_close(A);
}

TEST(LuaShare, ErrorValueEqualToTheMemoryMessageIsAMemoryError) {
  lua_State *A = newstate();
  const void *tp = newsharedtable(A, "return {m = 'not enough memory'}");
  lua_State *B = newstate();
  // The light userdata at index 1 is the shared table's address. The error value raised is A's
  // string, not one B created.
  lua_pushcfunction(B, [](lua_State *L) {
    lua_clonetable(L, lua_touserdata(L, 1));
    lua_getfield(L, -1, "m");  // A's string, equal to B's message
    return lua_error(L);
  });
  lua_pushlightuserdata(B, const_cast<void *>(tp));
  // The pcall status is LUA_ERRMEM, because the raised value equals the memory error message even
  // though it belongs to another state.
  EXPECT_EQ(LUA_ERRMEM, lua_pcall(B, 1, 0, 0));
  lua_close(B);
  lua_close(A);
}

TEST(LuaShare, SharedTablesCannotBeChanged) {
  // This is static so that the capture-free lambda, used as a C function, can reach it.
  static int newindexcalls = 0;
  lua_State *A = newstate();
  lua_pushcfunction(A, [](lua_State *) { newindexcalls++; return 0; });
  lua_setglobal(A, "count");
  const void *tp = newsharedtable(A,
      "return setmetatable({alpha = 1, 10, 20, 30}, {__newindex = count, __index = {dflt = 7}})");
  lua_State *B = newstate();
  struct Case {
    const char *code;
    const char *error;
  };
  // Ordinary assignments fail with a message naming the variable, when one is known. rawset has
  // its own message, and setmetatable, including the debug version and setting nil, has a third.
  const Case cases[] = {
      {"local t = ...; t.alpha = 5", "attempt to change a table value (local 't')"},
      {"local t = ...; t.newkey = 5", "attempt to change a table value (local 't')"},
      {"local t = ...; t[1] = 5", "attempt to change a table value (local 't')"},
      {"local t = ...; t[4] = 5", "attempt to change a table value (local 't')"},
      {"local t = ...; local k = 2.5; t[k] = 5", "attempt to change a table value (local 't')"},
      {"shared = ...; shared.alpha = 1", "attempt to change a table value (global 'shared')"},
      {"local t = ...; table.insert(t, 1)", "attempt to change a table value"},
      {"local t = ...; local u = setmetatable({}, {__newindex = t}); u.x = 1", "attempt to change a table value"},
      {"local t = ...; rawset(t, 'alpha', 1)", "attempt to change a shared table"},
      {"local t = ...; rawset(t, 'other', 1)", "attempt to change a shared table"},
      {"local t = ...; setmetatable(t, {})", "can't setmetatable to shared table"},
      {"local t = ...; setmetatable(t, nil)", "can't setmetatable to shared table"},
      {"local t = ...; debug.setmetatable(t, nil)", "can't setmetatable to shared table"},
  };
  for (const Case &c : cases) {
    lua_clonetable(B, tp);
    // Each chunk gets a fresh clone as its one argument. find is used because the message carries
    // the chunk's position in front.
    std::string err = run(B, c.code, 1);
    EXPECT_NE(std::string::npos, err.find(c.error)) << c.code << " -> " << err;
  }
  // lua_setfield and lua_seti take the ordinary write path. lua_rawseti and lua_rawsetp take the
  // raw one, which is why the expected messages differ.
  const lua_CFunction apicases[] = {
      [](lua_State *L) { lua_clonetable(L, lua_touserdata(L, 1)); lua_pushinteger(L, 1); lua_setfield(L, -2, "alpha"); return 0; },
      [](lua_State *L) { lua_clonetable(L, lua_touserdata(L, 1)); lua_pushinteger(L, 1); lua_seti(L, -2, 1); return 0; },
      [](lua_State *L) { lua_clonetable(L, lua_touserdata(L, 1)); lua_pushinteger(L, 1); lua_rawseti(L, -2, 1); return 0; },
      [](lua_State *L) { lua_clonetable(L, lua_touserdata(L, 1)); lua_pushinteger(L, 1); lua_rawsetp(L, -2, L); return 0; },
  };
  const char *apierrors[] = {"attempt to change a table value", "attempt to change a table value",
                             "attempt to change a shared table", "attempt to change a shared table"};
  for (size_t i = 0; i < std::size(apicases); i++) EXPECT_EQ(apierrors[i], callc(B, apicases[i], const_cast<void *>(tp)));
  EXPECT_EQ(0, newindexcalls);

  // Reading is unchanged.
  lua_clonetable(B, tp);
  ASSERT_EQ("", run(B,
      "local t = ...\n"
      "local n = 0; for _ in pairs(t) do n = n + 1 end\n"
      "local s = 0; for _, v in ipairs(t) do s = s + v end\n"
      "return t.alpha, #t, t.dflt, n, s, rawlen(t)", 1, 6));
  // The expected values are: alpha 1, length 3, dflt 7 through __index, 4 keys (alpha plus three
  // items), item sum 10+20+30=60, and raw length 3.
  const lua_Integer expected[] = {1, 3, 7, 4, 60, 3};
  for (int i = 0; i < 6; i++) EXPECT_EQ(expected[i], lua_tointeger(B, i - 6)) << i;
  lua_close(B);
  lua_close(A);
}

namespace {

// Records each object's mark byte when it is added. expectunchanged then shows that no collection,
// in either state, changed the mark of any shared object.
struct Snapshot {
  std::vector<const GCObject *> objects;
  std::vector<lu_byte> marks;
  void add(const void *p) {
    objects.push_back(static_cast<const GCObject *>(p));
    marks.push_back(objects.back()->marked);
  }
  void expectunchanged() const {
    for (size_t i = 0; i < objects.size(); i++) EXPECT_EQ(marks[i], objects[i]->marked) << i;
  }
};

// Sets the collector mode, then three times builds 20000 small tables, drops them, takes a step
// and runs a full collection. This makes both partial and full cycles run.
const char *const kChurn =
    "local mode = ...\n"
    "collectgarbage(mode)\n"
    "for round = 1, 3 do\n"
    "  local junk = {}\n"
    "  for i = 1, 20000 do junk[i] = {tostring(i) .. 'x'} end\n"
    "  junk = nil\n"
    "  collectgarbage('step', 0)\n"
    "  collectgarbage()\n"
    "end\n";

void churn(lua_State *L) {
  // Switching incremental, generational, incremental covers the change in both directions. An
  // ASSERT failure here leaves only churn, not the calling test.
  for (const char *mode : {"incremental", "generational", "incremental"}) {
    lua_pushstring(L, mode);
    ASSERT_EQ("", run(L, kChurn, 1));
  }
}

}  // namespace

TEST(LuaShare, CollectionsInBothModesLeaveSharedObjectsAlone) {
  lua_State *A = newstate();
  const void *tp = newsharedtable(A, "return {name = 'shared name', inner = {deep = 'deep value'}, 1, 2, 3}");
  ASSERT_EQ(LUA_OK, luaL_loadstring(A, "local t = ...; return t.inner.deep .. '!'"));
  lua_sharefunction(A, -1);
  // The closure stays A's. Only its prototype, recorded below, is shared.
  const LClosure *fn = static_cast<const LClosure *>(lua_topointer(A, -1));
  lua_setglobal(A, "fn");

  Snapshot snap;
  snap.add(tp);
  snap.add(fn->p);
  lua_getglobal(A, "keep");
  lua_getfield(A, -1, "inner");
  snap.add(lua_topointer(A, -1));
  lua_getfield(A, -1, "deep");
  snap.add(lua_topointer(A, -1));
  lua_getfield(A, -3, "name");
  snap.add(lua_topointer(A, -1));
  // This clears the stack so that only the globals keep anything alive in A.
  lua_settop(A, 0);

  lua_State *B = newstate();
  lua_clonetable(B, tp);
  lua_setglobal(B, "t");
  lua_clonefunction(B, fn);
  lua_setglobal(B, "f");
  // weak holds shared tables as weak values and wk holds one as a weak key. If a collection
  // treated them as dead, the entries would be cleared.
  ASSERT_EQ("", run(B, "weak = setmetatable({t, t.inner}, {__mode = 'v'}); wk = setmetatable({}, {__mode = 'k'}); wk[t] = true"));
  churn(B);
  churn(A);  // the owner's collector leaves them alone too
  snap.expectunchanged();
  ASSERT_EQ("", run(B, "return f(t), t.name, weak[1] == t, weak[2] == t.inner, wk[t]", 0, 5));
  EXPECT_STREQ("deep value!", lua_tostring(B, -5));
  EXPECT_STREQ("shared name", lua_tostring(B, -4));
  EXPECT_TRUE(lua_toboolean(B, -3));  // never collected, so never cleared
  EXPECT_TRUE(lua_toboolean(B, -2));
  EXPECT_TRUE(lua_toboolean(B, -1));
  lua_close(B);
  lua_close(A);  // frees the shared objects (checked by the leak checker)
}

TEST(LuaShare, ATableSharedWhileGrayIsNotTraversed) {
  lua_State *A = newstate();
  ASSERT_EQ("", run(A, "arr = {}; for i = 1, 5000 do arr[i] = {key = 'v' .. i} end"));
  lua_gc(A, LUA_GCCOLLECT);
  // Step size 0 makes each LUA_GCSTEP do the smallest amount of work. A table caught midway
  // through marking can then be found.
  lua_gc(A, LUA_GCINC, 0, 0, 1);  // the smallest step: one object at a time
  lua_getglobal(A, "arr");
  const void *gray = nullptr;
  // The loop steps the collector until some element is gray, that is marked but not yet traversed,
  // and shares that element at once. It gives up after 1000 steps, which the ASSERT below reports.
  for (int steps = 0; steps < 1000 && gray == nullptr; steps++) {
    lua_gc(A, LUA_GCSTEP, 0);
    for (int i = 1; i <= 5000 && gray == nullptr; i++) {
      lua_rawgeti(A, -1, i);
      if (isgray(static_cast<const GCObject *>(lua_topointer(A, -1)))) gray = sharetable(A);
      lua_pop(A, 1);
    }
  }
  ASSERT_NE(nullptr, gray);
  lu_byte mark = static_cast<const GCObject *>(gray)->marked;
  lua_gc(A, LUA_GCCOLLECT);
  churn(A);
  // The mark byte after later full collections and churn equals its value at sharing, so the
  // collector did not finish traversing the table.
  EXPECT_EQ(mark, static_cast<const GCObject *>(gray)->marked);
  lua_close(A);
}

TEST(LuaShare, ManyStatesReadOneSharedTableAtOnce) {
  lua_State *A = newstate();
  // '#keep' in A leaves a size hint smaller than the array, so that reads
  // in other states would move it if they were allowed to.
  const void *tp = newsharedtable(A,
      "local t = setmetatable({name = 'shared', inner = {x = 1}}, {kind = 'meta'})\n"
      "for i = 1, 8 do t[i] = i end\n"
      "t[8] = nil; t[7] = nil\n"
      "assert(#t == 6)\n"
      "return t");
  // Each thread makes and closes its own states, 20 in turn. Only the shared table is used by
  // several threads at once.
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; round++) {
        lua_State *L = newstate();
        lua_clonetable(L, tp);
        // pairs must count 8 entries: name, inner and items 1 to 6. The length must stay 6 and the
        // metatable must be reachable. The state's own collection must also leave the table as it
        // was.
        std::string err = run(L,
            "local t = ...\n"
            "local n = 0\n"
            "for k, v in pairs(t) do n = n + 1 end\n"
            "assert(n == 8 and #t == 6 and t[7] == nil and t[8] == nil)\n"
            "assert(t.missing == nil and t[('na'):rep(1) .. 'me'] == 'shared')\n"
            "assert(t.inner.x == 1 and getmetatable(t).kind == 'meta' and t ~= {})\n"
            "collectgarbage()", 1);
        // A failed chunk only bumps the atomic counter, because gtest assertions are not made from
        // these threads.
        if (!err.empty()) failures++;
        lua_close(L);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  lua_close(A);
}
