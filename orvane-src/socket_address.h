// Socket addresses: name resolution on the calling thread, binding, the
// text form "addr:port", and the UDP address encoding.
#ifndef ORVANE_SOCKET_ADDRESS_H
#define ORVANE_SOCKET_ADDRESS_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "socket_slot.h"

union sockaddr_any {
  struct sockaddr s;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
};

int udp_address_encode(int protocol, const sockaddr_any *sa, uint8_t *udp_address);
socklen_t udp_address_decode(struct socket_slot *s, const uint8_t udp_address[UDP_ADDRESS_SIZE], sockaddr_any *sa);
int address_text(const sockaddr_any *u, char *buffer, size_t sz);
int address_resolve(const char *host, int port, int protocol, struct addrinfo **list);
int address_bind(const char *host, int port, int protocol, int *family, const char **reason);

#endif
