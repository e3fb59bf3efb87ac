// orvane_error: the node's one diagnostic channel once it runs. Formats a
// report and queues it for the service named "logger" as an MTYPE_TEXT
// message; never waits for the logger and never writes to a terminal except
// when formatting itself fails.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <atomic>

#include "orvane.h"
#include "orvane_malloc.h"
#include "orvane_mq.h"
#include "orvane_pending.h"

namespace {

constexpr size_t LOG_MESSAGE_SIZE = 256;

// 0 until the first successful lookup; after that fixed for the process.
// Relaxed: every thread that races the first lookup stores the same value.
std::atomic<uint32_t> logger{0};

}  // namespace

extern "C" void orvane_error(orvane_context *context, const char *msg, ...) {
  uint32_t handle = logger.load(std::memory_order_relaxed);
  if (handle == 0) {
    handle = orvane_handle_findname("logger");
    logger.store(handle, std::memory_order_relaxed);
  }
  if (handle == 0) return;

  // The common short report formats once on the stack and is copied into a
  // block of exactly its length.
  char tmp[LOG_MESSAGE_SIZE];
  va_list ap;
  va_start(ap, msg);
  int len = vsnprintf(tmp, LOG_MESSAGE_SIZE, msg, ap);
  va_end(ap);

  char *data;
  if (len >= 0 && static_cast<size_t>(len) < LOG_MESSAGE_SIZE) {
    data = orvane_strdup(tmp);
  } else {
    // Longer texts (or a failed first try) grow by doubling until they fit.
    // vsnprintf's result is an int, so this ends by 2^31 bytes at the latest.
    size_t max_size = LOG_MESSAGE_SIZE;
    for (;;) {
      max_size *= 2;
      data = static_cast<char *>(malloc(max_size));
      va_start(ap, msg);
      len = vsnprintf(data, max_size, msg, ap);
      va_end(ap);
      if (len < 0 || static_cast<size_t>(len) < max_size) break;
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
  smsg.sz = orvane_message_pack(static_cast<size_t>(len), MTYPE_TEXT);
  // The logger is gone (it never comes back under the cached handle): the
  // report is dropped, and its block with it.
  if (orvane_context_push(handle, &smsg) != 0) free(data);
}
