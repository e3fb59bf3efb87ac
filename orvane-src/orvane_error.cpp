// orvane_error: every run-time report becomes an MTYPE_TEXT message to the
// service named "logger". Only when that fails does anything here write to
// standard error: the formatting itself, or a logger that has gone.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "orvane_handle.h"
#include "orvane_malloc.h"
#include "orvane_context.h"

namespace {

constexpr int LOG_MESSAGE_SIZE = 256;

// The logger's handle, looked up until it is first found and then kept.
std::atomic<uint32_t> logger{0};

}  // namespace

extern "C" void orvane_error(orvane_context *context, const char *msg, ...) {
  uint32_t to = logger.load(std::memory_order_relaxed);  // a plain value, no data behind it
  if (to == 0) {
    to = orvane_handle_findname("logger");
    logger.store(to, std::memory_order_relaxed);
    if (to == 0) return;
  }

  char tmp[LOG_MESSAGE_SIZE];
  va_list ap;
  va_start(ap, msg);
  int len = vsnprintf(tmp, sizeof(tmp), msg, ap);
  va_end(ap);
  char *data;
  if (unsigned(len) < LOG_MESSAGE_SIZE) {
    data = orvane_strdup(tmp);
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

  orvane_message smsg;
  smsg.source = context ? orvane_context_handle(context) : 0;
  smsg.session = 0;
  smsg.data = data;
  smsg.sz = orvane_message_pack(size_t(len), MTYPE_TEXT);
  if (orvane_context_push(to, &smsg) != 0) {
    // The logger has gone (killed, or the node is stopping): nothing would
    // ever read the report, so it goes where an operator can still see it.
    fprintf(stderr, ":%08x %.*s\n", smsg.source, len, data);
    free(data);
  }
}
