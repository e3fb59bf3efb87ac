// The receive buffer of orvane.socketdriver: blocks handed over as the
// socket thread delivers them, read back as exact sizes, lines and "all",
// across block boundaries, with the separator search resumed where it
// stopped. Driven from Lua, as the socket library uses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lua-orvane-core.h"
#include "lua_run.h"

// The host's memory account of the state under test: what the receive
// buffers charge and give back, against a limit the tests set.
namespace {
ptrdiff_t charged = 0;
ptrdiff_t charge_limit = 0;  // 0: none
}  // namespace

bool orlua_charge(lua_State *, ptrdiff_t bytes) {
  charged += bytes;
  return charge_limit == 0 || charged <= charge_limit;
}

namespace {

// block("bytes") -> a malloc'd copy and its size, as a data event carries.
int block(lua_State *L) {
  size_t n;
  const char *s = luaL_checklstring(L, 1, &n);
  char *b = static_cast<char *>(malloc(n > 0 ? n : 1));
  memcpy(b, s, n);
  lua_pushlightuserdata(L, b);
  lua_pushinteger(L, lua_Integer(n));
  return 2;
}

class LuaSocketBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "driver", luaopen_orvane_socketdriver, 1);
    lua_pop(L, 1);
    lua_register(L, "block", block);
    // fill(buffer, piece, ...) pushes each piece as its own block.
    ASSERT_EQ("", run("function fill(b, ...) for _, p in ipairs({...}) do driver.push(b, block(p)) end end"));
  }
  void TearDown() override { lua_close(L); }

  std::string run(const std::string &code) { return lua_run(L, code); }

  lua_State *L;
};

TEST_F(LuaSocketBuffer, ExactReadsAcrossBlocks) {
  EXPECT_EQ("", run(R"(
    local b = driver.buffer()
    fill(b, "abc", "", "defg", "h")
    assert(driver.size(b) == 8)
    assert(driver.pop(b, 9) == nil and driver.size(b) == 8, "not enough: nothing taken")
    assert(driver.pop(b, 0) == "")
    assert(driver.pop(b, 2) == "ab")
    assert(driver.pop(b, 3) == "cde", "across a block end")
    assert(driver.pop(b, 3) == "fgh", "to the very end")
    assert(driver.size(b) == 0 and driver.pop(b, 1) == nil)
    fill(b, "xyz")
    assert(driver.readall(b) == "xyz" and driver.readall(b) == "")
  )"));
}

TEST_F(LuaSocketBuffer, LinesWithSeparatorsSplitAcrossBlocks) {
  // Each case: the pieces as delivered, the separator, the lines expected,
  // and what remains.
  EXPECT_EQ("", run(R"(
    local cases = {
      { { "one\ntwo\n" }, "\n", { "one", "two" }, "" },
      { { "on", "e\nt", "wo" }, "\n", { "one" }, "two" },
      { { "a\r", "\nb\r\n" }, "\r\n", { "a", "b" }, "" },
      { { "x", "-", "-", "-", "y--", "-z" }, "---", { "x", "y" }, "z" },
      { { "\n\n" }, "\n", { "", "" }, "" },
      { { "no separator" }, "\n", {}, "no separator" },
      { { "ab", "", "ab", "abc" }, "abc", { "abab" }, "" },
    }
    for i, case in ipairs(cases) do
      local b = driver.buffer()
      fill(b, table.unpack(case[1]))
      for j, want in ipairs(case[3]) do
        local got = driver.readline(b, case[2])
        assert(got == want, ("case %d line %d: %q"):format(i, j, tostring(got)))
      end
      assert(driver.readline(b, case[2]) == nil, "case " .. i .. ": no more lines")
      assert(driver.readline(b, case[2], true) == false)
      assert(driver.readall(b) == case[4], "case " .. i .. ": rest")
    end
  )"));
}

TEST_F(LuaSocketBuffer, ASearchResumesWhereItStopped) {
  // A long line arriving in pieces: every failed search remembers how far
  // it looked, and a separator straddling the old end is still found.
  EXPECT_EQ("", run(R"(
    local b = driver.buffer()
    local parts = {}
    for i = 1, 2000 do
      local piece = string.rep(string.char(97 + i % 26), 50)
      parts[#parts + 1] = piece
      fill(b, piece)
      assert(driver.readline(b, "\r\n") == nil)
    end
    fill(b, "tail\r")
    assert(driver.readline(b, "\r\n") == nil)
    assert(driver.readline(b, "\n\n") == nil, "another separator searches afresh")
    fill(b, "\nnext")
    assert(driver.readline(b, "\r\n") == table.concat(parts) .. "tail")
    assert(driver.pop(b, 2) == "ne", "the remembered position moved with the read")
    fill(b, "xt\r\n")
    assert(driver.readline(b, "\r\n") == "xtxt")
  )"));
}

// Every block counts in the host's account while buffered, and each way
// of letting it go gives exactly that back; past the host's room a push
// says the service is full.
TEST_F(LuaSocketBuffer, BufferedBlocksAreCharged) {
  charged = 0;
  charge_limit = 0;
  EXPECT_EQ("", run(R"(
    held = driver.buffer()
    fill(held, "abc", "defgh", "ij")
    spare = driver.buffer()
    fill(spare, "until collected")
  )"));
  ptrdiff_t all = charged;
  EXPECT_GT(all, 0);
  EXPECT_EQ("", run("assert(driver.pop(held, 4) == 'abcd' and driver.readline(held, 'h') == 'efg')"));
  EXPECT_LT(charged, all);
  EXPECT_EQ("", run("spare = nil collectgarbage()"));
  ptrdiff_t left = charged;  // the block "ij"
  EXPECT_GT(left, 0);
  charge_limit = left + 100;
  EXPECT_EQ("", run(R"(
    local b = driver.buffer()
    local _, full = driver.push(b, block("x"))
    assert(not full, "room left")
    _, full = driver.push(b, block(string.rep("y", 200)))
    assert(full, "past the room")
    assert(driver.full())
    driver.clear(b)
    assert(not driver.full())
  )"));
  EXPECT_EQ(charged, left);
  EXPECT_EQ("", run("assert(driver.readall(held) == 'ij')"));
  EXPECT_EQ(charged, 0);
  charge_limit = 0;
}

TEST_F(LuaSocketBuffer, ArgumentErrorsAndRelease) {
  EXPECT_NE(std::string::npos, run("driver.readline(driver.buffer(), '')").find("empty separator"));
  EXPECT_NE(std::string::npos, run("driver.pop(driver.buffer(), -1)").find("negative size"));
  EXPECT_NE(std::string::npos, run("driver.pop({}, 1)").find("orvane.socketbuffer expected"));
  EXPECT_NE(std::string::npos, run("driver.udp_address('short')").find("not a UDP address"));
  // Blocks left in buffers, cleared ones and an empty push are all freed
  // (the address sanitizer build checks that nothing leaks).
  EXPECT_EQ("", run(R"(
    local keep = driver.buffer()
    fill(keep, "left", "behind")
    local cleared = driver.buffer()
    fill(cleared, "gone")
    driver.clear(cleared)
    assert(driver.size(cleared) == 0)
    assert(driver.push(cleared, block("")) == 0)
    collectgarbage()
  )"));
}

TEST_F(LuaSocketBuffer, UdpAddressesEncodeAndDecode) {
  EXPECT_EQ("", run(R"(
    local a = assert(driver.udp_encode("127.0.0.1", 8000, 4))
    assert(#a == 7 and a:byte(1) == 1)
    local host, port = driver.udp_address(a)
    assert(host == "127.0.0.1" and port == 8000)
    local six = assert(driver.udp_encode("::1", 65535, 6))
    assert(#six == 19 and six:byte(1) == 2)
    host, port = driver.udp_address(six)
    assert(host == "::1" and port == 65535)
    local none, err = driver.udp_encode("::1", 1, 4)
    assert(none == nil and type(err) == "string", "an IPv6 text is no IPv4 address")
  )"));
}

}  // namespace
