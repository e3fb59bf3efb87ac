// TLS for the cluster links (optional, OpenSSL): each connection runs a TLS
// session over memory buffers, since the node's socket server, not OpenSSL,
// owns the sockets. Both ends present a certificate signed by the cluster's
// CA; the node that opens a link also checks that the other's certificate
// names the host or address it dialled.
#ifndef ORVANE_HARBOR_TLS_H
#define ORVANE_HARBOR_TLS_H

#include <string>

struct harbor_tls;
struct tls_session;

// The node's TLS setup from PEM files; null with *why when one cannot be
// used (unreadable, a key others can read, a key that does not match).
harbor_tls *harbor_tls_new(const char *cert, const char *key, const char *ca, std::string *why);
void harbor_tls_free(harbor_tls *tls);

// A session of one connection: the connector's checks the acceptor's
// certificate against host (a name or an address).
tls_session *tls_session_new(harbor_tls *tls, bool connector, const std::string &host);
void tls_session_free(tls_session *s);

// Bytes from the socket: the plaintext they carry is appended to *plain,
// and what must go back (handshake records) to *wire. False with *why when
// the session failed (bad records, a certificate refused).
bool tls_session_receive(tls_session *s, const char *data, size_t n, std::string *plain, std::string *wire,
                         std::string *why);
// Plaintext to send: its records are appended to *wire. The connector's
// first call, with no plaintext, starts the handshake.
bool tls_session_send(tls_session *s, const char *data, size_t n, std::string *wire);
// Whether the handshake is over (plaintext may flow).
bool tls_session_ready(const tls_session *s);

#endif
