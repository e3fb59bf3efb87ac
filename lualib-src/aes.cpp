// AES (FIPS 197) with PKCS#7 padding in ECB or CBC mode, the process-wide
// cipher state behind the crypt library's setaeskey, aesencode and aesdecode,
// and those three Lua functions.
//
// The state is kept byte by byte in the standard's order: byte r + 4c is row
// r of column c. The S-box and the round tables are derived from the field
// GF(2^8) at compile time rather than typed in.
#include <string.h>

#include "aes.h"
#include "client_api.h"

namespace {

constexpr uint8_t xtime(uint8_t a) { return (uint8_t)(a << 1 ^ (a & 0x80 ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (; b; b >>= 1, a = xtime(a))
    if (b & 1) p ^= a;
  return p;
}

struct byte_table {
  uint8_t t[256];
};

constexpr uint8_t rotl8(uint8_t v, int n) { return (uint8_t)(v << n | v >> (8 - n)); }

// The S-box: the multiplicative inverse (0 for 0) followed by the affine
// map. Inverses come from powers of the generator 3: 3^i * 3^(255-i) = 1.
constexpr byte_table make_sbox() {
  byte_table pow{}, log{}, s{};
  uint8_t p = 1;
  for (int i = 0; i < 255; i++) {
    pow.t[i] = p;
    log.t[p] = (uint8_t)i;
    p = gmul(p, 3);
  }
  for (int x = 0; x < 256; x++) {
    uint8_t inv = x ? pow.t[(255 - log.t[x]) % 255] : 0;
    s.t[x] = (uint8_t)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

constexpr byte_table SBOX = make_sbox();
static_assert(SBOX.t[0x00] == 0x63 && SBOX.t[0x53] == 0xed, "S-box differs from FIPS 197");

constexpr byte_table make_inverse(const byte_table &s) {
  byte_table inv{};
  for (int x = 0; x < 256; x++) inv.t[s.t[x]] = (uint8_t)x;
  return inv;
}

constexpr byte_table INV_SBOX = make_inverse(SBOX);

// The rounds work on the four columns as 32-bit words, row 0 in the low
// byte. A round table maps a byte to its column's share of SubBytes (or its
// inverse) followed by MixColumns (or its inverse); the tables for rows 1-3
// are the row-0 table rotated by one byte per row.
struct word_table {
  uint32_t t[256];
};

constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t)b0 | (uint32_t)b1 << 8 | (uint32_t)b2 << 16 | (uint32_t)b3 << 24;
}

constexpr uint32_t rotl32(uint32_t v, int n) { return n ? v << n | v >> (32 - n) : v; }

constexpr word_table make_round_table(const byte_table &box, uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3,
                                      int row) {
  word_table w{};
  for (int x = 0; x < 256; x++) {
    uint8_t s = box.t[x];
    w.t[x] = rotl32(column(gmul(s, m0), gmul(s, m1), gmul(s, m2), gmul(s, m3)), 8 * row);
  }
  return w;
}

// MixColumns' first column is (2 1 1 3), InvMixColumns' is (14 9 13 11).
constexpr word_table TE[4] = {make_round_table(SBOX, 2, 1, 1, 3, 0), make_round_table(SBOX, 2, 1, 1, 3, 1),
                              make_round_table(SBOX, 2, 1, 1, 3, 2), make_round_table(SBOX, 2, 1, 1, 3, 3)};
constexpr word_table TD[4] = {make_round_table(INV_SBOX, 14, 9, 13, 11, 0),
                              make_round_table(INV_SBOX, 14, 9, 13, 11, 1),
                              make_round_table(INV_SBOX, 14, 9, 13, 11, 2),
                              make_round_table(INV_SBOX, 14, 9, 13, 11, 3)};

inline uint32_t load_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void store_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

inline uint8_t byte_of(uint32_t w, int row) { return (uint8_t)(w >> (8 * row)); }

constexpr int MAX_ROUND_WORDS = 60;

// The round keys as words (4·(Nr + 1) of them).
void encrypt_keys(const AESInfo_t *info, uint32_t rk[MAX_ROUND_WORDS]) {
  for (int i = 0; i < 4 * (info->Nr + 1); i++) rk[i] = load_le32(info->expandKey + 4 * i);
}

// The equivalent inverse cipher's keys: round keys 1 to Nr - 1 go through
// InvMixColumns, so that it can be applied after the key addition. TD[r] of
// SBOX[x] is InvMixColumns of x standing in row r.
void decrypt_keys(const AESInfo_t *info, uint32_t dk[MAX_ROUND_WORDS]) {
  encrypt_keys(info, dk);
  for (int i = 4; i < 4 * info->Nr; i++) {
    uint32_t w = dk[i];
    dk[i] = TD[0].t[SBOX.t[byte_of(w, 0)]] ^ TD[1].t[SBOX.t[byte_of(w, 1)]] ^
            TD[2].t[SBOX.t[byte_of(w, 2)]] ^ TD[3].t[SBOX.t[byte_of(w, 3)]];
  }
}

// One round on columns a, b, c, d: row r of output column i comes from input
// column i + r for the cipher (ShiftRows) and i - r for the inverse.
#define ROUND_COLUMN(T, k, a, b, c, d) \
  (T[0].t[byte_of(a, 0)] ^ T[1].t[byte_of(b, 1)] ^ T[2].t[byte_of(c, 2)] ^ T[3].t[byte_of(d, 3)] ^ (k))

void encrypt_block(const uint32_t *rk, int nr, uint8_t block[16]) {
  uint32_t s0 = load_le32(block) ^ rk[0], s1 = load_le32(block + 4) ^ rk[1],
           s2 = load_le32(block + 8) ^ rk[2], s3 = load_le32(block + 12) ^ rk[3];
  for (int round = 1; round < nr; round++) {
    const uint32_t *k = rk + 4 * round;
    uint32_t t0 = ROUND_COLUMN(TE, k[0], s0, s1, s2, s3), t1 = ROUND_COLUMN(TE, k[1], s1, s2, s3, s0),
             t2 = ROUND_COLUMN(TE, k[2], s2, s3, s0, s1), t3 = ROUND_COLUMN(TE, k[3], s3, s0, s1, s2);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  const uint32_t s[4] = {s0, s1, s2, s3};
  for (int c = 0; c < 4; c++)
    store_le32(block + 4 * c, column(SBOX.t[byte_of(s[c], 0)], SBOX.t[byte_of(s[(c + 1) & 3], 1)],
                                     SBOX.t[byte_of(s[(c + 2) & 3], 2)], SBOX.t[byte_of(s[(c + 3) & 3], 3)]) ^
                                  rk[4 * nr + c]);
}

void decrypt_block(const uint32_t *dk, int nr, uint8_t block[16]) {
  const uint32_t *k = dk + 4 * nr;
  uint32_t s0 = load_le32(block) ^ k[0], s1 = load_le32(block + 4) ^ k[1],
           s2 = load_le32(block + 8) ^ k[2], s3 = load_le32(block + 12) ^ k[3];
  for (int round = nr - 1; round > 0; round--) {
    k = dk + 4 * round;
    uint32_t t0 = ROUND_COLUMN(TD, k[0], s0, s3, s2, s1), t1 = ROUND_COLUMN(TD, k[1], s1, s0, s3, s2),
             t2 = ROUND_COLUMN(TD, k[2], s2, s1, s0, s3), t3 = ROUND_COLUMN(TD, k[3], s3, s2, s1, s0);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  const uint32_t s[4] = {s0, s1, s2, s3};
  for (int c = 0; c < 4; c++)
    store_le32(block + 4 * c,
               column(INV_SBOX.t[byte_of(s[c], 0)], INV_SBOX.t[byte_of(s[(c + 3) & 3], 1)],
                      INV_SBOX.t[byte_of(s[(c + 2) & 3], 2)], INV_SBOX.t[byte_of(s[(c + 1) & 3], 3)]) ^
                   dk[c]);
}

#undef ROUND_COLUMN

const uint8_t ZERO_IV[16] = {0};

inline const uint8_t *iv_of(const AESInfo_t *info) { return info->pIV ? info->pIV : ZERO_IV; }

// The ciphers over a size_t length; the exported forms narrow it to 32 bits.
size_t aes_encrypt(const AESInfo_t *info, const uint8_t *in, uint8_t *out, size_t len) {
  if (in != out) memmove(out, in, len);
  size_t n = (len & ~(size_t)15) + 16;
  memset(out + len, (int)(n - len), n - len);
  uint32_t rk[MAX_ROUND_WORDS];
  encrypt_keys(info, rk);
  const uint8_t *chain = iv_of(info);
  for (size_t i = 0; i < n; i += 16) {
    uint8_t *block = out + i;
    if (info->mode == AES_MODE_CBC) {
      for (int j = 0; j < 16; j++) block[j] ^= chain[j];
      chain = block;
    }
    encrypt_block(rk, info->Nr, block);
  }
  return n;
}

size_t aes_decrypt(const AESInfo_t *info, uint8_t *out, const uint8_t *in, size_t len) {
  if (in != out) memmove(out, in, len);
  uint32_t dk[MAX_ROUND_WORDS];
  decrypt_keys(info, dk);
  // Last block first, so that in CBC mode each block still finds the
  // ciphertext of the one before it.
  for (size_t i = len / 16; i-- > 0;) {
    uint8_t *block = out + 16 * i;
    decrypt_block(dk, info->Nr, block);
    if (info->mode == AES_MODE_CBC) {
      const uint8_t *prev = i ? block - 16 : iv_of(info);
      for (int j = 0; j < 16; j++) block[j] ^= prev[j];
    }
  }
  if (len % 16 != 0 || len == 0) return 0;
  size_t p = out[len - 1];
  return p <= len ? len - p : 0;
}

}  // namespace

// The build's vector for CBC use from native code; the Lua functions use ECB.
unsigned char aes_IV[16] = {'o', 'r', 'v', 'a', 'n', 'e', '-', 'c', 'l', 'i', 'e', 'n', 't', '-', 'i', 'v'};
AESInfo_t aesInfo;

void AESInit(AESInfo_t *info) {
  switch (info->type) {
    case AES192: info->Nk = 6, info->Nr = 12; break;
    case AES256: info->Nk = 8, info->Nr = 14; break;
    default: info->Nk = 4, info->Nr = 10; break;
  }
  const int nk = info->Nk, words = 4 * (info->Nr + 1);
  uint8_t *w = info->expandKey;
  memcpy(w, info->key, 4 * (size_t)nk);
  uint8_t rcon = 1;
  for (int i = nk; i < words; i++) {
    uint8_t t[4] = {w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
    if (i % nk == 0) {
      uint8_t t0 = t[0];
      t[0] = (uint8_t)(SBOX.t[t[1]] ^ rcon);
      t[1] = SBOX.t[t[2]];
      t[2] = SBOX.t[t[3]];
      t[3] = SBOX.t[t0];
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      for (uint8_t &b : t) b = SBOX.t[b];
    }
    for (int j = 0; j < 4; j++) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
  }
}

uint32_t AESEncrypt(AESInfo_t *info, const unsigned char *pPlainText, unsigned char *pCipherText,
                    uint32_t dataLen) {
  if (dataLen > UINT32_MAX - 16) return 0;  // the padded length would not fit the result
  return (uint32_t)aes_encrypt(info, pPlainText, pCipherText, dataLen);
}

uint32_t AESDecrypt(AESInfo_t *info, unsigned char *pPlainText, const unsigned char *pCipherText,
                    uint32_t dataLen) {
  return (uint32_t)aes_decrypt(info, pPlainText, pCipherText, dataLen);
}

void set_aes_key(const unsigned char *key) {
  aesInfo.type = AES256;
  aesInfo.mode = AES_MODE_ECB;
  aesInfo.key = key;
  aesInfo.pIV = aes_IV;
  AESInit(&aesInfo);
}

uint32_t my_aes_encrypt(const unsigned char *sou_data, unsigned char *enc_data, uint32_t len) {
  return AESEncrypt(&aesInfo, sou_data, enc_data, len);
}

uint32_t my_aes_decrypt(const unsigned char *enc_data, unsigned char *dec_data, uint32_t len) {
  return AESDecrypt(&aesInfo, dec_data, enc_data, len);
}

// ---- Lua functions ---------------------------------------------------------------

constexpr size_t AES_KEY_BYTES = 32;

// A key shorter than 32 bytes is completed with zero bytes, so that no byte
// past the end of the string is ever read; longer keys use their first 32.
int lsetaeskey(lua_State *L) {
  size_t len;
  const char *key = luaL_checklstring(L, 1, &len);
  if (len == 0) luaL_error(L, "error aes key ");
  uint8_t block[AES_KEY_BYTES] = {0};
  memcpy(block, key, len < AES_KEY_BYTES ? len : AES_KEY_BYTES);
  set_aes_key(block);
  aesInfo.key = nullptr;  // the copy ends with this call; the schedule holds the key
  explicit_bzero(block, sizeof block);
  return 1;  // the topmost argument
}

static void check_key_set(lua_State *L) {
  if (aesInfo.Nr == 0) luaL_error(L, "error aes key not set");
}

// Both functions work in a buffer sized to the input (on the stack when
// small), so there is no upper limit to the data besides Lua's own.
int laesencode(lua_State *L) {
  size_t len;
  const uint8_t *data = (const uint8_t *)luaL_checklstring(L, 1, &len);
  if (len == 0) luaL_error(L, "error aes laesencode ");
  check_key_set(L);
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, (len & ~(size_t)15) + 16, small);
  size_t n = aes_encrypt(&aesInfo, data, out, len);
  lua_pushlstring(L, (const char *)out, n);
  return 1;
}

int laesdecode(lua_State *L) {
  size_t len;
  const uint8_t *data = (const uint8_t *)luaL_checklstring(L, 1, &len);
  if (len == 0) luaL_error(L, "error aes laesdecode  ");
  check_key_set(L);
  uint8_t small[CRYPT_SMALL_BUFFER];
  uint8_t *out = crypt_buffer(L, len, small);
  size_t n = aes_decrypt(&aesInfo, out, data, len);
  lua_pushlstring(L, (const char *)out, n);
  return 1;
}
