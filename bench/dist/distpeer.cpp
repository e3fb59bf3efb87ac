// Benchmark service module "distpeer": the two-node workloads of the
// comparison with other runtimes (bench/README.md) as native services, the
// twin of distbench.lua. It is the bootstrap service of both nodes:
//
//   distpeer            starts the harbor service; on node 2 serves the
//                       global name "partner"; on node 1 waits for node 2,
//                       runs "dist_workload" ("dist_count" rounds or
//                       messages), prints "RESULT <number>" and stops the node
//   distpeer sender     node 1's sender of the stream workload
//
// Every message is one send of one 64-bit integer as an 8-byte payload;
// setup messages carry a tag (the message type). The harbor is asked by
// text requests (docs/cluster.md, "Node events for native modules").
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvane.h"

namespace {

constexpr int T_INT = 20;    // pingpong: the integer; stream: one counted message
constexpr int T_SETUP = 21;  // stream: payload the driver's handle; answered
constexpr int T_WARM = 22;   // one exchange before the clock starts; answered
constexpr int T_GO = 23;     // stream: the sender starts; payload the partner's handle
constexpr int T_DONE = 24;   // stream: the partner got them all
constexpr int T_MORE = 25;   // the sender's next batch
constexpr int T_RETRY = 26;  // the driver asks the harbor again

constexpr int64_t kBatch = 1000;
enum step { WAITING_NODE = 1, QUERYING, WARMING, SETTING_UP };

struct peer {
  bool sender = false;
  int node = 0;
  bool stream = false;
  int64_t count = 0, n = 0;
  uint32_t partner = 0, driver = 0;
  struct timespec start;
};

double seconds_since(const struct timespec &t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec - t.tv_sec) + double(now.tv_nsec - t.tv_nsec) / 1e9;
}

void ask_harbor(orvane_context *ctx, int step, const std::string &text) {
  orvane_sendname(ctx, 0, ".harbor", MTYPE_TEXT, step, const_cast<char *>(text.data()), text.size());
}

void send_int(orvane_context *ctx, uint32_t to, int type, int64_t v) {
  orvane_send(ctx, 0, to, type, 0, &v, sizeof(v));
}

int64_t int_of(const void *msg, size_t sz) {
  int64_t v = 0;
  if (sz == sizeof(v)) memcpy(&v, msg, sz);
  return v;
}

void result(orvane_context *ctx, double value) {
  printf("RESULT %.0f\n", value);
  fflush(stdout);
  orvane_command(ctx, "ABORT", nullptr);
}

void send_batch(orvane_context *ctx, peer *p) {
  int64_t last = std::min(p->n + kBatch, p->count);
  for (int64_t i = p->n + 1; i <= last; i++) send_int(ctx, p->partner, T_INT, i);
  p->n = last;
  if (p->n < p->count) orvane_send(ctx, 0, orvane_context_handle(ctx), T_MORE, 0, nullptr, 0);
}

void start_measuring(orvane_context *ctx, peer *p) {
  clock_gettime(CLOCK_MONOTONIC, &p->start);
  if (!p->stream) return send_int(ctx, p->partner, T_INT, 1);
  const char *launched = orvane_command(ctx, "LAUNCH", "distpeer sender");
  send_int(ctx, uint32_t(strtoul(launched + 1, nullptr, 16)), T_GO, p->partner);
}

// Node 1's driver: the harbor's answers move it from step to step.
void on_answer(orvane_context *ctx, peer *p, int step, const char *text, size_t sz) {
  std::string answer(text, sz);
  if (step == WAITING_NODE) {
    if (answer != "OK") fprintf(stderr, "distpeer: %s\n", answer.c_str()), exit(1);
    ask_harbor(ctx, QUERYING, "QUERY partner");
  } else if (step == QUERYING) {
    if (answer.empty()) {
      orvane_timeout(orvane_context_handle(ctx), 1, T_RETRY);
      return;
    }
    p->partner = uint32_t(strtoul(answer.c_str() + 1, nullptr, 16));
    orvane_send(ctx, 0, p->partner, T_WARM, WARMING, nullptr, 0);
  } else if (step == WARMING) {
    if (!p->stream) return start_measuring(ctx, p);
    int64_t me = orvane_context_handle(ctx);
    orvane_send(ctx, 0, p->partner, T_SETUP, SETTING_UP, &me, sizeof(me));
  } else if (step == SETTING_UP) {
    start_measuring(ctx, p);
  }
}

int distpeer_cb(orvane_context *ctx, void *ud, int type, int session, uint32_t source, const void *msg,
                size_t sz) {
  peer *p = static_cast<peer *>(ud);
  if (p->sender) {
    if (type == T_GO) p->partner = uint32_t(int_of(msg, sz));
    if (type == T_GO || type == T_MORE) send_batch(ctx, p);
    return 0;
  }
  if (p->node == 2) {  // the partner
    if (type == T_INT && !p->stream) {
      orvane_send(ctx, 0, source, T_INT, 0, const_cast<void *>(msg), sz);
    } else if (type == T_INT && ++p->n == p->count) {
      orvane_send(ctx, 0, p->driver, T_DONE, 0, nullptr, 0);
    } else if (type == T_SETUP || type == T_WARM) {
      if (type == T_SETUP) p->driver = uint32_t(int_of(msg, sz)), p->n = 0;
      orvane_send(ctx, 0, source, MTYPE_RESPONSE, session, nullptr, 0);
    }
    return 0;
  }
  if (type == MTYPE_RESPONSE && session == T_RETRY && source == 0) {
    ask_harbor(ctx, QUERYING, "QUERY partner");
  } else if (type == MTYPE_RESPONSE) {
    on_answer(ctx, p, session, static_cast<const char *>(msg), sz);
  } else if (type == MTYPE_ERROR) {
    fprintf(stderr, "distpeer: %.*s\n", int(sz), static_cast<const char *>(msg));
    exit(1);
  } else if (type == T_INT) {
    int64_t v = int_of(msg, sz);
    if (v == p->count) return result(ctx, double(p->count) / seconds_since(p->start)), 0;
    send_int(ctx, p->partner, T_INT, v + 1);
  } else if (type == T_DONE) {
    result(ctx, double(p->count) / seconds_since(p->start));
  }
  return 0;
}

}  // namespace

extern "C" {

void *distpeer_create(void) { return new peer(); }

void distpeer_release(void *inst) { delete static_cast<peer *>(inst); }

int distpeer_init(void *inst, orvane_context *ctx, const char *param) {
  peer *p = static_cast<peer *>(inst);
  const char *workload = orvane_getenv("dist_workload");
  p->stream = workload && strcmp(workload, "stream") == 0;
  p->count = atoll(orvane_getenv("dist_count") ? orvane_getenv("dist_count") : "0");
  p->node = int(orvane_context_handle(ctx) >> 24);
  orvane_callback(ctx, p, distpeer_cb);
  if (param && strcmp(param, "sender") == 0) {
    p->sender = true;
    return 0;
  }
  if (orvane_command(ctx, "LAUNCH", "harbor") == nullptr) return 1;
  if (p->node == 2) {
    ask_harbor(ctx, 0, "REGISTER partner");
  } else {
    ask_harbor(ctx, WAITING_NODE, "WAIT 2 3000");
  }
  return 0;
}

}  // extern "C"
