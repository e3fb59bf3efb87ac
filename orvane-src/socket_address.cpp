// Socket addresses: resolution, binding, text forms, the UDP encoding.
#include "socket_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

// --- UDP address encoding ----------------------------------------------------

int udp_address_encode(int protocol, const sockaddr_any *sa, uint8_t *udp_address) {
  udp_address[0] = (uint8_t)protocol;
  if (protocol == PROTO_UDP4) {
    memcpy(udp_address + 1, &sa->v4.sin_port, sizeof(sa->v4.sin_port));
    memcpy(udp_address + 3, &sa->v4.sin_addr, sizeof(sa->v4.sin_addr));
    return 7;
  }
  memcpy(udp_address + 1, &sa->v6.sin6_port, sizeof(sa->v6.sin6_port));
  memcpy(udp_address + 3, &sa->v6.sin6_addr, sizeof(sa->v6.sin6_addr));
  return 19;
}

socklen_t udp_address_decode(struct socket_slot *s, const uint8_t udp_address[UDP_ADDRESS_SIZE], sockaddr_any *sa) {
  int type = udp_address[0];
  if (type != s->protocol.load()) return 0;
  uint16_t port;
  memcpy(&port, udp_address + 1, sizeof(port));
  switch (type) {
    case PROTO_UDP4:
      memset(&sa->v4, 0, sizeof(sa->v4));
      sa->v4.sin_family = AF_INET;
      sa->v4.sin_port = port;
      memcpy(&sa->v4.sin_addr, udp_address + 3, sizeof(sa->v4.sin_addr));
      return sizeof(sa->v4);
    case PROTO_UDP6:
      memset(&sa->v6, 0, sizeof(sa->v6));
      sa->v6.sin6_family = AF_INET6;
      sa->v6.sin6_port = port;
      memcpy(&sa->v6.sin6_addr, udp_address + 3, sizeof(sa->v6.sin6_addr));
      return sizeof(sa->v6);
  }
  return 0;
}

int address_text(const sockaddr_any *u, char *buffer, size_t sz) {
  char tmp[INET6_ADDRSTRLEN];
  const void *sin_addr = (u->s.sa_family == AF_INET) ? (const void *)&u->v4.sin_addr : (const void *)&u->v6.sin6_addr;
  int port = ntohs(u->s.sa_family == AF_INET ? u->v4.sin_port : u->v6.sin6_port);
  if (inet_ntop(u->s.sa_family, sin_addr, tmp, sizeof(tmp))) {
    snprintf(buffer, sz, "%s:%d", tmp, port);
    return 1;
  }
  buffer[0] = '\0';
  return 0;
}

// The addresses of host:port for TCP or UDP (`protocol`), looked up on the
// calling thread: 0, or the resolver's error code (EAI_SERVICE for a port
// out of range).
int address_resolve(const char *host, int port, int protocol, struct addrinfo **list) {
  *list = nullptr;
  if (port < 0 || port > 65535) return EAI_SERVICE;
  char portstr[16];
  snprintf(portstr, sizeof(portstr), "%d", port);
  struct addrinfo ai_hints;
  memset(&ai_hints, 0, sizeof(ai_hints));
  ai_hints.ai_family = AF_UNSPEC;
  assert(protocol == IPPROTO_TCP || protocol == IPPROTO_UDP);
  ai_hints.ai_socktype = protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
  ai_hints.ai_protocol = protocol;
  int status = getaddrinfo(host, portstr, &ai_hints, list);
  if (status != 0) *list = nullptr;
  return status;
}

// A socket bound to host:port, or -1 with *reason saying why.
int address_bind(const char *host, int port, int protocol, int *family, const char **reason) {
  if (port < 0 || port > 65535) {
    *reason = "invalid port";
    return -1;
  }
  if (host == nullptr || host[0] == 0) host = "0.0.0.0";
  struct addrinfo *ai_list = nullptr;
  int status = address_resolve(host, port, protocol, &ai_list);
  if (status != 0) {
    *reason = gai_strerror(status);
    return -1;
  }
  *family = ai_list->ai_family;
  int fd = ::socket(*family, ai_list->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = strerror(errno);
    freeaddrinfo(ai_list);
    return -1;
  }
  int reuse = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1 ||
      bind(fd, ai_list->ai_addr, ai_list->ai_addrlen) != 0) {
    *reason = strerror(errno);
    close(fd);
    freeaddrinfo(ai_list);
    return -1;
  }
  freeaddrinfo(ai_list);
  return fd;
}

const char *socket_server_udp_address(struct socket_server *, const struct socket_message *msg, int *addrsz) {
  const uint8_t *address = (const uint8_t *)(msg->data + msg->ud);
  switch (address[0]) {
    case PROTO_UDP4:
      *addrsz = 7;
      break;
    case PROTO_UDP6:
      *addrsz = 19;
      break;
    default:
      return nullptr;
  }
  return (const char *)address;
}
