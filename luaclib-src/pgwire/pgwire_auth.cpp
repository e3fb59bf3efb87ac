// Authentication helpers of the PostgreSQL client, over OpenSSL's libcrypto:
// the primitives of SCRAM-SHA-256 (RFC 5802, RFC 7677) and of the older MD5
// password exchange. The SCRAM conversation itself is in pgsql.lua.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "pgwire.h"

namespace {

// PBKDF2 runs on the worker thread: a server asking for an absurd iteration
// count would stall the whole service, so counts beyond this are refused
// (the server's default is 4096).
constexpr lua_Integer MAX_ITERATIONS = 1000000;

// The digest of argument 1 into md; its length.
unsigned int digest(lua_State *L, const EVP_MD *type, unsigned char *md) {
  size_t len;
  const char *data = luaL_checklstring(L, 1, &len);
  unsigned int mdlen = 0;
  if (EVP_Digest(data, len, md, &mdlen, type, nullptr) != 1) luaL_error(L, "digest failed");
  return mdlen;
}

// sha256(data) -> the 32-byte digest.
int lsha256(lua_State *L) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = digest(L, EVP_sha256(), md);
  lua_pushlstring(L, reinterpret_cast<char *>(md), mdlen);
  return 1;
}

// hmac_sha256(key, data) -> the 32-byte MAC.
int lhmac_sha256(lua_State *L) {
  size_t klen, len;
  const char *key = luaL_checklstring(L, 1, &klen);
  const char *data = luaL_checklstring(L, 2, &len);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (HMAC(EVP_sha256(), key, int(klen), reinterpret_cast<const unsigned char *>(data), len, md, &mdlen) == nullptr)
    return luaL_error(L, "hmac_sha256 failed");
  lua_pushlstring(L, reinterpret_cast<char *>(md), mdlen);
  return 1;
}

// pbkdf2_sha256(password, salt, iterations) -> the 32-byte salted password.
int lpbkdf2_sha256(lua_State *L) {
  size_t plen, slen;
  const char *pass = luaL_checklstring(L, 1, &plen);
  const char *salt = luaL_checklstring(L, 2, &slen);
  lua_Integer iter = luaL_checkinteger(L, 3);
  if (iter < 1 || iter > MAX_ITERATIONS)
    return luaL_error(L, "SCRAM iteration count %I out of range (1 to %I)", iter, MAX_ITERATIONS);
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(pass, int(plen), reinterpret_cast<const unsigned char *>(salt), int(slen), int(iter),
                        EVP_sha256(), sizeof(out), out) != 1)
    return luaL_error(L, "pbkdf2 failed");
  lua_pushlstring(L, reinterpret_cast<char *>(out), sizeof(out));
  return 1;
}

// md5hex(data) -> the MD5 digest as 32 lower-case hex digits.
int lmd5hex(lua_State *L) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = digest(L, EVP_md5(), md);
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned i = 0; i < mdlen; i++) {
    hex[2 * i] = "0123456789abcdef"[md[i] >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[md[i] & 15];
  }
  lua_pushlstring(L, hex, 2 * mdlen);
  return 1;
}

// random(n) -> n bytes from OpenSSL's generator (for nonces).
int lrandom(lua_State *L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  luaL_argcheck(L, n > 0 && n <= 256, 1, "1 to 256 bytes");
  unsigned char buf[256];
  if (RAND_bytes(buf, int(n)) != 1) return luaL_error(L, "no random bytes available");
  lua_pushlstring(L, reinterpret_cast<char *>(buf), size_t(n));
  return 1;
}

// base64encode(data) -> the standard Base64 text (with padding).
int lbase64encode(lua_State *L) {
  size_t len;
  const char *data = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, len <= 3 * 1024 * 1024, 1, "too long");
  luaL_Buffer b;
  size_t out = 4 * ((len + 2) / 3);
  char *dst = luaL_buffinitsize(L, &b, out + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(dst), reinterpret_cast<const unsigned char *>(data), int(len));
  luaL_pushresultsize(&b, size_t(n));
  return 1;
}

// base64decode(text) -> the bytes, or nil when the text is not Base64.
int lbase64decode(lua_State *L) {
  size_t len;
  const char *text = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, len <= 4 * 1024 * 1024, 1, "too long");
  if (len % 4 != 0) return 0;
  size_t pad = 0;
  if (len > 0 && text[len - 1] == '=') pad++;
  if (len > 1 && text[len - 2] == '=') pad++;
  luaL_Buffer b;
  char *dst = luaL_buffinitsize(L, &b, len / 4 * 3 + 1);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(dst), reinterpret_cast<const unsigned char *>(text), int(len));
  if (n < 0 || size_t(n) < pad) return 0;
  luaL_pushresultsize(&b, size_t(n) - pad);
  return 1;
}

// xor(a, b) -> the byte-wise exclusive or of two strings of one length.
int lxor(lua_State *L) {
  size_t alen, blen;
  const char *a = luaL_checklstring(L, 1, &alen);
  const char *b = luaL_checklstring(L, 2, &blen);
  luaL_argcheck(L, alen == blen, 2, "lengths differ");
  luaL_Buffer buf;
  char *dst = luaL_buffinitsize(L, &buf, alen);
  for (size_t i = 0; i < alen; i++) dst[i] = char(a[i] ^ b[i]);
  luaL_pushresultsize(&buf, alen);
  return 1;
}

// equal(a, b) -> whether two strings are equal, in time that does not
// depend on where they differ (for the server's signature).
int lequal(lua_State *L) {
  size_t alen, blen;
  const char *a = luaL_checklstring(L, 1, &alen);
  const char *b = luaL_checklstring(L, 2, &blen);
  lua_pushboolean(L, alen == blen && CRYPTO_memcmp(a, b, alen) == 0);
  return 1;
}

}  // namespace

void pgwire_auth_register(lua_State *L) {
  const luaL_Reg funcs[] = {
      {"sha256", lsha256}, {"hmac_sha256", lhmac_sha256}, {"pbkdf2_sha256", lpbkdf2_sha256},
      {"md5hex", lmd5hex}, {"random", lrandom},           {"base64encode", lbase64encode},
      {"base64decode", lbase64decode}, {"xor", lxor},     {"equal", lequal},
      {nullptr, nullptr}};
  luaL_setfuncs(L, funcs, 0);
}
