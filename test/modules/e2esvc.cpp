// Bootstrap service for the end-to-end tests; its argument picks a scenario:
//
//   lastexit       kills the logger, then exits: the last live service leaves
//   fail           init fails
//   wait PATH      exits the node (ABORT) once the file PATH exists
//   reserve        reserves itself, kills the logger, then ticks forever
//   endless SECS   spins for SECS seconds in one callback, then reports
//                  "endless A B" (two STAT endless readings) and aborts
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

extern "C" const char *orvane_command(orvane_context *context, const char *cmd, const char *parm);
extern "C" void orvane_context_reserve(orvane_context *ctx);

namespace {

struct e2esvc {
  char mode[16];
  char arg[240];
  int started;
};

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void spin(double seconds) {
  double end = now_seconds() + seconds;
  while (now_seconds() < end) {
  }
}

void step(orvane_context *ctx, e2esvc *s) {
  bool first = !s->started;
  s->started = 1;
  if (strcmp(s->mode, "lastexit") == 0) {
    orvane_error(ctx, "e2esvc lastexit");
    orvane_command(ctx, "KILL", ".logger");
    orvane_command(ctx, "EXIT", nullptr);
  } else if (strcmp(s->mode, "wait") == 0) {
    if (access(s->arg, F_OK) == 0) {
      orvane_error(ctx, "e2esvc stop");
      orvane_command(ctx, "ABORT", nullptr);
    } else {
      orvane_command(ctx, "TIMEOUT", "2");
    }
  } else if (strcmp(s->mode, "reserve") == 0) {
    if (first) {
      orvane_context_reserve(ctx);
      orvane_error(ctx, "e2esvc reserved");
      orvane_command(ctx, "KILL", ".logger");
    }
    orvane_command(ctx, "TIMEOUT", "10");
  } else if (strcmp(s->mode, "endless") == 0) {
    spin(atof(s->arg));
    char a[8], b[8];
    const char *r = orvane_command(ctx, "STAT", "endless");
    snprintf(a, sizeof(a), "%s", r ? r : "none");
    r = orvane_command(ctx, "STAT", "endless");
    snprintf(b, sizeof(b), "%s", r ? r : "none");
    orvane_error(ctx, "endless %s %s", a, b);
    orvane_command(ctx, "ABORT", nullptr);
  }
}

int e2esvc_cb(orvane_context *ctx, void *ud, int type, int, uint32_t, const void *, size_t) {
  if (type == MTYPE_RESPONSE) step(ctx, static_cast<e2esvc *>(ud));
  return 0;
}

}  // namespace

extern "C" void *e2esvc_create(void) { return calloc(1, sizeof(e2esvc)); }

extern "C" void e2esvc_release(void *inst) { free(inst); }

extern "C" int e2esvc_init(void *inst, orvane_context *ctx, const char *parm) {
  auto *s = static_cast<e2esvc *>(inst);
  // The node passes the second word of the bootstrap line only; the rest
  // of the scenario comes from the environment key "e2e_arg".
  snprintf(s->mode, sizeof(s->mode), "%s", parm ? parm : "");
  const char *arg = orvane_command(ctx, "GETENV", "e2e_arg");
  snprintf(s->arg, sizeof(s->arg), "%s", arg ? arg : "");
  if (strcmp(s->mode, "fail") == 0) return 1;
  orvane_callback(ctx, s, e2esvc_cb);
  orvane_command(ctx, "TIMEOUT", "0");
  return 0;
}
