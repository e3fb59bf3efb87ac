// Socket addresses: name resolution on the calling thread, binding, the
// text forms, and the UDP address encoding (socket_server.h). Knows
// nothing of slots.
#ifndef ORVANE_SOCKET_ADDRESS_H
#define ORVANE_SOCKET_ADDRESS_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Room for an IPv4 or an IPv6 socket address.
union sockaddr_any {
  struct sockaddr s;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
};

// The addresses of host:port for TCP or UDP (`protocol`), looked up on the
// calling thread: 0, or the resolver's error code (EAI_SERVICE for a port
// out of range). The caller frees the list.
int address_resolve(const char *host, int port, int protocol, struct addrinfo **list);

// A socket of `protocol` bound to host:port (every address when host is
// null or empty), with SO_REUSEADDR: its descriptor and *family, or -1
// with *reason saying why (a static text).
int address_bind(const char *host, int port, int protocol, int *family, const char **reason);

// "addr:port" (or "addr" without the port) of an IPv4 or IPv6 socket
// address in buffer; false, and buffer empty, when it cannot be written.
bool address_text(const struct sockaddr *sa, bool with_port, char *buffer, size_t sz);

// The port of an IPv4 or IPv6 socket address, or -1 for another family.
int address_port(const struct sockaddr *sa);

// Bytes of the UDP encoding that starts with `encoding`'s protocol code;
// 0 when the code is neither.
int udp_address_size(const uint8_t *encoding);

// The UDP encoding of an IPv4 or IPv6 socket address into out (room for
// SOCKET_UDP_IPV6_SIZE): its size, or 0 for another family.
int udp_address_encode(const struct sockaddr *sa, uint8_t *out);

// The socket address of an encoding of the protocol `protocol`: its length,
// or 0 when the encoding is of the other protocol or of none.
socklen_t udp_address_decode(const uint8_t *encoding, int protocol, sockaddr_any *sa);

// host:port resolved for UDP and encoded into out: the encoding's size, or
// 0 with *reason saying why (the resolver's text, or no IPv4 or IPv6
// address).
int address_resolve_udp(const char *host, int port, uint8_t *out, const char **reason);

#endif
