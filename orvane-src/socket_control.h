// Control requests: the records that other threads post to the socket
// thread through the control pipe, one per request, and their handling.
#ifndef ORVANE_SOCKET_CONTROL_H
#define ORVANE_SOCKET_CONTROL_H

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "socket_slot.h"

// --- control records -------------------------------------------------------

// A connection to open: the addresses the caller resolved (the socket
// thread frees them), or the resolver's error code with no list.
struct request_open {
  int id;
  int error;
  uintptr_t opaque;
  addrinfo *list;
};

struct request_send {
  int id;
  // 1 when the poster raised the socket's in-flight count for this send, so
  // that the socket thread lowers exactly what was raised (in the record's
  // padding; the pipe never leaves the process).
  int counted;
  size_t sz;
  const void *buffer;
};

struct request_send_udp {
  request_send send;
  uint8_t address[UDP_ADDRESS_SIZE];
};

struct request_setudp {
  int id;
  uint8_t address[UDP_ADDRESS_SIZE];
};

struct request_close {
  int id;
  int shutdown;
  uintptr_t opaque;
};

struct request_listen {
  int id;
  int fd;
  uintptr_t opaque;
  char host[1];
};

struct request_bind {
  int id;
  int fd;
  uintptr_t opaque;
};

struct request_resumepause {
  int id;
  uintptr_t opaque;
};

struct request_setopt {
  int id;
  int what;
  int value;
};

struct request_udp {
  int id;
  int fd;
  int family;
  uintptr_t opaque;
};

union request_body {
  char buffer[256];
  request_open open;
  request_send send;
  request_send_udp send_udp;
  request_setudp set_udp;
  request_close close;
  request_listen listen;
  request_bind bind;
  request_resumepause resumepause;
  request_setopt setopt;
  request_udp udp;
};

// header[6] and header[7] carry letter and length right before the body, so
// one write sends the whole record.
struct request_package {
  uint8_t header[8];
  request_body u;
  uint8_t dummy[256];
};

static_assert(offsetof(request_package, u) == 8, "record header must touch the body");
static_assert(sizeof(request_send) == 24 && sizeof(request_close) == 16 && sizeof(request_udp) == 24 &&
                  sizeof(request_setopt) == 12 && sizeof(request_resumepause) == 16 &&
                  sizeof(request_open) == 24 && offsetof(request_send_udp, address) == 24,
              "control record layout");

void control_post(socket_server *ss, request_package *request, char type, int len);
bool control_pending(socket_server *ss);
int control_handle(socket_server *ss, socket_message *result);
void control_post_send(socket_server *ss, char letter, int id, int counted, const void *buffer, size_t sz);

#endif
