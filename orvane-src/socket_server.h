/*
 * socket_server.h: one epoll loop over a fixed table of 65,536 socket slots.
 * One thread (the socket thread) drives it with socket_server_poll; any
 * thread may ask for work through the request functions, which post records
 * on a control pipe, and may write directly to a connected socket that has
 * nothing pending. What service modules see of it is in socket_types.h.
 */
#ifndef ORVANE_SOCKET_SERVER_H
#define ORVANE_SOCKET_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "socket_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of socket_server_poll (and of the internal handlers). */
#define RES_NONE (-1)
#define RES_DATA 0
#define RES_CLOSE 1
#define RES_OPEN 2
#define RES_ACCEPT 3
#define RES_ERROR 4
#define RES_EXIT 5
#define RES_UDP 6
#define RES_WARNING 7
#define RES_EOF 8 /* the peer ended its stream; only for sockets asked half open */

struct socket_server;

/* One result. Texts in `data` may point into the server and stay valid only
 * until the next poll step; RES_DATA and RES_UDP hand over a heap block. */
struct socket_message {
  int id;
  uintptr_t opaque;
  int ud;
  char *data;
};

struct socket_object_interface {
  const void *(*buffer)(const void *object);
  size_t (*size)(const void *object);
  void (*free)(void *object);
};

/* Where the server's reports go (a failed system call, a request it cannot
 * carry out): one line of text per call, without a line feed, valid only
 * during the call. Called from the socket thread and from any thread that
 * posts a request, so it must be safe to call from several at once. */
typedef void (*socket_server_report)(void *ud, const char *text);

/* A new server whose reports go to report(ud, text); a null report writes
 * them to standard error. Null when the server cannot be made (reported). */
struct socket_server *socket_server_create(uint64_t time, socket_server_report report, void *ud);
void socket_server_release(struct socket_server *ss);
void socket_server_updatetime(struct socket_server *ss, uint64_t time);
void socket_server_userobject(struct socket_server *ss, struct socket_object_interface *soi);

/* The socket thread's step: returns one result code, or -1 when the wait for
 * events failed. *more (when not null) is set to 0 when the step waited. */
int socket_server_poll(struct socket_server *ss, struct socket_message *result, int *more);

void socket_server_exit(struct socket_server *ss);
void socket_server_close(struct socket_server *ss, uintptr_t opaque, int id);
void socket_server_shutdown(struct socket_server *ss, uintptr_t opaque, int id);
void socket_server_start(struct socket_server *ss, uintptr_t opaque, int id);
void socket_server_pause(struct socket_server *ss, uintptr_t opaque, int id);
void socket_server_nodelay(struct socket_server *ss, int id);
/* Keeps the socket open after the peer ends its stream: the owner gets
 * RES_EOF and may go on writing until it closes the socket. Without it, the
 * socket closes by itself (RES_CLOSE) once what was queued has gone out. */
void socket_server_halfopen(struct socket_server *ss, int id);

/* Binds and listens on the calling thread. -1 on failure; with
 * socket_server_listen_reason, *reason (when not null) then points to a
 * static text saying why (the resolver's or the system's). */
int socket_server_listen(struct socket_server *ss, uintptr_t opaque, const char *addr, int port, int backlog);
int socket_server_listen_reason(struct socket_server *ss, uintptr_t opaque, const char *addr, int port, int backlog,
                                const char **reason);
/* The name is resolved on the calling thread, never on the socket thread;
 * the outcome (RES_OPEN, or RES_ERROR with the resolver's or the system's
 * text) comes as a result for the owner. -1 only when no id is left. */
int socket_server_connect(struct socket_server *ss, uintptr_t opaque, const char *addr, int port);
int socket_server_bind(struct socket_server *ss, uintptr_t opaque, int fd);

/* Sends buf->sz bytes (see the kinds above) on socket buf->id: written on
 * the calling thread when the socket has nothing queued, else queued at high
 * priority. The low-priority queue is written only when the high one is
 * empty. */
int socket_server_send(struct socket_server *ss, const struct socket_sendbuffer *buf);
int socket_server_send_lowpriority(struct socket_server *ss, const struct socket_sendbuffer *buf);

/* A UDP socket, bound to addr:port unless both are null and 0 (then an
 * unbound IPv4 socket). Its id, or -1; with the _reason form *reason (when
 * not null) then says why (a static text: the resolver's or the system's). */
int socket_server_udp(struct socket_server *ss, uintptr_t opaque, const char *addr, int port);
int socket_server_udp_reason(struct socket_server *ss, uintptr_t opaque, const char *addr, int port,
                             const char **reason);
/* Sets the default destination of UDP socket id (resolved on the calling
 * thread): 0, or -1 when id is not an open socket or the name does not
 * resolve, the old destination standing; *reason as above. */
int socket_server_udp_connect(struct socket_server *ss, int id, const char *addr, int port);
int socket_server_udp_connect_reason(struct socket_server *ss, int id, const char *addr, int port,
                                     const char **reason);
int socket_server_udp_send(struct socket_server *ss, const char *address, const struct socket_sendbuffer *buf);
const char *socket_server_udp_address(struct socket_server *ss, const struct socket_message *msg, int *addrsz);

/* Statistics: a list the caller releases with socket_info_release. */
struct socket_info *socket_server_info(struct socket_server *ss);
struct socket_info *socket_info_create(struct socket_info *last);

/* The local address of socket id (a listener's, or a connection's own
 * end): its port, with "addr:port" in text (size bytes, NUL-terminated)
 * when text is not null; -1 when id is not an open socket with an address.
 * Any thread. */
int socket_server_local_address(struct socket_server *ss, int id, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
