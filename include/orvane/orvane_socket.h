/*
 * orvane_socket.h: sockets for services. The node runs one socket server;
 * every result of it reaches the owning service as an MTYPE_SOCKET message
 * whose payload is an orvane_socket_message. The calling service's handle
 * becomes the owner of every socket it creates, starts, pauses or closes.
 * docs/sockets.md describes the events and the calls.
 */
#ifndef ORVANE_SOCKET_H
#define ORVANE_SOCKET_H

#include "orvane.h"
#include "socket_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event types (orvane_socket_message.type). */
#define SOCKET_EVENT_DATA 1    /* buffer: ud bytes read; free() it */
#define SOCKET_EVENT_CONNECT 2 /* text: peer address, "start", "transfer" or "binding" */
#define SOCKET_EVENT_CLOSE 3
#define SOCKET_EVENT_ACCEPT 4  /* id: the listener, ud: the new socket; text: peer "addr:port" */
#define SOCKET_EVENT_ERROR 5   /* text: what went wrong */
#define SOCKET_EVENT_UDP 6     /* buffer: ud bytes, then the sender's address encoding; free() it */
#define SOCKET_EVENT_WARNING 7 /* ud: KiB queued for sending, or 0 once drained */
#define SOCKET_EVENT_EOF 8     /* the peer ends its stream (half-open sockets only) */

/* Longest text carried behind the record (no terminating NUL; its length is
 * the message size minus sizeof(struct orvane_socket_message)). */
#define ORVANE_SOCKET_TEXT_MAX 128

struct orvane_socket_message {
  int type;
  int id;
  int ud;
  char *buffer;
};

/* Life cycle, driven by the node's start-up and its threads. */
void orvane_socket_init(void);
void orvane_socket_updatetime(void);
void orvane_socket_exit(void);
void orvane_socket_free(void);
/* One step of the socket thread: 0 once the exit request is seen (or when
 * there is no socket server); 1 when a result was delivered after waiting;
 * -1 when delivered without waiting, or on an unrecognised result. */
int orvane_socket_poll(void);

int orvane_socket_sendbuffer(orvane_context *ctx, struct socket_sendbuffer *buffer);
int orvane_socket_sendbuffer_lowpriority(orvane_context *ctx, struct socket_sendbuffer *buffer);
int orvane_socket_listen(orvane_context *ctx, const char *host, int port, int backlog);
/* The same; on failure (-1) *reason, when not null, says why in a static text. */
int orvane_socket_listen_reason(orvane_context *ctx, const char *host, int port, int backlog, const char **reason);
int orvane_socket_connect(orvane_context *ctx, const char *host, int port);
int orvane_socket_bind(orvane_context *ctx, int fd);
void orvane_socket_close(orvane_context *ctx, int id);
void orvane_socket_shutdown(orvane_context *ctx, int id);
void orvane_socket_start(orvane_context *ctx, int id);
void orvane_socket_pause(orvane_context *ctx, int id);
void orvane_socket_nodelay(orvane_context *ctx, int id);
/* Asks for SOCKET_EVENT_EOF when the peer ends its stream; the socket then
 * stays open for writing until the service closes it. Without it, the
 * service gets SOCKET_EVENT_CLOSE once what it had queued has gone out.
 * Ask before starting the socket. */
void orvane_socket_halfopen(orvane_context *ctx, int id);

int orvane_socket_udp(orvane_context *ctx, const char *addr, int port);
/* The same; on failure (-1) *reason, when not null, says why in a static text. */
int orvane_socket_udp_reason(orvane_context *ctx, const char *addr, int port, const char **reason);
int orvane_socket_udp_connect(orvane_context *ctx, int id, const char *addr, int port);
/* The same; on failure (-1) *reason, when not null, says why in a static text. */
int orvane_socket_udp_connect_reason(orvane_context *ctx, int id, const char *addr, int port, const char **reason);
int orvane_socket_udp_sendbuffer(orvane_context *ctx, const char *address, struct socket_sendbuffer *buffer);
const char *orvane_socket_udp_address(struct orvane_socket_message *msg, int *addrsz);

/* Snapshot of the open sockets; release it with socket_info_release. */
struct socket_info *orvane_socket_info(void);

/* The local address of socket id: its port, with "addr:port" in text (size
 * bytes) when text is not null; -1 when id is not an open socket. */
int orvane_socket_local_address(int id, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
