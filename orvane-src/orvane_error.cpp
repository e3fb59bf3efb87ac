// orvane_error: formats a run-time report and hands it to the report sink.
// Only when formatting itself fails does anything here write to standard
// error.
#include "orvane_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int LOG_MESSAGE_SIZE = 256;

// Installed once at start-up, read by every reporting thread.
std::atomic<orvane_report_sink> SINK{nullptr};

}  // namespace

void orvane_error_sink(orvane_report_sink sink) { SINK.store(sink, std::memory_order_release); }

extern "C" void orvane_error(orvane_context *context, const char *msg, ...) {
  orvane_report_sink sink = SINK.load(std::memory_order_acquire);
  if (sink == nullptr) return;

  char tmp[LOG_MESSAGE_SIZE];
  va_list ap;
  va_start(ap, msg);
  int len = vsnprintf(tmp, sizeof(tmp), msg, ap);
  va_end(ap);
  char *data;
  if (unsigned(len) < LOG_MESSAGE_SIZE) {
    data = strdup(tmp);
  } else {
    size_t max_size = LOG_MESSAGE_SIZE;
    for (;;) {
      max_size *= 2;
      data = static_cast<char *>(malloc(max_size));
      va_start(ap, msg);
      len = vsnprintf(data, max_size, msg, ap);
      va_end(ap);
      if (len < 0 || size_t(len) < max_size) break;
      free(data);
    }
    if (len < 0) {
      free(data);
      perror("vsnprintf error :");
      return;
    }
  }
  sink(context, data, size_t(len));
}
