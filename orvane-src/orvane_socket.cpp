// The bridge between the socket server and services: it owns the node's one
// server, turns each result of the socket thread's step into an MTYPE_SOCKET
// message for the owning service, and offers the request functions with the
// calling service's handle as owner.
#include "orvane_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane_mq.h"
#include "orvane_context.h"
#include "socket_server.h"

namespace {

socket_server *SOCKET_SERVER = nullptr;

// Wraps one result; texts are copied (at most 128 bytes, no NUL) behind the
// record, data blocks are handed over as they are.
void forward_message(int type, bool padding, socket_message *result) {
  size_t sz = sizeof(orvane_socket_message);
  size_t len = 0;
  if (padding && result->data != nullptr) {
    len = strnlen(result->data, ORVANE_SOCKET_TEXT_MAX);
    sz += len;
  }
  auto *sm = static_cast<orvane_socket_message *>(malloc(sz));
  sm->type = type;
  sm->id = result->id;
  sm->ud = result->ud;
  if (padding) {
    sm->buffer = nullptr;
    if (len > 0) memcpy(sm + 1, result->data, len);
  } else {
    sm->buffer = result->data;
  }
  orvane_message message;
  message.source = 0;
  message.session = 0;
  message.data = sm;
  message.sz = orvane_message_pack(sz, MTYPE_SOCKET);
  if (orvane_context_push(static_cast<uint32_t>(result->opaque), &message) != 0) {
    // The owner is gone: drop the event, leave the socket as it is.
    free(sm->buffer);
    free(sm);
  }
}

// The server knows nothing of services: its reports go to the logger here.
void report_to_log(void *, const char *text) { orvane_error(nullptr, "%s", text); }

// Without a server (its creation failed) sends fail; a handed-over block is
// still released, as the server would have done. A user object cannot be
// (the interface went to the server that is not there): it stays the
// caller's.
int no_server(const socket_sendbuffer *buffer) {
  if (buffer->type == SENDBUF_OBJECT || (buffer->type == SENDBUF_MEMORY && buffer->sz == SZ_USER_OBJECT))
    return SOCKET_SEND_REFUSED;
  if (buffer->type == SENDBUF_MEMORY) free(const_cast<void *>(buffer->buffer));
  return SOCKET_SEND_DROPPED;
}

}  // namespace

// Runs before the logger exists, so a failure is told on standard error; the
// node then runs without sockets (the socket thread's first step ends it).
void orvane_socket_init(void) {
  SOCKET_SERVER = socket_server_create(orvane_now(), report_to_log, nullptr);
  if (SOCKET_SERVER == nullptr)
    fprintf(stderr, "socket-server: cannot be created (%s); the node runs without sockets\n", strerror(errno));
}

void orvane_socket_updatetime(void) {
  if (SOCKET_SERVER) socket_server_updatetime(SOCKET_SERVER, orvane_now());
}

void orvane_socket_exit(void) {
  if (SOCKET_SERVER) socket_server_exit(SOCKET_SERVER);
}

void orvane_socket_free(void) {
  if (SOCKET_SERVER == nullptr) return;
  socket_server_release(SOCKET_SERVER);
  SOCKET_SERVER = nullptr;
}

int orvane_socket_poll(void) {
  socket_server *ss = SOCKET_SERVER;
  if (ss == nullptr) return 0;  // nothing to run: the socket thread ends
  socket_message result;
  int more = 1;
  int type = socket_server_poll(ss, &result, &more);
  switch (type) {
    case RES_EXIT:
      return 0;
    case RES_DATA:
      forward_message(SOCKET_EVENT_DATA, false, &result);
      break;
    case RES_CLOSE:
      forward_message(SOCKET_EVENT_CLOSE, false, &result);
      break;
    case RES_OPEN:
      forward_message(SOCKET_EVENT_CONNECT, true, &result);
      break;
    case RES_ERROR:
      forward_message(SOCKET_EVENT_ERROR, true, &result);
      break;
    case RES_ACCEPT:
      forward_message(SOCKET_EVENT_ACCEPT, true, &result);
      break;
    case RES_UDP:
      forward_message(SOCKET_EVENT_UDP, false, &result);
      break;
    case RES_WARNING:
      forward_message(SOCKET_EVENT_WARNING, false, &result);
      break;
    case RES_EOF:
      forward_message(SOCKET_EVENT_EOF, false, &result);
      break;
    default:
      orvane_error(nullptr, "Unknown socket message type %d.", type);
      return -1;
  }
  return more == 0 ? 1 : -1;
}

int orvane_socket_sendbuffer(orvane_context *, struct socket_sendbuffer *buffer) {
  if (SOCKET_SERVER == nullptr) return no_server(buffer);
  return socket_server_send(SOCKET_SERVER, buffer);
}

int orvane_socket_sendbuffer_lowpriority(orvane_context *, struct socket_sendbuffer *buffer) {
  if (SOCKET_SERVER == nullptr) return no_server(buffer);
  return socket_server_send_lowpriority(SOCKET_SERVER, buffer);
}

int orvane_socket_listen(orvane_context *ctx, const char *host, int port, int backlog) {
  return orvane_socket_listen_reason(ctx, host, port, backlog, nullptr);
}

int orvane_socket_listen_reason(orvane_context *ctx, const char *host, int port, int backlog, const char **reason) {
  if (SOCKET_SERVER == nullptr) {
    if (reason) *reason = "no socket server";
    return -1;
  }
  return socket_server_listen_reason(SOCKET_SERVER, orvane_context_handle(ctx), host, port, backlog, reason);
}

int orvane_socket_connect(orvane_context *ctx, const char *host, int port) {
  if (SOCKET_SERVER == nullptr) return -1;
  return socket_server_connect(SOCKET_SERVER, orvane_context_handle(ctx), host, port);
}

int orvane_socket_bind(orvane_context *ctx, int fd) {
  if (SOCKET_SERVER == nullptr) return -1;
  return socket_server_bind(SOCKET_SERVER, orvane_context_handle(ctx), fd);
}

void orvane_socket_close(orvane_context *ctx, int id) {
  if (SOCKET_SERVER) socket_server_close(SOCKET_SERVER, orvane_context_handle(ctx), id);
}

void orvane_socket_shutdown(orvane_context *ctx, int id) {
  if (SOCKET_SERVER) socket_server_shutdown(SOCKET_SERVER, orvane_context_handle(ctx), id);
}

void orvane_socket_start(orvane_context *ctx, int id) {
  if (SOCKET_SERVER) socket_server_start(SOCKET_SERVER, orvane_context_handle(ctx), id);
}

void orvane_socket_pause(orvane_context *ctx, int id) {
  if (SOCKET_SERVER) socket_server_pause(SOCKET_SERVER, orvane_context_handle(ctx), id);
}

void orvane_socket_nodelay(orvane_context *, int id) {
  if (SOCKET_SERVER) socket_server_nodelay(SOCKET_SERVER, id);
}

void orvane_socket_halfopen(orvane_context *, int id) {
  if (SOCKET_SERVER) socket_server_halfopen(SOCKET_SERVER, id);
}

int orvane_socket_udp(orvane_context *ctx, const char *addr, int port) {
  return orvane_socket_udp_reason(ctx, addr, port, nullptr);
}

int orvane_socket_udp_reason(orvane_context *ctx, const char *addr, int port, const char **reason) {
  if (SOCKET_SERVER == nullptr) {
    if (reason) *reason = "no socket server";
    return -1;
  }
  return socket_server_udp_reason(SOCKET_SERVER, orvane_context_handle(ctx), addr, port, reason);
}

int orvane_socket_udp_connect(orvane_context *ctx, int id, const char *addr, int port) {
  return orvane_socket_udp_connect_reason(ctx, id, addr, port, nullptr);
}

int orvane_socket_udp_connect_reason(orvane_context *, int id, const char *addr, int port, const char **reason) {
  if (SOCKET_SERVER == nullptr) {
    if (reason) *reason = "no socket server";
    return -1;
  }
  return socket_server_udp_connect_reason(SOCKET_SERVER, id, addr, port, reason);
}

int orvane_socket_udp_sendbuffer(orvane_context *, const char *address, struct socket_sendbuffer *buffer) {
  if (SOCKET_SERVER == nullptr) return no_server(buffer);
  return socket_server_udp_send(SOCKET_SERVER, address, buffer);
}

const char *orvane_socket_udp_address(struct orvane_socket_message *msg, int *addrsz) {
  if (msg->type != SOCKET_EVENT_UDP) return nullptr;
  socket_message sm;
  sm.id = msg->id;
  sm.opaque = 0;
  sm.ud = msg->ud;
  sm.data = msg->buffer;
  return socket_server_udp_address(SOCKET_SERVER, &sm, addrsz);
}

struct socket_info *orvane_socket_info(void) {
  if (SOCKET_SERVER == nullptr) return nullptr;
  return socket_server_info(SOCKET_SERVER);
}

int orvane_socket_local_address(int id, char *text, size_t size) {
  if (SOCKET_SERVER == nullptr) return -1;
  return socket_server_local_address(SOCKET_SERVER, id, text, size);
}
