/*
 * Tests for the Lua serializer: each test gets a fresh Lua state with pack, unpack and packblock
 * registered as globals. Cases are Lua chunks run through run(), which compare values with the
 * equal and roundtrip helpers in kEqual. Other tests call the C functions through lua_pcall to
 * check the error raised for values that cannot travel and for malformed byte strings. They also
 * check the block form, whose malloc block the test frees itself, and that a failed or oversized
 * pack leaves later packs exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "lua-serialize.h"

namespace {

class Serialize : public ::testing::Test {
 protected:
  // luaseri_packstring is exposed as pack and luaseri_pack as packblock; packblock returns a block
  // pointer and a size, while pack's result goes straight back into unpack in roundtrip.
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "pack", luaseri_packstring);
    lua_register(L, "unpack", luaseri_unpack);
    lua_register(L, "packblock", luaseri_pack);
  }
  void TearDown() override { lua_close(L); }

  // Runs a chunk; returns "" on success or the error text.
  std::string run(const std::string &code) {
    // luaL_dostring leaves the error message on the stack top; popping it keeps the stack balanced
    // across repeated run calls in one test.
    if (luaL_dostring(L, code.c_str()) != LUA_OK) {
      std::string err = lua_tostring(L, -1);
      lua_pop(L, 1);
      return err;
    }
    return "";
  }

  lua_State *L;
};

// A deep comparison written in Lua, so every case reads as data.
const char *kEqual = R"(
function equal(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then
    if a ~= a then return b ~= b end
    return math.type(a) == math.type(b) and a == b and 1/a == 1/b
  end
  if type(a) ~= "table" then return a == b end
  for k, v in pairs(a) do if not equal(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
function roundtrip(...)
  local n = select("#", ...)
  local out = table.pack(unpack(pack(...)))
  assert(out.n == n, "count " .. out.n .. " ~= " .. n)
  for i = 1, n do assert(equal((select(i, ...)), out[i]), "value " .. i) end
end
)";

TEST_F(Serialize, EveryTypeRoundTrips) {
  // Every test has its own state, so the helpers must be defined again before any roundtrip call.
  ASSERT_EQ("", run(kEqual));
  EXPECT_EQ("", run(R"(
    roundtrip(nil, true, false)
    roundtrip(0, 1, -1, 127, -128, 128, -129, 32767, -32768, 32768, 2^31 - 1, -2^31,
              math.maxinteger, math.mininteger, 1 << 40)
    roundtrip(0.5, -0.0, 0.0, 1e308, -1e-308, math.huge, -math.huge, 0/0, 3.0)
    roundtrip("", "a", string.rep("x", 255), string.rep("y", 256), string.rep("z", 70000), "\0\1\2")
    roundtrip({}, {1, 2, 3}, {a = 1, [10] = "ten", [1.5] = true, [false] = {}})
    roundtrip({1, nil, 3, n = 3})
  )"));
}

TEST_F(Serialize, LargeAndNestedTables) {
  ASSERT_EQ("", run(kEqual));
  EXPECT_EQ("", run(R"(
    local big = {}
    for i = 1, 10000 do big[i] = i * 3; big["k" .. i] = {i, tostring(i)} end
    roundtrip(big)
    local deep = {}
    local t = deep
    for i = 1, 31 do t.next = {depth = i}; t = t.next end
    roundtrip(deep)
    local shared = {1, 2}
    roundtrip({a = shared, b = shared})   -- the same table twice is no cycle
  )"));
}

TEST_F(Serialize, WhatCannotTravelRaisesAClearError) {
  struct Case {
    const char *code;
    const char *error;
  };
  // Each expected error is matched as a substring, so "reference cycle" also covers the indirect
  // cycle where t and u hold each other, and the 40-level nest is checked only against the limit
  // of 32 that the message names.
  for (Case c : {Case{"pack(print)", "can't pack a function value"},
                 Case{"pack(coroutine.create(print))", "can't pack a thread value"},
                 Case{"pack(io.stdout)", "can't pack a userdata value"},
                 Case{"local t = {} t.self = t pack(t)", "can't pack a table with a reference cycle"},
                 Case{"local t = {} local u = {t} t[1] = u pack(t)", "reference cycle"},
                 Case{"local t = {} local d = t for i = 1, 40 do d[1] = {} d = d[1] end pack(t)",
                      "nested deeper than 32"}}) {
    SCOPED_TRACE(c.code);
    std::string err = run(c.code);
    EXPECT_NE(std::string::npos, err.find(c.error)) << err;
  }
}

TEST_F(Serialize, MalformedInputRaisesAndNeverOverReads) {
  struct Case {
    std::string data;
    const char *error;
  };
  std::string deep(40 * 5, '\0');
  for (int i = 0; i < 40; i++) deep[i * 5] = 11;  // nested table headers, count 0
  for (Case c : {Case{std::string("\x03", 1), "truncated"},
                 Case{std::string("\x06\x01\x02", 3), "truncated"},
                 Case{std::string("\x08\x05" "abc", 5), "truncated"},
                 Case{std::string("\x0a\xff\xff\xff\xff", 5), "truncated"},
                 Case{std::string("\x0b\xff\xff\xff\x7f", 5), "truncated"},  // a huge array count
                 Case{std::string("\x0b\x00\x00\x00\x00", 5), "truncated"},  // no end tag
                 Case{std::string("\x0b\x00\x00\x00\x00\x00\x02\x0c", 8), "invalid table key"},
                 Case{std::string("\x0b\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\xf8\x7f\x02\x0c", 16),
                      "invalid table key"},
                 Case{std::string("\x63", 1), "invalid tag 99"}, Case{deep, "nested deeper than 32"}}) {
    // Calling through lua_pcall turns the raised error into a non-OK status with the message on
    // top, so the loop continues; settop(0) clears it before the next case.
    lua_pushcfunction(L, luaseri_unpack);
    lua_pushlstring(L, c.data.data(), c.data.size());
    ASSERT_NE(LUA_OK, lua_pcall(L, 1, LUA_MULTRET, 0));
    std::string err = lua_tostring(L, -1);
    EXPECT_NE(std::string::npos, err.find(c.error)) << err;
    lua_settop(L, 0);
  }
}

TEST_F(Serialize, BlockFormHandsOverAMallocBlock) {
  lua_pushcfunction(L, luaseri_pack);
  lua_pushinteger(L, 42);
  lua_pushstring(L, "hi");
  // Two results come back: the block as userdata and its byte size; unpack takes the same pair.
  ASSERT_EQ(LUA_OK, lua_pcall(L, 2, 2, 0));
  void *block = lua_touserdata(L, -2);
  lua_Integer size = lua_tointeger(L, -1);
  ASSERT_NE(nullptr, block);
  lua_settop(L, 0);
  lua_pushcfunction(L, luaseri_unpack);
  lua_pushlightuserdata(L, block);
  lua_pushinteger(L, size);
  ASSERT_EQ(LUA_OK, lua_pcall(L, 2, LUA_MULTRET, 0));
  ASSERT_EQ(2, lua_gettop(L));
  EXPECT_EQ(42, lua_tointeger(L, 1));
  EXPECT_STREQ("hi", lua_tostring(L, 2));
  free(block);
}

// Every pack of a state writes into one reused buffer: a pack that fails
// halfway, or one far larger than the buffer keeps, must not leak into the
// packs after it, and each block handed over is a copy of its own.
TEST_F(Serialize, PacksAfterAFailedOrLargePackAreExact) {
  ASSERT_EQ("", run(kEqual));
  // The function argument makes this pack raise, so run returns its error text instead of "".
  EXPECT_NE("", run("pack(string.rep('x', 200000), print)"));
  EXPECT_EQ("", run(R"(
    roundtrip("small", {1, 2})
    roundtrip(string.rep("y", 300000), 7)
    roundtrip()
    local na, nb
    a, na = packblock("first")
    b, nb = packblock("second", 2)
    assert(a ~= b)
    assert(unpack(a, na) == "first")
    local s, n = unpack(b, nb)
    assert(s == "second" and n == 2)
  )"));
  // packblock's blocks were stored in the Lua globals a and b, so each is fetched here and freed,
  // since the test owns them.
  for (const char *block : {"a", "b"}) {
    lua_getglobal(L, block);
    free(lua_touserdata(L, -1));
    lua_pop(L, 1);
  }
}

}  // namespace
