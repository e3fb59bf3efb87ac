// Control requests: the records that other threads post to the socket
// thread through the control pipe, one per request, and their handling.
#ifndef ORVANE_SOCKET_CONTROL_H
#define ORVANE_SOCKET_CONTROL_H

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "socket_slot.h"

// The kinds of request: the letter that begins each record on the pipe.
enum request_type : uint8_t {
  REQUEST_OPEN = 'O',         // connect to the addresses the caller resolved
  REQUEST_LISTEN = 'L',       // register a socket the caller bound and listens on
  REQUEST_BIND = 'B',         // wrap a descriptor of the caller's
  REQUEST_UDP = 'U',          // register a UDP socket the caller made
  REQUEST_START = 'R',        // start reading a socket, or hand it to a new owner
  REQUEST_PAUSE = 'S',        // stop reading a socket
  REQUEST_HALFOPEN = 'H',     // keep a socket open after the peer's end of stream
  REQUEST_SETOPT = 'T',       // set a TCP option
  REQUEST_SEND = 'D',         // queue bytes at high priority
  REQUEST_SEND_LOW = 'P',     // queue bytes at low priority
  REQUEST_SEND_TO = 'A',      // queue a datagram for an address of its own
  REQUEST_FLUSH = 'W',        // a direct write left a remainder: write it out
  REQUEST_UDP_CONNECT = 'C',  // set a UDP socket's default destination
  REQUEST_CLOSE = 'K',        // close (after the queues drained), or shut down at once
  REQUEST_EXIT = 'X',         // end the socket thread's loop
};

// A connection to open: the addresses the caller resolved (the socket
// thread frees them), or the resolver's error code with no list.
struct request_open {
  int id;
  int error;
  uintptr_t opaque;
  addrinfo *list;
};

// REQUEST_SEND, REQUEST_SEND_LOW and REQUEST_FLUSH.
struct request_send {
  int id;
  // 1 when the poster raised the socket's in-flight count for this send, so
  // that the socket thread lowers exactly what was raised (in the record's
  // padding; the pipe never leaves the process).
  int counted;
  size_t sz;
  const void *buffer;
};

struct request_send_to {
  request_send send;
  uint8_t address[UDP_ADDRESS_SIZE];
};

struct request_udp_connect {
  int id;
  uint8_t address[UDP_ADDRESS_SIZE];
};

struct request_close {
  int id;
  int shutdown;
  uintptr_t opaque;
};

// REQUEST_LISTEN, REQUEST_BIND: a descriptor for a reserved id.
struct request_fd {
  int id;
  int fd;
  uintptr_t opaque;
};

// REQUEST_START, REQUEST_PAUSE, REQUEST_HALFOPEN: a socket and its owner.
struct request_socket {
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

// A record's length travels in one byte.
constexpr int REQUEST_MAX = 255;

union request_body {
  char buffer[REQUEST_MAX];
  request_open open;
  request_send send;
  request_send_to send_to;
  request_udp_connect udp_connect;
  request_close close;
  request_fd fd;
  request_socket socket;
  request_setopt setopt;
  request_udp udp;
};

// header[6] and header[7] carry the type and the length right before the
// body, so one write sends the whole record.
struct request_package {
  uint8_t header[8];
  request_body u;
};

static_assert(offsetof(request_package, u) == 8, "record header must touch the body");
static_assert(sizeof(request_send) == 24 && sizeof(request_close) == 16 && sizeof(request_udp) == 24 &&
                  sizeof(request_setopt) == 12 && sizeof(request_socket) == 16 &&
                  sizeof(request_open) == 24 && offsetof(request_send_to, address) == 24,
              "control record layout");

// Writes one record of len body bytes to the pipe (any thread). The write
// end blocks: a full pipe holds the caller back until the socket thread
// has read.
void control_post(socket_server *ss, request_package *request, request_type type, int len);
// A send request for the socket thread.
void control_post_send(socket_server *ss, request_type type, int id, int counted, const void *buffer, size_t sz);
// Whether a record waits in the pipe (socket thread).
bool control_pending(socket_server *ss);
// Reads one record and carries it out: a result code for the loop to
// return (RES_NONE when there is nothing to tell).
int control_handle(socket_server *ss, socket_message *result);

#endif
