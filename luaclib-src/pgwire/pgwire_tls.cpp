// TLS client sessions over memory buffers: OpenSSL does the handshake and
// the record layer, while the ciphertext goes in and out through Lua, over
// the node's sockets. A context holds the trust settings (which server
// certificates to accept); a session is one connection.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "pgwire.h"

namespace {

constexpr const char *CONTEXT_META = "orvane.pgwire.tlscontext";
constexpr const char *SESSION_META = "orvane.pgwire.tlssession";

struct tls_context {
  SSL_CTX *ctx;
  bool verify;
};

struct tls_session {
  SSL *ssl;
  BIO *in;   // ciphertext from the server, fed by Lua
  BIO *out;  // ciphertext for the server, taken by Lua
};

// The reason of the last failure: OpenSSL's error queue, or the result of
// the certificate check.
int push_failure(lua_State *L, const char *what, SSL *ssl) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s: certificate verify failed: %s", what,
                    X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    return 2;
  }
  char buf[256];
  if (e) ERR_error_string_n(e, buf, sizeof(buf));
  else strcpy(buf, "unknown error");
  lua_pushnil(L);
  lua_pushfstring(L, "%s: %s", what, buf);
  return 2;
}

int lcontext_gc(lua_State *L) {
  auto *c = static_cast<tls_context *>(luaL_checkudata(L, 1, CONTEXT_META));
  if (c->ctx) SSL_CTX_free(c->ctx);
  c->ctx = nullptr;
  return 0;
}

// tls_context{ verify = true, cafile = path } -> a context, or nil and why.
// With verify (the default) the server's certificate must chain to the CA
// file's certificates, or to the system's when no file is given.
int ltls_context(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_getfield(L, 1, "verify");
  bool verify = lua_isnil(L, -1) || lua_toboolean(L, -1);
  lua_getfield(L, 1, "cafile");
  const char *cafile = luaL_optstring(L, -1, nullptr);
  auto *c = static_cast<tls_context *>(lua_newuserdatauv(L, sizeof(tls_context), 0));
  c->ctx = nullptr;
  c->verify = verify;
  luaL_setmetatable(L, CONTEXT_META);
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == nullptr) return push_failure(L, "tls", nullptr);
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    int ok = cafile ? SSL_CTX_load_verify_locations(c->ctx, cafile, nullptr) : SSL_CTX_set_default_verify_paths(c->ctx);
    if (ok != 1) return push_failure(L, cafile ? cafile : "the system's certificates", nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  }
  return 1;
}

tls_session *checksession(lua_State *L) {
  auto *s = static_cast<tls_session *>(luaL_checkudata(L, 1, SESSION_META));
  if (s->ssl == nullptr) luaL_error(L, "the TLS session is closed");
  return s;
}

int lsession_gc(lua_State *L) {
  auto *s = static_cast<tls_session *>(luaL_checkudata(L, 1, SESSION_META));
  if (s->ssl) SSL_free(s->ssl);  // frees both memory BIOs too
  s->ssl = nullptr;
  return 0;
}

// tls_session(context, host) -> a session for a connection to host (a name
// or an address), which the certificate must match when verifying.
int ltls_session(lua_State *L) {
  auto *c = static_cast<tls_context *>(luaL_checkudata(L, 1, CONTEXT_META));
  const char *host = luaL_checkstring(L, 2);
  auto *s = static_cast<tls_session *>(lua_newuserdatauv(L, sizeof(tls_session), 1));
  s->ssl = nullptr;
  luaL_setmetatable(L, SESSION_META);
  lua_pushvalue(L, 1);  // the session keeps its context alive
  lua_setiuservalue(L, -2, 1);
  s->ssl = SSL_new(c->ctx);
  if (s->ssl == nullptr) return push_failure(L, "tls", nullptr);
  s->in = BIO_new(BIO_s_mem());
  s->out = BIO_new(BIO_s_mem());
  if (s->in == nullptr || s->out == nullptr) {
    BIO_free(s->in);
    BIO_free(s->out);
    return push_failure(L, "tls", nullptr);
  }
  SSL_set_bio(s->ssl, s->in, s->out);
  SSL_set_connect_state(s->ssl);
  unsigned char addr[16];
  bool is_ip = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
  if (!is_ip) SSL_set_tlsext_host_name(s->ssl, host);
  if (c->verify) {
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host) : SSL_set1_host(s->ssl, host);
    if (ok != 1) return push_failure(L, "tls host", nullptr);
  }
  return 1;
}

// session:feed(bytes): ciphertext received from the server.
int lfeed(lua_State *L) {
  tls_session *s = checksession(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  if (len > 0 && BIO_write(s->in, data, int(len)) != int(len)) return luaL_error(L, "not enough memory");
  return 0;
}

// session:output() -> ciphertext to send to the server ("" when none).
int loutput(lua_State *L) {
  tls_session *s = checksession(L);
  char *p;
  long n = BIO_get_mem_data(s->out, &p);
  lua_pushlstring(L, n > 0 ? p : "", n > 0 ? size_t(n) : 0);
  (void)BIO_reset(s->out);
  return 1;
}

// session:handshake() -> true once done, false while it needs more input
// (send output() first); nil and why when it failed.
int lhandshake(lua_State *L) {
  tls_session *s = checksession(L);
  ERR_clear_error();
  int rc = SSL_do_handshake(s->ssl);
  if (rc == 1) {
    lua_pushboolean(L, 1);
    return 1;
  }
  int err = SSL_get_error(s->ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    lua_pushboolean(L, 0);
    return 1;
  }
  return push_failure(L, "tls handshake", s->ssl);
}

// session:write(plain): encrypts into the output (memory never refuses).
int lwrite(lua_State *L) {
  tls_session *s = checksession(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  ERR_clear_error();
  size_t done = 0;
  while (done < len) {
    size_t n = 0;
    if (SSL_write_ex(s->ssl, data + done, len - done, &n) != 1) return push_failure(L, "tls write", s->ssl);
    done += n;
  }
  lua_pushboolean(L, 1);
  return 1;
}

// session:read() -> the plaintext decrypted so far ("" when a record is
// still incomplete); nil and "closed" after the server's close, nil and
// why on an error.
int lread(lua_State *L) {
  tls_session *s = checksession(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  ERR_clear_error();
  for (;;) {
    char *dst = luaL_prepbuffsize(&b, 16384);
    size_t n = 0;
    if (SSL_read_ex(s->ssl, dst, 16384, &n) == 1) {
      luaL_addsize(&b, n);
      continue;
    }
    int err = SSL_get_error(s->ssl, 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      lua_pushnil(L);
      lua_pushliteral(L, "closed");
      return 2;
    }
    return push_failure(L, "tls read", s->ssl);
  }
  luaL_pushresult(&b);
  return 1;
}

}  // namespace

void pgwire_tls_register(lua_State *L) {
  if (luaL_newmetatable(L, CONTEXT_META)) {
    lua_pushcfunction(L, lcontext_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  if (luaL_newmetatable(L, SESSION_META)) {
    lua_pushcfunction(L, lsession_gc);
    lua_setfield(L, -2, "__gc");
    const luaL_Reg methods[] = {{"feed", lfeed},   {"output", loutput}, {"handshake", lhandshake},
                                {"write", lwrite}, {"read", lread},     {nullptr, nullptr}};
    luaL_newlib(L, methods);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  const luaL_Reg funcs[] = {{"tls_context", ltls_context}, {"tls_session", ltls_session}, {nullptr, nullptr}};
  luaL_setfuncs(L, funcs, 0);
}
