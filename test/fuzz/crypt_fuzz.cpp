// libFuzzer target for one decoder of client.crypt, chosen at compile time
// with -DFUZZ_BASE64, -DFUZZ_HEX, -DFUZZ_DES or -DFUZZ_AES (tools/run-fuzz
// builds all four). Each input goes through the Lua function as a Lua program
// would call it; a decoded result must re-encode to the input where the
// encoding is one-to-one. Errors raised by the decoder are expected results.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

extern "C" int luaopen_client_crypt(lua_State *L);

static lua_State *L;

static void fail(const char *what) {
  fprintf(stderr, "crypt_fuzz: %s\n", what);
  abort();
}

// Calls crypt[name] with nargs arguments pushed by the caller (below them
// nothing but the crypt table at index 1). Returns true and leaves one
// result on success; false (stack cleared to the table) on a Lua error.
static bool call(const char *name, int nargs) {
  lua_getfield(L, 1, name);
  lua_insert(L, -nargs - 1);
  if (lua_pcall(L, nargs, 1, 0) == LUA_OK) return true;
  if (!lua_isstring(L, -1)) fail("error value is not a string");
  lua_settop(L, 1);
  return false;
}

static void expect_equal(size_t len, const char *want, int index, const char *what) {
  size_t got_len;
  const char *got = lua_tolstring(L, index, &got_len);
  if (got == nullptr || got_len != len || memcmp(got, want, len) != 0) fail(what);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "client.crypt", luaopen_client_crypt, 0);
  lua_getfield(L, -1, "setaeskey");
  lua_pushstring(L, "0123456789abcdef0123456789abcdef");
  lua_call(L, 1, 0);
  lua_settop(L, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = (const char *)data;
#if defined(FUZZ_HEX)
  lua_pushlstring(L, text, size);
  if (call("hexdecode", 1)) {
    size_t n = lua_rawlen(L, -1);
    if (n * 2 != size) fail("hexdecode length");
    if (!call("hexencode", 1)) fail("hexencode raised");
    expect_equal(size, text, -1, "hexdecode does not invert hexencode");
  }
#elif defined(FUZZ_BASE64)
  lua_pushlstring(L, text, size);
  if (call("base64decode", 1)) {
    lua_pushvalue(L, -1);
    size_t n;
    const char *decoded = lua_tolstring(L, -1, &n);
    if (n > (size + 3) / 4 * 3) fail("base64decode longer than its scratch size");
    if (!call("base64encode", 1)) fail("base64encode raised");
    if (!call("base64decode", 1)) fail("canonical Base64 refused");
    expect_equal(n, decoded, -1, "base64 round trip");
  }
#elif defined(FUZZ_DES)
  // Input: key (8 bytes), mode (1 byte), ciphertext.
  if (size < 9) return 0;
  lua_pushlstring(L, text, 8);
  lua_pushlstring(L, text + 9, size - 9);
  lua_pushinteger(L, data[8] % 3);  // mode 2 is refused
  if (call("desdecode", 3)) {
    // Padding removal is exact, so re-enciphering gives the input back.
    lua_pushlstring(L, text, 8);
    lua_insert(L, -2);
    lua_pushinteger(L, data[8] % 3);
    if (!call("desencode", 3)) fail("desencode raised");
    expect_equal(size - 9, text + 9, -1, "desdecode does not invert desencode");
  }
#elif defined(FUZZ_AES)
  lua_pushlstring(L, text, size);
  if (call("aesdecode", 1)) {
    if (lua_rawlen(L, -1) > size) fail("aesdecode longer than its input");
    if (size % 16 != 0 && lua_rawlen(L, -1) != 0) fail("aesdecode of a partial block");
  }
  if (size > 0) {
    lua_pushlstring(L, text, size);
    if (!call("aesencode", 1)) fail("aesencode raised");
    if (!call("aesdecode", 1)) fail("aesdecode raised");
    expect_equal(size, text, -1, "aes round trip");
  }
#else
#error "define one of FUZZ_HEX, FUZZ_BASE64, FUZZ_DES, FUZZ_AES"
#endif
  lua_settop(L, 1);
  return 0;
}
