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

union sockaddr_all {
  struct sockaddr s;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
};

int gen_udp_address(int protocol, const sockaddr_all *sa, uint8_t *udp_address);
socklen_t udp_socket_address(struct socket *s, const uint8_t udp_address[UDP_ADDRESS_SIZE], sockaddr_all *sa);
int getname(const sockaddr_all *u, char *buffer, size_t sz);
int resolve(const char *host, int port, int protocol, struct addrinfo **list);
int do_bind(const char *host, int port, int protocol, int *family, const char **reason);

#endif
