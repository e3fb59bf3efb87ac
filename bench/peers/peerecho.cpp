// Benchmark service module "peerecho": the TCP echo server of the
// comparison with other runtimes, one service per connection.
//
//   peerecho PORT     listens on 127.0.0.1:PORT, prints "READY" to standard
//                     output, and hands every accepted connection to a new
//                     service of its own
//   peerecho conn ID  owns socket ID: starts it, and sends every block it
//                     reads straight back; ends when the connection closes
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"
#include "orvane_socket.h"

namespace {

int listener_cb(orvane_context *ctx, void *, int type, int, uint32_t, const void *msg, size_t) {
  if (type != MTYPE_SOCKET) return 0;
  const auto *m = static_cast<const orvane_socket_message *>(msg);
  if (m->type == SOCKET_EVENT_ACCEPT) {
    char what[48];
    snprintf(what, sizeof(what), "peerecho conn %d", m->ud);
    if (orvane_command(ctx, "LAUNCH", what) == nullptr) orvane_socket_close(ctx, m->ud);
  }
  return 0;
}

int conn_cb(orvane_context *ctx, void *, int type, int, uint32_t, const void *msg, size_t) {
  if (type != MTYPE_SOCKET) return 0;
  const auto *m = static_cast<const orvane_socket_message *>(msg);
  switch (m->type) {
    case SOCKET_EVENT_DATA: {
      // The block read is ours: it goes back as the reply, no copy.
      socket_sendbuffer b = {m->id, SENDBUF_MEMORY, m->buffer, static_cast<size_t>(m->ud)};
      orvane_socket_sendbuffer(ctx, &b);
      break;
    }
    case SOCKET_EVENT_CLOSE:
    case SOCKET_EVENT_ERROR:
      orvane_command(ctx, "EXIT", nullptr);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

extern "C" int peerecho_init(void *, orvane_context *ctx, const char *param) {
  if (param == nullptr) return 1;
  if (strncmp(param, "conn ", 5) == 0) {
    int id = atoi(param + 5);
    orvane_callback(ctx, nullptr, conn_cb);
    orvane_socket_start(ctx, id);
    orvane_socket_nodelay(ctx, id);
    return 0;
  }
  int id = orvane_socket_listen(ctx, "127.0.0.1", atoi(param), 128);
  if (id < 0) return 1;
  orvane_callback(ctx, nullptr, listener_cb);
  orvane_socket_start(ctx, id);
  printf("READY\n");
  fflush(stdout);
  return 0;
}
