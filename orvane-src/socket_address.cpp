// Socket addresses: resolution, binding, text forms, the UDP encoding.
#include "socket_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "socket_server.h"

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
  // On failure getaddrinfo leaves the list undefined, so it is reset to null and callers can test
  // it instead of freeing it.
  if (status != 0) *list = nullptr;
  return status;
}

// Opens and binds a socket on the first address that resolution returns, and gives its family
// through `family`. It returns the descriptor, or -1 with `reason` pointing at a static message; a
// failure after the socket opens closes it first.
int address_bind(const char *host, int port, int protocol, int *family, const char **reason) {
  if (port < 0 || port > 65535) {
    *reason = "invalid port";
    return -1;
  }
  // An empty or null host binds the IPv4 wildcard, so such a bind takes no IPv6 traffic.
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
  // SO_REUSEADDR must be set before bind so that a port still held by a closed connection's
  // lingering state can be bound again.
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

bool address_text(const struct sockaddr *sa, bool with_port, char *buffer, size_t sz) {
  const sockaddr_any *u = reinterpret_cast<const sockaddr_any *>(sa);
  const void *addr = sa->sa_family == AF_INET ? (const void *)&u->v4.sin_addr : (const void *)&u->v6.sin6_addr;
  char tmp[INET6_ADDRSTRLEN];
  if ((sa->sa_family != AF_INET && sa->sa_family != AF_INET6) ||
      inet_ntop(sa->sa_family, addr, tmp, sizeof(tmp)) == nullptr) {
    buffer[0] = '\0';
    return false;
  }
  if (with_port)
    snprintf(buffer, sz, "%s:%d", tmp, address_port(sa));
  else
    snprintf(buffer, sz, "%s", tmp);
  return true;
}

// Gives the port in host byte order, or -1 for a family other than IPv4 or IPv6.
int address_port(const struct sockaddr *sa) {
  const sockaddr_any *u = reinterpret_cast<const sockaddr_any *>(sa);
  switch (sa->sa_family) {
    case AF_INET:
      return ntohs(u->v4.sin_port);
    case AF_INET6:
      return ntohs(u->v6.sin6_port);
  }
  return -1;
}

// The first byte of an encoding selects its size; an unknown type gives 0, which callers treat as
// no address.
int udp_address_size(const uint8_t *encoding) {
  switch (encoding[0]) {
    case SOCKET_UDP_IPV4:
      return SOCKET_UDP_IPV4_SIZE;
    case SOCKET_UDP_IPV6:
      return SOCKET_UDP_IPV6_SIZE;
  }
  return 0;
}

// The encoding is one type byte, then the two port bytes as stored (network order), then the raw
// address from byte 3 on.
int udp_address_encode(const struct sockaddr *sa, uint8_t *out) {
  const sockaddr_any *u = reinterpret_cast<const sockaddr_any *>(sa);
  switch (sa->sa_family) {
    case AF_INET:
      out[0] = SOCKET_UDP_IPV4;
      memcpy(out + 1, &u->v4.sin_port, sizeof(u->v4.sin_port));
      memcpy(out + 3, &u->v4.sin_addr, sizeof(u->v4.sin_addr));
      return SOCKET_UDP_IPV4_SIZE;
    case AF_INET6:
      out[0] = SOCKET_UDP_IPV6;
      memcpy(out + 1, &u->v6.sin6_port, sizeof(u->v6.sin6_port));
      memcpy(out + 3, &u->v6.sin6_addr, sizeof(u->v6.sin6_addr));
      return SOCKET_UDP_IPV6_SIZE;
  }
  return 0;
}

socklen_t udp_address_decode(const uint8_t *encoding, int protocol, sockaddr_any *sa) {
  int type = encoding[0];
  // An encoding of the other family than the socket's protocol is refused with 0, so an IPv6
  // address is never handed to an IPv4 socket.
  if (type != protocol) return 0;
  uint16_t port;
  memcpy(&port, encoding + 1, sizeof(port));
  switch (type) {
    case SOCKET_UDP_IPV4:
      memset(&sa->v4, 0, sizeof(sa->v4));
      sa->v4.sin_family = AF_INET;
      sa->v4.sin_port = port;
      memcpy(&sa->v4.sin_addr, encoding + 3, sizeof(sa->v4.sin_addr));
      return sizeof(sa->v4);
    case SOCKET_UDP_IPV6:
      memset(&sa->v6, 0, sizeof(sa->v6));
      sa->v6.sin6_family = AF_INET6;
      sa->v6.sin6_port = port;
      memcpy(&sa->v6.sin6_addr, encoding + 3, sizeof(sa->v6.sin6_addr));
      return sizeof(sa->v6);
  }
  return 0;
}

// Resolves with UDP hints and encodes only the first result, returning its size, or 0 with
// `reason` set.
int address_resolve_udp(const char *host, int port, uint8_t *out, const char **reason) {
  struct addrinfo *ai_list = nullptr;
  int status = address_resolve(host, port, IPPROTO_UDP, &ai_list);
  if (status != 0) {
    *reason = gai_strerror(status);
    return 0;
  }
  int size = udp_address_encode(ai_list->ai_addr, out);
  freeaddrinfo(ai_list);
  if (size == 0) *reason = "not an IPv4 or IPv6 address";
  return size;
}

// The sender's address follows the payload at data + ud; the returned pointer points into the
// message itself. On an unknown type it is null and `addrsz` is left untouched.
const char *socket_server_udp_address(struct socket_server *, const struct socket_message *msg, int *addrsz) {
  const uint8_t *address = (const uint8_t *)(msg->data + msg->ud);
  int size = udp_address_size(address);
  if (size == 0) return nullptr;
  *addrsz = size;
  return (const char *)address;
}
