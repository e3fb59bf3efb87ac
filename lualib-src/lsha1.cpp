// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104) for the crypt library. The
// two Lua functions are exported under their own names so that other native
// code can register them too.
#include <string.h>

#include "client_api.h"

// Rotates left by n bits. n must lie in 1..31, since a shift by 32 is undefined; the callers here
// pass only 1, 5 and 30.
static inline uint32_t rol32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Reads four bytes as one big-endian word, as SHA-1 treats message words: bytes 01 02 03 04 give
// 0x01020304.
static inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// The compression function: 80 steps over one 64-byte block, in four runs
// of 20 with their own function and constant. The message schedule is kept
// as a ring of the last 16 words.
#define SHA1_STEP(f, k)                                                       \
  do {                                                                        \
    uint32_t w_i = i < 16 ? w[i]                                              \
                          : (w[i & 15] = rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ \
                                                   w[(i + 2) & 15] ^ w[i & 15], 1)); \
    uint32_t t = rol32(a, 5) + (f) + e + (k) + w_i;                          \
    e = d;                                                                    \
    d = c;                                                                    \
    c = rol32(b, 30);                                                         \
    b = a;                                                                    \
    a = t;                                                                    \
  } while (0)

// Copies the five chaining words into a..e, runs the 80 steps and adds the results back into
// state, so each block's output depends on the state before it. In the schedule ring, slot i & 15
// holds word i - 16 when step i starts, and (i + 13), (i + 8) and (i + 2) & 15 hold words i - 3, i
// - 8 and i - 14. At step 16, for example, the new word is the rotated XOR of slots 13, 8, 2 and
// 0.
static void sha1_transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // i runs on across the four loops, so each loop picks up at the step where the one before it
  // stopped.
  int i = 0;
  for (; i < 20; i++) SHA1_STEP((b & c) | (~b & d), 0x5A827999);
  for (; i < 40; i++) SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1);
  // Each bit of the result is the value that at least two of b, c and d share.
  for (; i < 60; i++) SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDC);
  for (; i < 80; i++) SHA1_STEP(b ^ c ^ d, 0xCA62C1D6);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef SHA1_STEP

// count holds the message length in bits, low word in count[0], and it starts at zero with an
// empty buffer.
void sha1_init(SHA1_CTX *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
}

void sha1_update(SHA1_CTX *ctx, const uint8_t *data, size_t len) {
  // Bytes already waiting in buffer, read from the count before it is raised. After 70 bytes the
  // count is 560 bits, and 70 mod 64 leaves 6.
  size_t used = (ctx->count[0] >> 3) & 63;
  // The bit count is kept modulo 2^64, as the padding carries only 64 bits.
  uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
  ctx->count[0] = (uint32_t)bits;
  ctx->count[1] = (uint32_t)(bits >> 32);
  // A partial block is topped up first. If the input still does not fill it, the bytes stay
  // buffered and nothing is hashed.
  if (used > 0) {
    size_t take = 64 - used < len ? 64 - used : len;
    memcpy(ctx->buffer + used, data, take);
    data += take;
    len -= take;
    used += take;
    if (used < 64) return;
    sha1_transform(ctx->state, ctx->buffer);
  }
  // Whole blocks are hashed straight from the input. The tail, under 64 bytes, starts the buffer
  // again at offset 0.
  for (; len >= 64; data += 64, len -= 64) sha1_transform(ctx->state, data);
  memcpy(ctx->buffer, data, len);
}

void sha1_final(SHA1_CTX *ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
  // The length is captured before padding, because the padding's own sha1_update calls raise the
  // count.
  uint8_t length[8];
  store_be32(length, ctx->count[1]);
  store_be32(length + 4, ctx->count[0]);
  static const uint8_t pad[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  // Pads with 0x80 and zeros up to 56 bytes past a block boundary. With 10 bytes buffered that is
  // 46 pad bytes. With 60 buffered it is 60, reaching 120, and the 8-byte length then ends the
  // second block at 128.
  sha1_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  sha1_update(ctx, length, 8);
  for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->state[i]);
  // The context must go through sha1_init again before any reuse.
  explicit_bzero(ctx, sizeof *ctx);  // no trace of the message stays on the stack
}

// Pushes the raw 20-byte digest, not hex text.
CLIENT_API int lsha1(lua_State *L) {
  size_t len;
  const char *text = luaL_checklstring(L, 1, &len);
  SHA1_CTX ctx;
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_init(&ctx);
  sha1_update(&ctx, (const uint8_t *)text, len);
  sha1_final(&ctx, digest);
  lua_pushlstring(L, (const char *)digest, sizeof digest);
  return 1;
}

// A key longer than a block is replaced by its 20-byte digest, and a shorter one is copied. Either
// way the rest of block stays zero from its initializer. The outer hash absorbs key ^ 0x5C first
// and waits while the inner hash runs over key ^ 0x36 and the text. The outer hash then ends with
// the inner digest.
CLIENT_API int lhmac_sha1(lua_State *L) {
  constexpr size_t BLOCK = 64;
  size_t key_len, text_len;
  const uint8_t *key = (const uint8_t *)luaL_checklstring(L, 1, &key_len);
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 2, &text_len);

  uint8_t block[BLOCK] = {0};
  SHA1_CTX ctx;
  if (key_len > BLOCK) {
    sha1_init(&ctx);
    sha1_update(&ctx, key, key_len);
    sha1_final(&ctx, block);
  } else {
    memcpy(block, key, key_len);
  }

  SHA1_CTX outer;
  for (size_t i = 0; i < BLOCK; i++) block[i] ^= 0x5C;
  sha1_init(&outer);
  sha1_update(&outer, block, BLOCK);

  // 0x5C ^ 0x6A == 0x36: the outer mask becomes the inner one.
  for (size_t i = 0; i < BLOCK; i++) block[i] ^= 0x6A;
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_init(&ctx);
  sha1_update(&ctx, block, BLOCK);
  sha1_update(&ctx, text, text_len);
  sha1_final(&ctx, digest);
  // The masked key is wiped once both hashes have absorbed it, since the outer state already holds
  // all it needs.
  explicit_bzero(block, sizeof block);

  // sha1_update has taken the inner digest into the outer buffer, so sha1_final can write the
  // result over the same array.
  sha1_update(&outer, digest, sizeof digest);
  sha1_final(&outer, digest);
  lua_pushlstring(L, (const char *)digest, sizeof digest);
  return 1;
}
