// Benchmark service module "udprecv": counts the datagrams that reach one
// UDP socket of the node.
//
//   udprecv          opens a UDP socket on 127.0.0.1, port "udprecv_port"
//                    (default 0: the kernel picks one), and announces it by
//                    sending "udprecv ready" from that socket to the driver's
//                    port "udprecv_reply" on 127.0.0.1 (the driver reads the
//                    bound port from the datagram's source address)
//
// Every datagram of exactly DATAGRAM bytes is counted, with the monotonic
// time of the first and the last. Shorter ones are commands from the driver,
// answered to their sender:
//   "report"   answers "count FIRST_NS LAST_NS" (CLOCK_MONOTONIC nanoseconds)
//   "stop"     answers "bye" and stops the node
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"
#include "orvane_socket.h"

namespace {

constexpr int DATAGRAM = 64;

struct udprecv {
  int id;
  long long count;
  long long first_ns;
  long long last_ns;
};

long long monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// One datagram from our socket to an encoded address; the node takes the copy.
void send_text(orvane_context *ctx, int id, const char *address, const char *text) {
  size_t sz = strlen(text);
  char *copy = static_cast<char *>(malloc(sz));
  memcpy(copy, text, sz);
  socket_sendbuffer b = {id, SENDBUF_MEMORY, copy, sz};
  if (orvane_socket_udp_sendbuffer(ctx, address, &b) != 0) {
    orvane_error(ctx, "udprecv: cannot send to the driver");
  }
}

void command(orvane_context *ctx, udprecv *u, orvane_socket_message *m) {
  int addrsz = 0;
  const char *from = orvane_socket_udp_address(m, &addrsz);
  if (from == nullptr) return;
  if (m->ud == 6 && memcmp(m->buffer, "report", 6) == 0) {
    char reply[96];
    snprintf(reply, sizeof(reply), "%lld %lld %lld", u->count, u->first_ns, u->last_ns);
    send_text(ctx, u->id, from, reply);
  } else if (m->ud == 4 && memcmp(m->buffer, "stop", 4) == 0) {
    send_text(ctx, u->id, from, "bye");
    orvane_command(ctx, "ABORT", nullptr);
  }
}

int udprecv_cb(orvane_context *ctx, void *ud, int type, int, uint32_t, const void *msg, size_t sz) {
  if (type != MTYPE_SOCKET) return 0;
  auto *u = static_cast<udprecv *>(ud);
  auto *m = static_cast<orvane_socket_message *>(const_cast<void *>(msg));
  if (m->type == SOCKET_EVENT_UDP) {
    if (m->ud == DATAGRAM) {
      long long now = monotonic_ns();
      if (u->count++ == 0) u->first_ns = now;
      u->last_ns = now;
    } else {
      command(ctx, u, m);
    }
    free(m->buffer);  // the datagram and its sender's address are ours
  } else if (m->type == SOCKET_EVENT_ERROR) {
    int text_len = static_cast<int>(sz - sizeof(orvane_socket_message));
    orvane_error(ctx, "udprecv: socket %d: %.*s", m->id, text_len, reinterpret_cast<const char *>(m + 1));
  }
  return 0;
}

int env_port(orvane_context *ctx, const char *key, int fallback) {
  const char *v = orvane_command(ctx, "GETENV", key);
  if (v == nullptr) return fallback;
  char *end;
  long port = strtol(v, &end, 10);
  return (*end == '\0' && port >= 0 && port <= 65535) ? static_cast<int>(port) : -1;
}

}  // namespace

extern "C" void *udprecv_create(void) { return calloc(1, sizeof(udprecv)); }

extern "C" void udprecv_release(void *inst) { free(inst); }

extern "C" int udprecv_init(void *inst, orvane_context *ctx, const char *) {
  auto *u = static_cast<udprecv *>(inst);
  int port = env_port(ctx, "udprecv_port", 0);
  int reply = env_port(ctx, "udprecv_reply", -1);
  if (port < 0 || reply <= 0) {
    orvane_error(ctx, "udprecv: needs udprecv_reply = PORT (and udprecv_port, when given, a port)");
    return 1;
  }
  u->id = orvane_socket_udp(ctx, "127.0.0.1", port);
  if (u->id < 0) {
    orvane_error(ctx, "udprecv: cannot open a UDP socket on 127.0.0.1:%d", port);
    return 1;
  }
  orvane_callback(ctx, u, udprecv_cb);
  // The driver's address in the node's UDP encoding: IPv4, port, 127.0.0.1.
  const char driver[7] = {1, static_cast<char>(reply >> 8), static_cast<char>(reply & 0xff), 127, 0, 0, 1};
  send_text(ctx, u->id, driver, "udprecv ready");
  orvane_error(ctx, "udprecv: socket %d bound on 127.0.0.1:%d (0: the kernel picks), announced to 127.0.0.1:%d",
               u->id, port, reply);
  return 0;
}
