// Benchmark service module "pingpong": two services bounce one small
// message back and forth.
//
//   pingpong main   launches a pong, sends it one byte, and on each answer
//                   sends the next, "pingpong_rounds" times (default
//                   1000000); then prints one RESULT line to standard
//                   output and stops the node
//   pingpong pong   answers every message with a copy, to its sender
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

namespace {

constexpr int PTYPE_PING = 20;

struct pingpong {
  bool main;
  uint32_t pong;
  long rounds;
  long done;
  struct timespec start;
};

double seconds_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void finish(orvane_context *ctx, pingpong *p) {
  double s = seconds_since(p->start);
  const char *threads = orvane_command(ctx, "GETENV", "thread");
  // Straight to standard output: ABORT below retires the logger before it
  // would get to a report.
  printf("RESULT threads=%s roundtrips=%ld seconds=%.3f rate=%.0f\n", threads ? threads : "?",
         p->done, s, static_cast<double>(p->done) / s);
  fflush(stdout);
  orvane_command(ctx, "ABORT", nullptr);
}

int main_cb(orvane_context *ctx, pingpong *p, int type) {
  static char byte = 'p';
  if (type == MTYPE_RESPONSE && p->pong == 0) {
    const char *h = orvane_command(ctx, "LAUNCH", "pingpong pong");
    if (h == nullptr) {
      fprintf(stderr, "pingpong: cannot launch pong\n");
      orvane_command(ctx, "ABORT", nullptr);
      return 0;
    }
    p->pong = static_cast<uint32_t>(strtoul(h + 1, nullptr, 16));
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    orvane_send(ctx, 0, p->pong, PTYPE_PING, 0, &byte, 1);
  } else if (type == PTYPE_PING) {
    if (++p->done < p->rounds) {
      orvane_send(ctx, 0, p->pong, PTYPE_PING, 0, &byte, 1);
    } else {
      finish(ctx, p);
    }
  }
  return 0;
}

int pingpong_cb(orvane_context *ctx, void *ud, int type, int session, uint32_t source,
                const void *msg, size_t sz) {
  auto *p = static_cast<pingpong *>(ud);
  if (p->main) return main_cb(ctx, p, type);
  if (type == PTYPE_PING) {
    orvane_send(ctx, 0, source, PTYPE_PING, session, const_cast<void *>(msg), sz);
  }
  return 0;
}

}  // namespace

extern "C" void *pingpong_create(void) { return calloc(1, sizeof(pingpong)); }

extern "C" void pingpong_release(void *inst) { free(inst); }

extern "C" int pingpong_init(void *inst, orvane_context *ctx, const char *parm) {
  auto *p = static_cast<pingpong *>(inst);
  p->main = parm && strcmp(parm, "main") == 0;
  orvane_callback(ctx, p, pingpong_cb);
  if (p->main) {
    const char *rounds = orvane_command(ctx, "GETENV", "pingpong_rounds");
    p->rounds = rounds ? atol(rounds) : 1000000;
    if (p->rounds < 1) p->rounds = 1;
    orvane_command(ctx, "TIMEOUT", "0");
  }
  return 0;
}
