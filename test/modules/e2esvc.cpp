// Bootstrap service for the end-to-end tests; its argument picks a scenario
// (ARG is the environment key "e2e_arg"):
//
//   lastexit       kills the logger, then exits: the last live service leaves
//                  (also what an empty argument does)
//   fail           init fails
//   wait           stops the node (ABORT) once the file ARG exists
//   reserve        reserves itself, kills the logger, then ticks forever
//   endless        spins for ARG seconds in one callback, then reports
//                  "endless A B" (two STAT endless readings) and stops the node
//
// Killing the logger drops what it has not written yet, so each scenario
// ends only once its last report has reached the log file (key "e2e_log").
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

extern "C" void orvane_context_reserve(orvane_context *ctx);

namespace {

enum stop_action { NONE, ABORT, LASTEXIT, RESERVED };

struct e2esvc {
  char mode[16];
  char arg[240];
  char log[240];
  char last[64];  // the report that must reach the log before stopping
  stop_action stop;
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

bool logged(const e2esvc *s) {
  FILE *f = fopen(s->log, "r");
  if (f == nullptr) return false;
  static char buf[1 << 16];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  return strstr(buf, s->last) != nullptr;
}

// Reports text and carries out action once the text is in the log.
void finish(orvane_context *ctx, e2esvc *s, const char *text, stop_action action) {
  snprintf(s->last, sizeof(s->last), "%s", text);
  s->stop = action;
  orvane_error(ctx, "%s", text);
  orvane_command(ctx, "TIMEOUT", "1");
}

void stop(orvane_context *ctx, e2esvc *s) {
  if (!logged(s)) {
    orvane_command(ctx, "TIMEOUT", "1");
    return;
  }
  switch (s->stop) {
    case ABORT:
      orvane_command(ctx, "ABORT", nullptr);
      break;
    case LASTEXIT:
      orvane_command(ctx, "KILL", ".logger");
      orvane_command(ctx, "EXIT", nullptr);
      break;
    case RESERVED:  // keep ticking: only a live service would keep the node up
      s->stop = NONE;
      orvane_command(ctx, "KILL", ".logger");
      orvane_command(ctx, "TIMEOUT", "10");
      break;
    case NONE:
      orvane_command(ctx, "TIMEOUT", "10");
      break;
  }
}

void step(orvane_context *ctx, e2esvc *s) {
  bool first = !s->started;
  s->started = 1;
  if (!first && (s->stop != NONE || strcmp(s->mode, "reserve") == 0)) {
    stop(ctx, s);
  } else if (strcmp(s->mode, "lastexit") == 0 || s->mode[0] == '\0') {
    finish(ctx, s, "e2esvc lastexit", LASTEXIT);
  } else if (strcmp(s->mode, "wait") == 0) {
    if (access(s->arg, F_OK) == 0) {
      finish(ctx, s, "e2esvc stop", ABORT);
    } else {
      orvane_command(ctx, "TIMEOUT", "2");
    }
  } else if (strcmp(s->mode, "reserve") == 0) {
    orvane_context_reserve(ctx);
    finish(ctx, s, "e2esvc reserved", RESERVED);
  } else if (strcmp(s->mode, "endless") == 0) {
    spin(atof(s->arg));
    char a[8], b[8];
    const char *r = orvane_command(ctx, "STAT", "endless");
    snprintf(a, sizeof(a), "%s", r ? r : "none");
    r = orvane_command(ctx, "STAT", "endless");
    snprintf(b, sizeof(b), "%s", r ? r : "none");
    char text[32];
    snprintf(text, sizeof(text), "endless %s %s", a, b);
    finish(ctx, s, text, ABORT);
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
  const char *log = orvane_command(ctx, "GETENV", "e2e_log");
  snprintf(s->log, sizeof(s->log), "%s", log ? log : "");
  if (strcmp(s->mode, "fail") == 0) return 1;
  orvane_callback(ctx, s, e2esvc_cb);
  orvane_command(ctx, "TIMEOUT", "0");
  return 0;
}
