/*
 * socket_types.h: what service modules see of the socket server: the send
 * buffers they hand over, the send results, the UDP address encoding and
 * the statistics records. C types only.
 */
#ifndef ORVANE_SOCKET_TYPES_H
#define ORVANE_SOCKET_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Send-buffer kinds (socket_sendbuffer.type). */
#define SENDBUF_MEMORY 0 /* heap block handed over; sz == SZ_USER_OBJECT: a user object */
#define SENDBUF_OBJECT 1 /* user object handed over */
#define SENDBUF_RAWPTR 2 /* bytes that stay the caller's */

#define SZ_USER_OBJECT ((size_t)-1)

/* socket_info.type */
#define SOCKINFO_LISTEN 1
#define SOCKINFO_TCP 2
#define SOCKINFO_UDP 3
#define SOCKINFO_BIND 4

struct socket_sendbuffer {
  int id;
  int type;
  const void *buffer;
  size_t sz;
};

/* Results of the send functions: written or queued to be written; taken
 * and dropped (the socket is not open, or a datagram's address does not fit
 * it: the buffer was released as a sent one would have been); refused and
 * still the caller's (an unknown buffer kind, or a user object before
 * socket_server_userobject: nothing was done). */
#define SOCKET_SEND_OK 0
#define SOCKET_SEND_DROPPED (-1)
#define SOCKET_SEND_REFUSED (-2)

/* UDP. Addresses travel in an encoding of their own: a protocol code
 * byte, then the port and the address, both in network byte order. */
#define SOCKET_UDP_IPV4 1       /* protocol code of an IPv4 address */
#define SOCKET_UDP_IPV6 2       /* protocol code of an IPv6 address */
#define SOCKET_UDP_IPV4_SIZE 7  /* bytes of an IPv4 encoding: 1 + 2 + 4 */
#define SOCKET_UDP_IPV6_SIZE 19 /* bytes of an IPv6 encoding: 1 + 2 + 16 */

/* Open sockets, one record each, in a list. */
struct socket_info {
  int id;
  int type;
  uint64_t opaque;
  uint64_t read;
  uint64_t write;
  uint64_t rtime;
  uint64_t wtime;
  int64_t wbuffer;
  uint8_t reading;
  uint8_t writing;
  char name[128];
  struct socket_info *next;
};

/* Frees a list of socket_info records. */
void socket_info_release(struct socket_info *si);

#ifdef __cplusplus
}
#endif

#endif
