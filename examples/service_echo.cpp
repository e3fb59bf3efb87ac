// A TCP echo server as a native service module: `echo [ADDRESS:]PORT`.
// Every byte a client sends comes straight back, also to a client that ends
// its stream and then reads the rest (nc -N); a client that sends without
// reading is not read any further until its answers have gone out.
// Connections and closes are reported to the logger. Try it: cd build &&
// ./orvane ../examples/echo.config, then `nc 127.0.0.1 8001` in another
// terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"
#include "orvane_socket.h"

namespace {

int echo_cb(orvane_context *ctx, void *, int type, int, uint32_t, const void *msg, size_t sz) {
  if (type != MTYPE_SOCKET) return 0;
  const auto *m = static_cast<const orvane_socket_message *>(msg);
  // Texts (peer addresses, errors) follow the record, without a terminator.
  int text_len = int(sz - sizeof(orvane_socket_message));
  const char *text = reinterpret_cast<const char *>(m + 1);
  switch (m->type) {
    case SOCKET_EVENT_ACCEPT:
      orvane_error(ctx, "echo: connection %d from %.*s", m->ud, text_len, text);
      // The client's end of stream comes as SOCKET_EVENT_EOF: the answers
      // to what it sent before are still to be written.
      orvane_socket_halfopen(ctx, m->ud);
      orvane_socket_start(ctx, m->ud);
      break;
    case SOCKET_EVENT_DATA: {
      // The block read is ours; hand it straight back as the reply.
      socket_sendbuffer b = {m->id, SENDBUF_MEMORY, m->buffer, size_t(m->ud)};
      orvane_socket_sendbuffer(ctx, &b);
      break;
    }
    case SOCKET_EVENT_EOF:
      // Everything it sent has been answered (the events come in order):
      // a graceful close sends what is queued, then ends the connection.
      orvane_socket_close(ctx, m->id);
      break;
    case SOCKET_EVENT_WARNING:
      // Answers pile up for a client that does not read: stop reading it
      // until they have drained, so that it cannot grow the node's memory.
      if (m->ud > 0)
        orvane_socket_pause(ctx, m->id);
      else
        orvane_socket_start(ctx, m->id);
      break;
    case SOCKET_EVENT_CLOSE:
      orvane_error(ctx, "echo: connection %d closed", m->id);
      break;
    case SOCKET_EVENT_ERROR:
      orvane_error(ctx, "echo: socket %d: %.*s", m->id, text_len, text);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

// The argument is "PORT" or "ADDRESS:PORT" (one word: the bootstrap line
// passes a single argument word).
extern "C" int echo_init(void *, orvane_context *ctx, const char *param) {
  char address[64] = "127.0.0.1";
  int port = -1;
  const char *colon = param ? strrchr(param, ':') : nullptr;
  if (colon && size_t(colon - param) < sizeof(address)) {
    memcpy(address, param, colon - param);
    address[colon - param] = '\0';
    port = atoi(colon + 1);
  } else if (param && *param) {
    port = atoi(param);
  }
  if (port < 0 || port > 65535) {
    orvane_error(ctx, "echo: usage: echo [ADDRESS:]PORT");
    return 1;
  }
  int id = orvane_socket_listen(ctx, address, port, 64);
  if (id < 0) {
    orvane_error(ctx, "echo: can't listen on %s:%d", address, port);
    return 1;
  }
  orvane_callback(ctx, nullptr, echo_cb);
  orvane_socket_start(ctx, id);
  orvane_error(ctx, "echo: listening on %s:%d", address, port);
  return 0;
}
