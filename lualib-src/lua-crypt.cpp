// The crypt library: its opener and table, the shared 64-bit conventions,
// the text hash and keyed digests, random keys, string XOR, the 64-bit
// Diffie-Hellman exchange and the hex and Base64 encodings. DES, AES and
// SHA-1 live in des.cpp, aes.cpp and lsha1.cpp.
//
// 64-bit values cross the Lua boundary as 8-byte strings: either two 32-bit
// little-endian words (first word in bytes 0-3) or one little-endian integer.
#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "client_api.h"

// Returns the caller's stack buffer when size fits CRYPT_SMALL_BUFFER, else a new full userdata
// owned by Lua's collector. That userdata sits on the stack, so callers push their result after it
// and return only that top value.
uint8_t *crypt_buffer(lua_State *L, size_t size, uint8_t *small) {
  if (size <= CRYPT_SMALL_BUFFER) return small;
  return (uint8_t *)lua_newuserdatauv(L, size, 0);
}

// ---- 64-bit values ----------------------------------------------------------

static inline uint32_t load_le32(const uint8_t *p) {
  // The little-endian counterpart used for every 8-byte value crossing into Lua: bytes 01 02 03 04
  // read as 0x04030201.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void store_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

struct qword {
  uint32_t w0, w1;  // bytes 0-3 and bytes 4-7
};

// s must point at 8 readable bytes; every caller checks the length first.
static qword to_qword(const char *s) {
  const uint8_t *p = (const uint8_t *)s;
  return qword{load_le32(p), load_le32(p + 4)};
}

// w1 becomes the high half, so the pair reads as one little-endian 64-bit integer.
static uint64_t to_uint64(qword q) { return (uint64_t)q.w1 << 32 | q.w0; }

static void pushqword(lua_State *L, uint32_t w0, uint32_t w1) {
  uint8_t out[8];
  store_le32(out, w0);
  store_le32(out + 4, w1);
  lua_pushlstring(L, (const char *)out, 8);
}

// Splits v the same way, so push64(to_uint64(to_qword(s))) gives back the bytes of s.
static void push64(lua_State *L, uint64_t v) { pushqword(L, (uint32_t)v, (uint32_t)(v >> 32)); }

// Reads arguments 1 and 2 as 8-byte values, the first checked first.
static void read64(lua_State *L, qword *x, qword *y) {
  // luaL_error does not return, so a wrong length never reaches to_qword.
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  if (len != 8) luaL_error(L, "Invalid uint64 x");
  *x = to_qword(s);
  s = luaL_checklstring(L, 2, &len);
  if (len != 8) luaL_error(L, "Invalid uint64 y");
  *y = to_qword(s);
}

// ---- text hash, keyed digests, keys -----------------------------------------

static qword text_hash(const uint8_t *text, size_t len) {
  // h1 steps as h1 * 33 + c, and h2 mixes shifts in both directions. Both wrap modulo 2^32, and
  // empty text returns the two starting values unchanged.
  uint32_t h1 = 5381, h2 = 0x4E67C6A7;
  for (size_t i = 0; i < len; i++) {
    uint32_t c = text[i];
    h1 = h1 + (h1 << 5) + c;
    h2 ^= (h2 << 5) + c + (h2 >> 2);
  }
  return qword{h1, h2};
}

static int lhashkey(lua_State *L) {
  size_t len;
  const char *text = luaL_checklstring(L, 1, &len);
  qword h = text_hash((const uint8_t *)text, len);
  pushqword(L, h.w0, h.w1);
  return 1;
}

// The bytes come from the kernel's generator (getrandom): a key is often a
// Diffie-Hellman private key, which must not be guessable from the time
// and the process id the way a seeded random() is.
static int lrandomkey(lua_State *L) {
  uint8_t key[8];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop asks again for the rest. EINTR
  // retries, and any other failure raises an error.
  while (got < sizeof key) {
    ssize_t n = getrandom(key + got, sizeof key - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return luaL_error(L, "randomkey: getrandom failed: %s", strerror(errno));
    }
    got += (size_t)n;
  }
  // A zero XOR of the bytes is the test. Every all-zero key has it, and setting bit 0 of the first
  // byte then makes the key nonzero. Some nonzero keys also pass the test, such as 01 01 00 00 00
  // 00 00 00, and stay unchanged because their bit is already set.
  uint8_t x = 0;
  for (uint8_t b : key) x ^= b;
  if (x == 0) key[0] |= 1;  // an all-zero key (a dead Diffie-Hellman key) can't come out
  lua_pushlstring(L, (const char *)key, sizeof key);
  return 1;
}

// The 64 steps of the MD5 compression function (RFC 1321) from the MD5
// initial values; the initial values are not added back.
static void digest_md5(const uint32_t m[16], uint32_t out[4]) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int R[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
  // Four rounds of 16 steps, each round with its own function; g picks which message word the step
  // reads.
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    f += a + K[i] + m[g];
    // The rotation amount cycles through the four values in the round's row of R.
    int s = R[i / 16][i % 4];
    // The words shift one place, and only b takes the new rotated sum added to its old value.
    a = d;
    d = c;
    c = b;
    b += (f << s) | (f >> (32 - s));
  }
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

// Fills all 16 words with the pattern x.w1 x.w0 y.w1 y.w0 repeated, high word first. It runs the
// compression and folds four words to two as r[2] ^ r[3] and r[0] ^ r[1].
static void hmac(qword x, qword y, uint32_t result[2]) {
  uint32_t w[16], r[4];
  for (int i = 0; i < 16; i += 4) {
    w[i] = x.w1;
    w[i + 1] = x.w0;
    w[i + 2] = y.w1;
    w[i + 3] = y.w0;
  }
  digest_md5(w, r);
  result[0] = r[2] ^ r[3];
  result[1] = r[0] ^ r[1];
}

static int lhmac64(lua_State *L) {
  qword x, y;
  read64(L, &x, &y);
  uint32_t r[2];
  hmac(x, y, r);
  pushqword(L, r[0], r[1]);
  return 1;
}

// MD5 of the 48 bytes x y x y x y, folded to 64 bits: one compression of the
// already padded block, then the final addition of the initial values.
static int lhmac64_md5(lua_State *L) {
  qword x, y;
  read64(L, &x, &y);
  uint32_t w[16], r[4];
  // Words 0-11 carry x y x y x y with the low word first, the 48 bytes of the message.
  for (int i = 0; i < 12; i += 4) {
    w[i] = x.w0;
    w[i + 1] = x.w1;
    w[i + 2] = y.w0;
    w[i + 3] = y.w1;
  }
  // Pads as MD5 does for a 48-byte message: the 0x80 marker right after the data, zeros, then the
  // bit length 384 in the 64-bit little-endian length field.
  w[12] = 0x80;
  w[13] = 0;
  w[14] = 48 * 8;
  w[15] = 0;
  digest_md5(w, r);
  r[0] += 0x67452301;
  r[1] += 0xefcdab89;
  r[2] += 0x98badcfe;
  r[3] += 0x10325476;
  // Bytes 0-3 get A ^ C and bytes 4-7 get B ^ D.
  pushqword(L, r[0] ^ r[2], r[1] ^ r[3]);
  return 1;
}

static int lhmac_hash(lua_State *L) {
  size_t len;
  const char *key = luaL_checklstring(L, 1, &len);
  // len is reused for the text once the key has passed its 8-byte check.
  if (len != 8) luaL_error(L, "Invalid uint64 key");
  const char *text = luaL_checklstring(L, 2, &len);
  uint32_t r[2];
  // The text is first reduced to 64 bits by text_hash, then keyed with the 8-byte key.
  hmac(text_hash((const uint8_t *)text, len), to_qword(key), r);
  pushqword(L, r[0], r[1]);
  return 1;
}

// The pad repeats cyclically: 3 data bytes with a 2-byte pad use pad bytes 0, 1, 0. Empty data
// gives an empty string.
static int lxor_str(lua_State *L) {
  size_t len, pad_len;
  const uint8_t *data = (const uint8_t *)luaL_checklstring(L, 1, &len);
  const uint8_t *pad = (const uint8_t *)luaL_checklstring(L, 2, &pad_len);
  // An empty pad has no byte for pad[0] to read.
  if (pad_len == 0) luaL_error(L, "Can't xor empty string");
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, len, small);
  for (size_t i = 0, j = 0; i < len; i++) {
    out[i] = data[i] ^ pad[j];
    if (++j == pad_len) j = 0;
  }
  lua_pushlstring(L, (const char *)out, len);
  return 1;
}

// ---- Diffie-Hellman over the prime 2^64 - 59 --------------------------------

constexpr uint64_t P = 0xffffffffffffffc5ull;
constexpr uint64_t G = 5;

// a * b mod P for a < P, by doubling and adding, without 128-bit products.
static uint64_t mul_mod_p(uint64_t a, uint64_t b) {
  // m sums a times each set bit of b seen so far, while a doubles each step. Both stay below P.
  uint64_t m = 0;
  while (b) {
    if (b & 1) {
      // m + a could overflow 64 bits, so it is compared with P - a instead. m >= P - a means m + a
      // >= P, and m - (P - a) is then the reduced sum. Doubling below uses the same test.
      uint64_t t = P - a;
      if (m >= t) m -= t;
      else m += a;
    }
    if (a >= P - a) a = a * 2 - P;
    else a = a * 2;
    b >>= 1;
  }
  return m;
}

static uint64_t pow_mod_p(uint64_t a, uint64_t b) {
  // b must be at least 1, because 0 would recurse without end; both callers reject a zero
  // exponent. The depth is the bit length of b, at most 64. For b = 5 the calls go 5, 2, 1, giving
  // a, then a^2, then a^4 times a = a^5.
  if (b == 1) return a;
  uint64_t t = pow_mod_p(a, b >> 1);
  t = mul_mod_p(t, t);
  if (b & 1) t = mul_mod_p(t, a);
  return t;
}

static uint64_t powmodp(uint64_t a, uint64_t b) {
  // An 8-byte value may exceed P. Every 64-bit value is below 2P, so one subtraction brings such a
  // value below P.
  if (a > P) a -= P;
  return pow_mod_p(a, b);
}

// Returns G^x mod P as 8 bytes, the value sent to the other side.
static int ldhexchange(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  if (len != 8) luaL_error(L, "Invalid dh uint64 key");
  uint64_t x = to_uint64(to_qword(s));
  if (x == 0) luaL_error(L, "Can't be 0");
  push64(L, powmodp(G, x));
  return 1;
}

// If x is the other side's dhexchange result G^a and y one's own key b, the result is G^(ab) mod
// P, the same on both sides.
static int ldhsecret(lua_State *L) {
  qword qx, qy;
  read64(L, &qx, &qy);
  uint64_t x = to_uint64(qx), y = to_uint64(qy);
  if (x == 0 || y == 0) luaL_error(L, "Can't be 0");
  push64(L, powmodp(x, y));
  return 1;
}

// ---- hex ----------------------------------------------------------------------

static constexpr char hex[] = "0123456789abcdef";

// Writes two lowercase digits per byte, high nibble first, so byte 0x3F gives "3f".
static int ltohex(lua_State *L) {
  size_t len;
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 1, &len);
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, len * 2, small);
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = hex[text[i] >> 4];
    out[2 * i + 1] = hex[text[i] & 15];
  }
  lua_pushlstring(L, (const char *)out, len * 2);
  return 1;
}

// Takes only lowercase digits, the form ltohex writes; 'A' to 'F' give -1 and fail the decode.
static int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static int lfromhex(lua_State *L) {
  size_t len;
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 1, &len);
  // An odd length cannot form whole bytes. Empty text decodes to an empty string.
  if (len & 1) luaL_error(L, "Invalid hex text size %I", (lua_Integer)len);
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, len / 2, small);
  for (size_t i = 0; i < len; i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) luaL_error(L, "Invalid hex text");
    out[i / 2] = (uint8_t)(hi << 4 | lo);
  }
  lua_pushlstring(L, (const char *)out, len / 2);
  return 1;
}

// ---- Base64 -------------------------------------------------------------------

static constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The range '+' to 'z' spans every alphabet character and '=', so the table needs no entries
// outside it.
constexpr int B64_FIRST = '+', B64_LAST = 'z';
constexpr int B64_SKIP = -1, B64_PAD = -2;

struct b64_table {
  int8_t v[B64_LAST - B64_FIRST + 1];
};

// Built at compile time. Every slot starts as skip, then alphabet characters get their index and
// '=' is marked as pad.
static constexpr b64_table make_decoding() {
  b64_table t{};
  for (auto &e : t.v) e = B64_SKIP;
  for (int i = 0; i < 64; i++) t.v[b64_alphabet[i] - B64_FIRST] = (int8_t)i;
  t.v['=' - B64_FIRST] = B64_PAD;
  return t;
}

static constexpr b64_table decoding = make_decoding();

static int lb64encode(lua_State *L) {
  size_t len;
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 1, &len);
  // Four characters per started group of three bytes, so 4 bytes give 8 characters.
  size_t out_len = (len + 2) / 3 * 4;
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, out_len, small);
  size_t i = 0, j = 0;
  for (; len - i >= 3; i += 3) {
    uint32_t v = (uint32_t)text[i] << 16 | (uint32_t)text[i + 1] << 8 | text[i + 2];
    out[j++] = b64_alphabet[v >> 18];
    out[j++] = b64_alphabet[(v >> 12) & 63];
    out[j++] = b64_alphabet[(v >> 6) & 63];
    out[j++] = b64_alphabet[v & 63];
  }
  // A 1-byte tail gives two characters and "==": "M" (0x4D) gives indexes 19 and 16, so "TQ==". A
  // 2-byte tail gives three characters and "=".
  if (len - i == 1) {
    uint32_t v = text[i];
    out[j++] = b64_alphabet[v >> 2];
    out[j++] = b64_alphabet[(v & 3) << 4];
    out[j++] = '=';
    out[j++] = '=';
  } else if (len - i == 2) {
    uint32_t v = (uint32_t)text[i] << 8 | text[i + 1];
    out[j++] = b64_alphabet[v >> 10];
    out[j++] = b64_alphabet[(v >> 4) & 63];
    out[j++] = b64_alphabet[(v & 15) << 2];
    out[j++] = '=';
  }
  lua_pushlstring(L, (const char *)out, out_len);
  return 1;
}

// Characters outside '+' to 'z' are skipped without touching the table. Inside the range, anything
// that is neither in the alphabet nor '=' also reads as skip.
static int b64_value(uint8_t c) {
  if (c < B64_FIRST || c > B64_LAST) return B64_SKIP;
  return decoding.v[c - B64_FIRST];
}

// Characters outside the alphabet are skipped wherever they stand; every group
// of four significant characters must be complete and padded correctly.
static int lb64decode(lua_State *L) {
  size_t len;
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 1, &len);
  uint8_t small[CRYPT_SMALL_BUFFER];
  // Each group of four significant characters yields at most three bytes, and there are at most
  // len such characters, so (len + 3) / 4 * 3 bytes suffice.
  uint8_t *out = crypt_buffer(L, (len + 3) / 4 * 3, small);
  size_t i = 0, n = 0;
  while (i < len) {
    int c[4];
    int got = 0, pads = 0;
    // Running out of input before four significant characters are gathered raises an error.
    while (got < 4) {
      if (i == len) luaL_error(L, "Invalid base64 text");
      int v = b64_value(text[i++]);
      if (v == B64_SKIP) continue;
      if (v == B64_PAD) pads++;
      c[got++] = v;
    }
    if (pads == 0) {
      uint32_t v = (uint32_t)c[0] << 18 | (uint32_t)c[1] << 12 | (uint32_t)c[2] << 6 | (uint32_t)c[3];
      out[n++] = (uint8_t)(v >> 16);
      out[n++] = (uint8_t)(v >> 8);
      out[n++] = (uint8_t)v;
    } else if (pads == 1 && c[3] == B64_PAD && (c[2] & 3) == 0) {
      uint32_t v = (uint32_t)c[0] << 10 | (uint32_t)c[1] << 4 | (uint32_t)c[2] >> 2;
      out[n++] = (uint8_t)(v >> 8);
      out[n++] = (uint8_t)v;
    } else if (pads == 2 && c[2] == B64_PAD && c[3] == B64_PAD && (c[1] & 15) == 0) {
      out[n++] = (uint8_t)(c[0] << 2 | c[1] >> 4);
    } else {
      // Any other pad placement, such as '=' before a data character, is rejected.
      luaL_error(L, "Invalid base64 text");
    }
  }
  lua_pushlstring(L, (const char *)out, n);
  return 1;
}

// ---- the library ----------------------------------------------------------------

CLIENT_API int luaopen_orvane_crypt(lua_State *L) {
  luaL_checkversion(L);
  static const luaL_Reg l[] = {
      {"hashkey", lhashkey},
      {"randomkey", lrandomkey},
      {"desencode", ldesencode},
      {"desdecode", ldesdecode},
      {"hexencode", ltohex},
      {"hexdecode", lfromhex},
      {"hmac64", lhmac64},
      {"hmac64_md5", lhmac64_md5},
      {"dhexchange", ldhexchange},
      {"dhsecret", ldhsecret},
      {"base64encode", lb64encode},
      {"base64decode", lb64decode},
      {"sha1", lsha1},
      {"hmac_sha1", lhmac_sha1},
      {"hmac_hash", lhmac_hash},
      {"xor_str", lxor_str},
      {"padding", nullptr},
      {"setaeskey", lsetaeskey},
      {"aesencode", laesencode},
      {"aesdecode", laesdecode},
      {nullptr, nullptr},
  };
  // Preallocates one hash slot per entry, the sentinel excepted.
  lua_createtable(L, 0, sizeof l / sizeof l[0] - 1);
  // An entry with no function is stored as false; "padding" gets its table just below.
  luaL_setfuncs(L, l, 0);

  // The two padding mode constants go into a subtable, set as "padding" on the library table at
  // -2.
  lua_createtable(L, 0, 2);
  lua_pushinteger(L, PADDING_MODE_ISO7816_4);
  lua_setfield(L, -2, "iso7816_4");
  lua_pushinteger(L, PADDING_MODE_PKCS7);
  lua_setfield(L, -2, "pkcs7");
  lua_setfield(L, -2, "padding");
  return 1;
}

// Opens the same library under the client.crypt module name, building a new table each time.
CLIENT_API int luaopen_client_crypt(lua_State *L) { return luaopen_orvane_crypt(L); }
