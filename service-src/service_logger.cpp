// The logger service: writes every text report it receives as one line to
// its log file (the "logger" configuration key) or to standard output.
//
// Line format: "YYYY-MM-DD HH:MM:SS.cc :xxxxxxxx text" - local wall-clock
// time with centiseconds, the reporting service's handle, the text. On the
// hang-up notice it reopens its file by name, so that a rotated log is
// continued in a fresh file.
#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

namespace {

struct logger {
  FILE *handle;
  char *filename;  // null when writing to standard output
  int failing;     // a write failure was reported and no write has succeeded since
};

// Reports a lost line on standard error once per run of failed writes, so a
// full disk is noticed without flooding the terminal.
void note_write(logger *inst, bool ok) {
  if (ok) {
    inst->failing = 0;
    return;
  }
  clearerr(inst->handle);
  if (inst->failing) return;
  inst->failing = 1;
  fprintf(stderr, "logger: lines are being lost, cannot write %s: %s\n",
          inst->filename ? inst->filename : "standard output", strerror(errno));
}

void write_line(logger *inst, uint32_t source, const char *text, size_t sz) {
  // A report's own trailing line end would make an empty line.
  while (sz > 0 && (text[sz - 1] == '\n' || text[sz - 1] == '\r')) sz--;

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);

  errno = 0;
  bool ok = fprintf(inst->handle, "%s.%02ld :%08x ", stamp, ts.tv_nsec / 10000000, source) > 0;
  ok = ok && fwrite(text, 1, sz, inst->handle) == sz;
  ok = ok && fputc('\n', inst->handle) != EOF;
  ok = fflush(inst->handle) == 0 && ok;
  note_write(inst, ok);
}

// Reopen the file by name: after a rotation the old name points at a new
// file. If it cannot be opened, keep writing to the old one.
void reopen(logger *inst) {
  if (inst->filename == nullptr) return;
  FILE *f = fopen(inst->filename, "a");
  if (f == nullptr) {
    fprintf(stderr, "logger: cannot reopen %s: %s\n", inst->filename, strerror(errno));
    return;
  }
  fclose(inst->handle);
  inst->handle = f;
  inst->failing = 0;
}

int logger_cb(orvane_context *, void *ud, int type, int, uint32_t source, const void *msg,
              size_t sz) {
  auto *inst = static_cast<logger *>(ud);
  switch (type) {
    case MTYPE_SYSTEM:
      reopen(inst);
      break;
    case MTYPE_TEXT:
      write_line(inst, source, static_cast<const char *>(msg), msg ? sz : 0);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

extern "C" void *logger_create(void) { return calloc(1, sizeof(logger)); }

extern "C" void logger_release(void *ud) {
  auto *inst = static_cast<logger *>(ud);
  if (inst->filename) {
    fclose(inst->handle);
    free(inst->filename);
  }
  free(inst);
}

extern "C" int logger_init(void *ud, orvane_context *ctx, const char *parm) {
  auto *inst = static_cast<logger *>(ud);
  if (parm && parm[0]) {
    inst->handle = fopen(parm, "a");
    if (inst->handle == nullptr) {
      fprintf(stderr, "logger: cannot open %s: %s\n", parm, strerror(errno));
      return 1;
    }
    inst->filename = strdup(parm);
  } else {
    inst->handle = stdout;
  }
  orvane_callback(ctx, inst, logger_cb);
  return 0;
}
