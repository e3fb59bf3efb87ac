// Shared declarations of the client module: the export marker and the
// native entry points that one source file of the module offers another.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lua.hpp>

// The module is built with hidden visibility; only what carries this marker
// is visible to the process that loads it.
#define CLIENT_API extern "C" __attribute__((visibility("default")))

// lsha1.cpp
struct SHA1_CTX {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64];
};
constexpr size_t SHA1_DIGEST_SIZE = 20;
void sha1_init(SHA1_CTX *ctx);
void sha1_update(SHA1_CTX *ctx, const uint8_t *data, size_t len);
void sha1_final(SHA1_CTX *ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
CLIENT_API int lsha1(lua_State *L);
CLIENT_API int lhmac_sha1(lua_State *L);

// des.cpp
constexpr int DES_SCHEDULE_WORDS = 32;
void des_key_schedule(const uint8_t key[8], uint32_t schedule[DES_SCHEDULE_WORDS]);
void des_reverse_schedule(uint32_t schedule[DES_SCHEDULE_WORDS]);
void des_crypt(const uint32_t schedule[DES_SCHEDULE_WORDS], const uint8_t in[8], uint8_t out[8]);
// Padding modes, indexes of the add and remove tables.
constexpr int PADDING_MODE_ISO7816_4 = 0;
constexpr int PADDING_MODE_PKCS7 = 1;
constexpr int PADDING_MODE_COUNT = 2;
using padding_add_fn = void (*)(uint8_t block[8], int offset);
using padding_remove_fn = int (*)(const uint8_t block[8]);  // padding length or -1
extern const padding_add_fn padding_add_func[PADDING_MODE_COUNT];
extern const padding_remove_fn padding_remove_func[PADDING_MODE_COUNT];
int ldesencode(lua_State *L);
int ldesdecode(lua_State *L);

// aes.cpp (the native AES interface itself is in aes.h)
int lsetaeskey(lua_State *L);
int laesencode(lua_State *L);
int laesdecode(lua_State *L);

// lua-crypt.cpp: result buffers shared by the crypt functions. Small results
// are built in the caller's stack buffer, larger ones in a userdata left to
// the collector, so that a Lua error never leaks memory.
constexpr size_t CRYPT_SMALL_BUFFER = 256;
uint8_t *crypt_buffer(lua_State *L, size_t size, uint8_t *small);
