// Per-service message log. Every line is flushed at once so that the file
// is complete up to the last delivery even if the process dies.
#include "orvane_log.h"

#include <cstring>
#include <ctime>
#include <string>

#include "orvane_env.h"
#include "orvane_socket.h"

namespace {

void log_blob(FILE *f, const void *buffer, size_t sz) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  char out[512];
  size_t n = 0;
  for (size_t i = 0; i < sz; i++) {
    out[n++] = digits[p[i] >> 4];
    out[n++] = digits[p[i] & 0xf];
    if (n == sizeof(out)) {
      fwrite(out, 1, n, f);
      n = 0;
    }
  }
  fwrite(out, 1, n, f);
}

// The record is the payload's head; a text event carries its text in the
// rest of the payload, not terminated when it fills it.
void log_socket(FILE *f, const orvane_socket_message *message, size_t sz) {
  fprintf(f, "[socket] %d %d %d ", message->type, message->id, message->ud);
  if (message->buffer) {
    log_blob(f, message->buffer, message->ud > 0 ? static_cast<size_t>(message->ud) : 0);
  } else {
    const char *text = reinterpret_cast<const char *>(message + 1);
    size_t len = strnlen(text, sz - sizeof(*message));
    fputc('[', f);
    fwrite(text, 1, len, f);
    fputc(']', f);
  }
}

uint32_t now32() { return static_cast<uint32_t>(orvane_now()); }

}  // namespace

FILE *orvane_log_open(orvane_context *ctx, uint32_t handle) {
  const char *logpath = orvane_getenv("logpath");
  if (logpath == nullptr) return nullptr;
  std::string name(strlen(logpath) + 16, '\0');
  snprintf(name.data(), name.size(), "%s/%08x.log", logpath, handle);
  FILE *f = fopen(name.c_str(), "ab");
  if (f == nullptr) {
    orvane_error(ctx, "Open log file %s fail", name.c_str());
    return nullptr;
  }
  uint32_t start = orvane_starttime();
  uint64_t now = orvane_now();
  time_t t = static_cast<time_t>(start + now / 100);
  char date[64];  // ctime_r needs 26 bytes
  if (ctime_r(&t, date) == nullptr) strcpy(date, "?\n");
  orvane_error(ctx, "Open log file %s", name.c_str());
  fprintf(f, "open time: %u %s", static_cast<uint32_t>(now), date);
  fflush(f);
  return f;
}

void orvane_log_close(orvane_context *ctx, FILE *f, uint32_t handle) {
  orvane_error(ctx, "Close log file :%08x", handle);
  fprintf(f, "close time: %u\n", now32());
  fclose(f);
}

void orvane_log_output(FILE *f, uint32_t source, int type, int session, void *buffer, size_t sz) {
  // Any service may send type MTYPE_SOCKET; one too short to hold the
  // record is logged as the bytes it is.
  if (type == MTYPE_SOCKET && buffer != nullptr && sz >= sizeof(orvane_socket_message)) {
    log_socket(f, static_cast<const orvane_socket_message *>(buffer), sz);
  } else {
    fprintf(f, ":%08x %d %d %u ", source, type, session, now32());
    log_blob(f, buffer, sz);
  }
  fputc('\n', f);
  fflush(f);
}

// Acquire on every load and acq_rel on the swaps: the worker that writes
// lines through the installed stream must see it fully opened, and the one
// that closes it must see every line written before.
void orvane_log_on(orvane_context *ctx, uint32_t handle, std::atomic<FILE *> &logfile) {
  if (logfile.load(std::memory_order_acquire) != nullptr) return;
  FILE *f = orvane_log_open(ctx, handle);
  if (f == nullptr) return;
  FILE *none = nullptr;
  // Another LOGON may have installed a log meanwhile: keep that one.
  if (!logfile.compare_exchange_strong(none, f, std::memory_order_acq_rel)) fclose(f);
}

void orvane_log_off(orvane_context *ctx, uint32_t handle, std::atomic<FILE *> &logfile) {
  FILE *f = logfile.load(std::memory_order_acquire);
  // Only the thread whose swap takes the stream out closes it.
  if (f && logfile.compare_exchange_strong(f, nullptr, std::memory_order_acq_rel))
    orvane_log_close(ctx, f, handle);
}
