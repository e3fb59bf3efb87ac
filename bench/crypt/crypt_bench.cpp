// Throughput of client.crypt's SHA-1, AES-256 (ECB, PKCS#7) and DES (ECB,
// PKCS#7) on 64 KiB inputs, each called through the Lua API as a Lua
// program calls it, beside OpenSSL's EVP implementation of the same
// operation. The "MB/s" counter is in 10^6 bytes per second of input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

#include <lua.hpp>

extern "C" int luaopen_client_crypt(lua_State *L);

namespace {

constexpr size_t INPUT = 64 * 1024;

std::string input_bytes() {
  std::string s(INPUT, '\0');
  uint32_t x = 1;
  for (char &c : s) {
    x = x * 1103515245 + 12345;
    c = (char)(x >> 16);
  }
  return s;
}

void count(benchmark::State &state) {
  state.counters["MB/s"] =
      benchmark::Counter((double)state.iterations() * INPUT / 1e6, benchmark::Counter::kIsRate);
}

// A Lua state with the crypt table at index 1 and the input at index 2.
lua_State *crypt_state() {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "client.crypt", luaopen_client_crypt, 0);
  std::string in = input_bytes();
  lua_pushlstring(L, in.data(), in.size());
  return L;
}

// Calls crypt[name](args..., input) once per iteration.
void run_lua(benchmark::State &state, const char *name, const char *key, size_t key_len, bool mode) {
  lua_State *L = crypt_state();
  if (std::string(name) == "aesencode") {
    lua_getfield(L, 1, "setaeskey");
    lua_pushlstring(L, key, key_len);
    lua_call(L, 1, 0);
    key = nullptr;
  }
  for (auto _ : state) {
    lua_getfield(L, 1, name);
    int n = 1;
    if (key) {
      lua_pushlstring(L, key, key_len);
      n++;
    }
    lua_pushvalue(L, 2);
    if (mode) {
      lua_pushinteger(L, 1);  // PKCS#7, as OpenSSL pads
      n++;
    }
    lua_call(L, n, 1);
    benchmark::DoNotOptimize(lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  count(state);
  lua_close(L);
}

const char AES_KEY[] = "0123456789abcdef0123456789abcdef";
const char DES_KEY[] = "8bytekey";

void BM_sha1_client(benchmark::State &state) { run_lua(state, "sha1", nullptr, 0, false); }
void BM_aes256_client(benchmark::State &state) { run_lua(state, "aesencode", AES_KEY, 32, false); }
void BM_des_client(benchmark::State &state) { run_lua(state, "desencode", DES_KEY, 8, true); }

void BM_sha1_openssl(benchmark::State &state) {
  std::string in = input_bytes();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  count(state);
}

void run_openssl_cipher(benchmark::State &state, const EVP_CIPHER *cipher, const char *key) {
  if (cipher == nullptr) {
    state.SkipWithError("cipher not available");
    return;
  }
  std::string in = input_bytes();
  std::string out(INPUT + 32, '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, (const unsigned char *)key, nullptr);
    EVP_EncryptUpdate(ctx, (unsigned char *)out.data(), &len, (const unsigned char *)in.data(), (int)in.size());
    EVP_EncryptFinal_ex(ctx, (unsigned char *)out.data() + len, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  count(state);
}

void BM_aes256_openssl(benchmark::State &state) { run_openssl_cipher(state, EVP_aes_256_ecb(), AES_KEY); }

void BM_des_openssl(benchmark::State &state) {
  // Single DES lives in OpenSSL's legacy provider.
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  run_openssl_cipher(state, des, DES_KEY);
  EVP_CIPHER_free(des);
}

}  // namespace

BENCHMARK(BM_sha1_client);
BENCHMARK(BM_sha1_openssl);
BENCHMARK(BM_aes256_client);
BENCHMARK(BM_aes256_openssl);
BENCHMARK(BM_des_client);
BENCHMARK(BM_des_openssl);
BENCHMARK_MAIN();
