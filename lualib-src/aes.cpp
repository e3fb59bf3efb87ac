// AES (FIPS 197) with PKCS#7 padding in ECB or CBC mode, the process-wide
// cipher state behind the crypt library's setaeskey, aesencode and aesdecode,
// and those three Lua functions.
//
// The state is kept byte by byte in the standard's order: byte r + 4c is row
// r of column c. The S-box and the multiplication tables are derived from
// the field GF(2^8) at compile time rather than typed in.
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

constexpr byte_table make_mul(uint8_t k) {
  byte_table m{};
  for (int x = 0; x < 256; x++) m.t[x] = gmul((uint8_t)x, k);
  return m;
}

constexpr byte_table INV_SBOX = make_inverse(SBOX);
constexpr byte_table MUL2 = make_mul(2), MUL3 = make_mul(3), MUL9 = make_mul(9),
                     MUL11 = make_mul(11), MUL13 = make_mul(13), MUL14 = make_mul(14);

inline void add_round_key(uint8_t s[16], const uint8_t *k) {
  for (int i = 0; i < 16; i++) s[i] ^= k[i];
}

void encrypt_block(const AESInfo_t *info, uint8_t s[16]) {
  const uint8_t *rk = info->expandKey;
  add_round_key(s, rk);
  for (int round = 1; round <= info->Nr; round++) {
    uint8_t t[16];
    for (int c = 0; c < 4; c++) {
      // SubBytes and ShiftRows: row r of column c comes from column c + r.
      uint8_t a0 = SBOX.t[s[4 * c]], a1 = SBOX.t[s[1 + 4 * ((c + 1) & 3)]],
              a2 = SBOX.t[s[2 + 4 * ((c + 2) & 3)]], a3 = SBOX.t[s[3 + 4 * ((c + 3) & 3)]];
      if (round == info->Nr) {
        t[4 * c] = a0, t[4 * c + 1] = a1, t[4 * c + 2] = a2, t[4 * c + 3] = a3;
      } else {
        t[4 * c] = MUL2.t[a0] ^ MUL3.t[a1] ^ a2 ^ a3;
        t[4 * c + 1] = a0 ^ MUL2.t[a1] ^ MUL3.t[a2] ^ a3;
        t[4 * c + 2] = a0 ^ a1 ^ MUL2.t[a2] ^ MUL3.t[a3];
        t[4 * c + 3] = MUL3.t[a0] ^ a1 ^ a2 ^ MUL2.t[a3];
      }
    }
    for (int i = 0; i < 16; i++) s[i] = t[i] ^ rk[16 * round + i];
  }
}

void decrypt_block(const AESInfo_t *info, uint8_t s[16]) {
  const uint8_t *rk = info->expandKey;
  add_round_key(s, rk + 16 * info->Nr);
  for (int round = info->Nr - 1; round >= 0; round--) {
    uint8_t t[16];
    // InvShiftRows and InvSubBytes: row r of column c moves to column c + r.
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 4; r++) t[r + 4 * ((c + r) & 3)] = INV_SBOX.t[s[r + 4 * c]];
    add_round_key(t, rk + 16 * round);
    if (round == 0) {
      memcpy(s, t, 16);
      break;
    }
    for (int c = 0; c < 4; c++) {
      uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
      s[4 * c] = MUL14.t[a0] ^ MUL11.t[a1] ^ MUL13.t[a2] ^ MUL9.t[a3];
      s[4 * c + 1] = MUL9.t[a0] ^ MUL14.t[a1] ^ MUL11.t[a2] ^ MUL13.t[a3];
      s[4 * c + 2] = MUL13.t[a0] ^ MUL9.t[a1] ^ MUL14.t[a2] ^ MUL11.t[a3];
      s[4 * c + 3] = MUL11.t[a0] ^ MUL13.t[a1] ^ MUL9.t[a2] ^ MUL14.t[a3];
    }
  }
}

const uint8_t ZERO_IV[16] = {0};

inline const uint8_t *iv_of(const AESInfo_t *info) { return info->pIV ? info->pIV : ZERO_IV; }

// The ciphers over a size_t length; the exported forms narrow it to 32 bits.
size_t aes_encrypt(const AESInfo_t *info, const uint8_t *in, uint8_t *out, size_t len) {
  if (in != out) memmove(out, in, len);
  size_t n = (len & ~(size_t)15) + 16;
  memset(out + len, (int)(n - len), n - len);
  const uint8_t *chain = iv_of(info);
  for (size_t i = 0; i < n; i += 16) {
    uint8_t *block = out + i;
    if (info->mode == AES_MODE_CBC) {
      for (int j = 0; j < 16; j++) block[j] ^= chain[j];
      chain = block;
    }
    encrypt_block(info, block);
  }
  return n;
}

size_t aes_decrypt(const AESInfo_t *info, uint8_t *out, const uint8_t *in, size_t len) {
  if (in != out) memmove(out, in, len);
  // Last block first, so that in CBC mode each block still finds the
  // ciphertext of the one before it.
  for (size_t i = len / 16; i-- > 0;) {
    uint8_t *block = out + 16 * i;
    decrypt_block(info, block);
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
