// TLS sessions of the cluster links over memory buffers: see harbor_tls.h.
#include "harbor_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>

// The node's TLS setup: one OpenSSL context that every session made from it shares, freed by
// harbor_tls_free.
struct harbor_tls {
  SSL_CTX *ctx;
};

// In receives the bytes read from the socket, and out collects the records OpenSSL writes for the
// socket; after SSL_set_bio only ssl is freed, which releases both.
struct tls_session {
  SSL *ssl;
  BIO *in, *out;  // socket bytes to OpenSSL, OpenSSL's bytes to the socket
};

namespace {

// Takes the oldest queued OpenSSL error and clears the queue, so that no stale error shows up in a
// later report; with an empty queue the text ends in "failed".
std::string openssl_error(const char *what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return std::string(what) + ": " + (e ? buf : "failed");
}

// Moves everything OpenSSL has written to out onto *wire, 16 KiB at a time, until a read returns
// nothing.
void drain(tls_session *s, std::string *wire) {
  char buf[16384];
  int n;
  while ((n = BIO_read(s->out, buf, sizeof(buf))) > 0) wire->append(buf, size_t(n));
}

// A failed step: only "wants more bytes" is not a failure.
bool step_ok(tls_session *s, int r, std::string *why) {
  int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
  // A certificate refused in verification gives a clearer reason than the error queue, so that
  // reason wins; the queue is still cleared.
  long verify = SSL_get_verify_result(s->ssl);
  if (verify != X509_V_OK) {
    *why = std::string("TLS: its certificate is refused: ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
  } else {
    *why = openssl_error("TLS");
  }
  return false;
}

}  // namespace

harbor_tls *harbor_tls_new(const char *cert, const char *key, const char *ca, std::string *why) {
  struct stat st;
  // The key must be a regular file with no group or other permission bits (077): mode 0640 is
  // refused, 0600 passes.
  if (stat(key, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = std::string("cluster_tls_key ") + key + " is not a readable file";
    return nullptr;
  }
  if (st.st_mode & 077) {
    *why = std::string("cluster_tls_key ") + key + " can be read or written by others: chmod 600 it";
    return nullptr;
  }
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return *why = openssl_error("TLS"), nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Both ends must show a certificate: an acceptor refuses a connector that sends none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    *why = openssl_error((std::string("cluster_tls_cert ") + cert).c_str());
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    *why = openssl_error((std::string("cluster_tls_key ") + key).c_str());
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    *why = "cluster_tls_key does not match cluster_tls_cert";
  } else if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
    *why = openssl_error((std::string("cluster_tls_ca ") + ca).c_str());
  } else {
    return new harbor_tls{ctx};
  }
  // Each failed branch above has already set *why.
  SSL_CTX_free(ctx);
  return nullptr;
}

void harbor_tls_free(harbor_tls *tls) {
  if (tls == nullptr) return;
  SSL_CTX_free(tls->ctx);
  delete tls;
}

tls_session *tls_session_new(harbor_tls *tls, bool connector, const std::string &host) {
  tls_session *s = new tls_session{SSL_new(tls->ctx), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
  SSL_set_bio(s->ssl, s->in, s->out);  // the session owns both now
  if (connector) {
    unsigned char addr[16];
    // An IPv4 or IPv6 literal is matched against the certificate's IP addresses; a name is matched
    // against its host names and is also sent as SNI.
    bool ip = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host.c_str());
    } else {
      SSL_set1_host(s->ssl, host.c_str());
      SSL_set_tlsext_host_name(s->ssl, host.c_str());
    }
    SSL_set_connect_state(s->ssl);
  } else {
    SSL_set_accept_state(s->ssl);
  }
  return s;
}

void tls_session_free(tls_session *s) {
  if (s == nullptr) return;
  SSL_free(s->ssl);
  delete s;
}

bool tls_session_receive(tls_session *s, const char *data, size_t n, std::string *plain, std::string *wire,
                         std::string *why) {
  BIO_write(s->in, data, int(n));
  bool ok = true;
  // The handshake goes first; once it finishes, plaintext is read in the same call, so application
  // data that arrives with the last handshake records is not left waiting.
  if (!SSL_is_init_finished(s->ssl)) {
    int r = SSL_do_handshake(s->ssl);
    if (r != 1) ok = step_ok(s, r, why);
  }
  if (ok && SSL_is_init_finished(s->ssl)) {
    char buf[16384];
    int r;
    while ((r = SSL_read(s->ssl, buf, sizeof(buf))) > 0) plain->append(buf, size_t(r));
    // A read that runs out of input ends in WANT_READ, which counts as success.
    ok = step_ok(s, r, why);
  }
  // Drained even on failure, so that alerts still reach *wire.
  drain(s, wire);
  return ok;
}

bool tls_session_send(tls_session *s, const char *data, size_t n, std::string *wire) {
  bool ok = true;
  // With no plaintext the call only pushes the handshake along, and its failure text is dropped.
  if (n == 0) {
    int r = SSL_do_handshake(s->ssl);
    std::string ignored;
    if (r != 1) ok = step_ok(s, r, &ignored);
  } else {
    // Only a write that takes the whole plaintext counts as success.
    ok = SSL_write(s->ssl, data, int(n)) == int(n);
  }
  drain(s, wire);
  return ok;
}

bool tls_session_ready(const tls_session *s) { return SSL_is_init_finished(s->ssl); }
