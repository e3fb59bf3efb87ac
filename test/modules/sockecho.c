/* Test module: a TCP echo service written against orvane_socket.h only.
 * Its init listens on 127.0.0.1 (port from param, "0" lets the system pick)
 * and starts the listener; it starts every accepted connection and sends
 * every data block straight back. Shows that a module resolves the socket
 * interface from the node at load time. */
#include <stdlib.h>

#include "orvane.h"
#include "orvane_socket.h"

static int sockecho_cb(orvane_context *ctx, void *ud, int type, int session, uint32_t source, const void *msg,
                       size_t sz) {
  (void)ud;
  (void)session;
  (void)source;
  (void)sz;
  if (type != MTYPE_SOCKET) return 0;
  const struct orvane_socket_message *m = (const struct orvane_socket_message *)msg;
  switch (m->type) {
    case SOCKET_EVENT_ACCEPT:
      orvane_socket_start(ctx, m->ud);
      break;
    case SOCKET_EVENT_DATA: {
      /* The data block is ours: hand it back to the node as the reply. */
      struct socket_sendbuffer b = {m->id, SENDBUF_MEMORY, m->buffer, (size_t)m->ud};
      orvane_socket_sendbuffer(ctx, &b);
      break;
    }
    default:
      break;
  }
  return 0;
}

int sockecho_init(void *inst, orvane_context *ctx, const char *param) {
  (void)inst;
  int id = orvane_socket_listen(ctx, "127.0.0.1", param ? atoi(param) : 0, 16);
  if (id < 0) return 1;
  orvane_socket_start(ctx, id);
  orvane_callback(ctx, NULL, sockecho_cb);
  return 0;
}
