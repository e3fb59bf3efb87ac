// Single DES (FIPS 46-3) in electronic-codebook fashion, with the two block
// padding modes of the crypt library, and its Lua functions desencode and
// desdecode.
//
// Every table below is the standard's own, with bits numbered from 1 at the
// most significant end. The tables the rounds run on (the combined
// substitution-and-permutation tables and the byte tables of the initial and
// final permutations) are derived from them at compile time.
#include "client_api.h"

namespace {

constexpr uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t PERM[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                             23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                             41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                             44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t SBOX[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Output bit j (from the top of an out_bits-wide value) is input bit table[j]
// (from the top of an in_bits-wide value).
constexpr uint64_t permute(uint64_t in, const uint8_t *table, int in_bits, int out_bits) {
  uint64_t out = 0;
  for (int j = 0; j < out_bits; j++) out = out << 1 | ((in >> (in_bits - table[j])) & 1);
  return out;
}

// Each S-box row must be a permutation of 0..15: a cheap guard against a
// mistyped entry.
constexpr bool sboxes_well_formed() {
  for (const auto &box : SBOX)
    for (const auto &row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1u << v;
      if (seen != 0xffff) return false;
    }
  return true;
}
static_assert(sboxes_well_formed(), "a DES S-box row is not a permutation");

struct sp_tables {
  uint32_t t[8][64];
};

// S-box i applied to a 6-bit input, its 4 output bits put in place and passed
// through the round permutation.
constexpr sp_tables make_sp() {
  sp_tables sp{};
  for (int i = 0; i < 8; i++)
    for (int v = 0; v < 64; v++) {
      int row = (v >> 4 & 2) | (v & 1), col = v >> 1 & 15;
      uint64_t s = (uint64_t)SBOX[i][row][col] << (28 - 4 * i);
      sp.t[i][v] = (uint32_t)permute(s, PERM, 32, 32);
    }
  return sp;
}

struct byte_perm {
  uint64_t t[8][256];
};

// A 64-bit permutation split by input byte: OR-ing the eight entries of a
// block's bytes gives the permuted block.
constexpr byte_perm make_byte_perm(const uint8_t *table) {
  byte_perm p{};
  for (int b = 0; b < 8; b++)
    for (int v = 0; v < 256; v++) p.t[b][v] = permute((uint64_t)v << (56 - 8 * b), table, 64, 64);
  return p;
}

struct perm64 {
  uint8_t t[64];
};

constexpr perm64 inverse(const uint8_t *table) {
  perm64 inv{};
  for (int j = 0; j < 64; j++) inv.t[table[j] - 1] = (uint8_t)(j + 1);
  return inv;
}

constexpr perm64 FP = inverse(IP);
constexpr sp_tables SP = make_sp();
constexpr byte_perm IP_BYTES = make_byte_perm(IP);
constexpr byte_perm FP_BYTES = make_byte_perm(FP.t);

inline uint64_t apply(const byte_perm &p, uint64_t v) {
  uint64_t out = 0;
  for (int b = 0; b < 8; b++) out |= p.t[b][(v >> (56 - 8 * b)) & 0xff];
  return out;
}

// The cipher function f(R, K). The expansion E gives S-box i the 6 bits of R
// that start one bit before its 4-bit group (wrapping around), so group i is
// read straight off a 34-bit window of R.
inline uint32_t feistel(uint32_t r, uint32_t k0, uint32_t k1) {
  uint64_t x = (uint64_t)(r & 1) << 33 | (uint64_t)r << 1 | r >> 31;
  return SP.t[0][(x >> 28 & 63) ^ (k0 >> 18)] ^ SP.t[1][(x >> 24 & 63) ^ (k0 >> 12 & 63)] ^
         SP.t[2][(x >> 20 & 63) ^ (k0 >> 6 & 63)] ^ SP.t[3][(x >> 16 & 63) ^ (k0 & 63)] ^
         SP.t[4][(x >> 12 & 63) ^ (k1 >> 18)] ^ SP.t[5][(x >> 8 & 63) ^ (k1 >> 12 & 63)] ^
         SP.t[6][(x >> 4 & 63) ^ (k1 >> 6 & 63)] ^ SP.t[7][(x & 63) ^ (k1 & 63)];
}

}  // namespace

// Round i's 48-bit key is held as two words of 24 bits: S-box groups 0-3 in
// word 2i, groups 4-7 in word 2i+1.
void des_key_schedule(const uint8_t key[8], uint32_t schedule[DES_SCHEDULE_WORDS]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; i++) k = k << 8 | key[i];
  uint64_t cd = permute(k, PC1, 64, 56);
  uint32_t c = (uint32_t)(cd >> 28), d = (uint32_t)cd & 0xfffffff;
  for (int round = 0; round < 16; round++) {
    int s = SHIFTS[round];
    c = ((c << s) | (c >> (28 - s))) & 0xfffffff;
    d = ((d << s) | (d >> (28 - s))) & 0xfffffff;
    uint64_t sub = permute((uint64_t)c << 28 | d, PC2, 56, 48);
    schedule[2 * round] = (uint32_t)(sub >> 24);
    schedule[2 * round + 1] = (uint32_t)sub & 0xffffff;
  }
}

void des_reverse_schedule(uint32_t schedule[DES_SCHEDULE_WORDS]) {
  for (int i = 0; i < 8; i++) {
    int j = 15 - i;
    uint32_t t0 = schedule[2 * i], t1 = schedule[2 * i + 1];
    schedule[2 * i] = schedule[2 * j];
    schedule[2 * i + 1] = schedule[2 * j + 1];
    schedule[2 * j] = t0;
    schedule[2 * j + 1] = t1;
  }
}

void des_crypt(const uint32_t schedule[DES_SCHEDULE_WORDS], const uint8_t in[8], uint8_t out[8]) {
  uint64_t block = 0;
  for (int i = 0; i < 8; i++) block = block << 8 | in[i];
  block = apply(IP_BYTES, block);
  uint32_t l = (uint32_t)(block >> 32), r = (uint32_t)block;
  for (int round = 0; round < 16; round++) {
    uint32_t t = l ^ feistel(r, schedule[2 * round], schedule[2 * round + 1]);
    l = r;
    r = t;
  }
  block = apply(FP_BYTES, (uint64_t)r << 32 | l);  // the halves swap back before the final permutation
  for (int i = 7; i >= 0; i--) {
    out[i] = (uint8_t)block;
    block >>= 8;
  }
}

// ---- padding --------------------------------------------------------------------

static void padding_add_iso7816_4(uint8_t block[8], int offset) {
  block[offset] = 0x80;
  for (int i = offset + 1; i < 8; i++) block[i] = 0;
}

static void padding_add_pkcs7(uint8_t block[8], int offset) {
  for (int i = offset; i < 8; i++) block[i] = (uint8_t)(8 - offset);
}

static int padding_remove_iso7816_4(const uint8_t block[8]) {
  for (int i = 7; i >= 0; i--) {
    if (block[i] == 0) continue;
    return block[i] == 0x80 ? 8 - i : -1;
  }
  return -1;
}

static int padding_remove_pkcs7(const uint8_t block[8]) {
  int p = block[7];
  if (p < 1 || p > 8) return -1;
  for (int i = 8 - p; i < 7; i++)
    if (block[i] != p) return -1;
  return p;
}

const padding_add_fn padding_add_func[PADDING_MODE_COUNT] = {padding_add_iso7816_4, padding_add_pkcs7};
const padding_remove_fn padding_remove_func[PADDING_MODE_COUNT] = {padding_remove_iso7816_4,
                                                                   padding_remove_pkcs7};

// ---- Lua functions -----------------------------------------------------------------

static void des_key(lua_State *L, uint32_t schedule[DES_SCHEDULE_WORDS]) {
  size_t len;
  const char *key = luaL_checklstring(L, 1, &len);
  if (len != 8) luaL_error(L, "Invalid key size %I, need 8 bytes", (lua_Integer)len);
  des_key_schedule((const uint8_t *)key, schedule);
}

static int check_padding_mode(lua_State *L) {
  lua_Integer mode = luaL_optinteger(L, 3, PADDING_MODE_ISO7816_4);
  if (mode < 0 || mode >= PADDING_MODE_COUNT) luaL_error(L, "Invalid padding mode %I", mode);
  return (int)mode;
}

int ldesencode(lua_State *L) {
  uint32_t schedule[DES_SCHEDULE_WORDS];
  des_key(L, schedule);
  size_t len;
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 2, &len);
  int mode = check_padding_mode(L);
  size_t out_len = (len + 8) & ~(size_t)7;
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, out_len, small);
  size_t i = 0;
  for (; len - i >= 8; i += 8) des_crypt(schedule, text + i, out + i);
  uint8_t tail[8];
  int n = (int)(len - i);
  for (int j = 0; j < n; j++) tail[j] = text[i + j];
  padding_add_func[mode](tail, n);
  des_crypt(schedule, tail, out + i);
  lua_pushlstring(L, (const char *)out, out_len);
  return 1;
}

int ldesdecode(lua_State *L) {
  uint32_t schedule[DES_SCHEDULE_WORDS];
  des_key(L, schedule);
  des_reverse_schedule(schedule);
  size_t len;
  const uint8_t *text = (const uint8_t *)luaL_checklstring(L, 2, &len);
  if (len == 0 || len % 8 != 0) luaL_error(L, "Invalid des crypt text length %I", (lua_Integer)len);
  int mode = check_padding_mode(L);
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, len, small);
  for (size_t i = 0; i < len; i += 8) des_crypt(schedule, text + i, out + i);
  int pad = padding_remove_func[mode](out + len - 8);
  if (pad < 0) luaL_error(L, "Invalid des crypt text");
  lua_pushlstring(L, (const char *)out, len - (size_t)pad);
  return 1;
}
