// Per-service message log files.
#include "orvane_log.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "orvane_env.h"

extern "C" {

FILE *orvane_log_open(orvane_context *ctx, uint32_t handle) {
  const char *logpath = orvane_getenv("logpath");
  if (logpath == nullptr) return nullptr;
  size_t sz = strlen(logpath) + 16;
  char *tmp = static_cast<char *>(malloc(sz));
  snprintf(tmp, sz, "%s/%08x.log", logpath, handle);
  FILE *f = fopen(tmp, "ab");
  if (f) {
    uint32_t starttime = orvane_starttime();
    uint64_t currenttime = orvane_now();
    time_t ti = time_t(starttime + currenttime / 100);
    char date[32];  // ctime_r: workers may open logs concurrently
    orvane_error(ctx, "Open log file %s", tmp);
    fprintf(f, "open time: %u %s", uint32_t(currenttime), ctime_r(&ti, date));
    fflush(f);
  } else {
    orvane_error(ctx, "Open log file %s fail", tmp);
  }
  free(tmp);
  return f;
}

void orvane_log_close(orvane_context *ctx, FILE *f, uint32_t handle) {
  orvane_error(ctx, "Close log file :%08x", handle);
  fprintf(f, "close time: %u\n", uint32_t(orvane_now()));
  fclose(f);
}

void orvane_log_output(FILE *f, uint32_t source, int type, int session, void *buffer, size_t sz) {
  // Socket events get their own line format once the socket bridge lands.
  fprintf(f, ":%08x %d %d %u ", source, type, session, uint32_t(orvane_now()));
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  for (size_t i = 0; i < sz; i++) fprintf(f, "%02x", p[i]);
  fprintf(f, "\n");
  fflush(f);
}
}
