// orvane_stop: why the node stopped and the status the process ends with.
#include "orvane_stop.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "orvane.h"
#include "orvane_handle.h"
#include "orvane_module.h"
#include "orvane_context.h"

namespace {

// Written by whichever thread stops the node, read by main after every
// thread has been joined.
std::mutex REASON_LOCK;
std::string REASON;

// Written by whichever worker runs an ABORT, read by main after every
// thread has been joined (the join orders it): relaxed is enough.
std::atomic<int> EXIT_STATUS{0};

}  // namespace

void orvane_stop_node(orvane_context *by, const char *reason) {
  orvane_stop_reason_set(reason);
  orvane_handle_retireall(
      [](orvane_context *ctx, void *stopper) {
        if (ctx != stopper) orvane_module_instance_signal(ctx->mod, ctx->instance, ORVANE_SIGNAL_KILL);
      },
      by);
}

void orvane_stop_reason_set(const char *reason) {
  std::lock_guard<std::mutex> hold(REASON_LOCK);
  if (REASON.empty()) REASON = reason;
}

void orvane_stop_report(void) {
  std::string reason;
  {
    std::lock_guard<std::mutex> hold(REASON_LOCK);
    reason = REASON.empty() ? "as its last service ended" : REASON;
  }
  int status = orvane_exit_status();
  if (status != 0) {
    fprintf(stderr, "orvane: stopped %s, exit status %d\n", reason.c_str(), status);
  } else {
    fprintf(stderr, "orvane: stopped %s\n", reason.c_str());
  }
}

void orvane_exit_status_set(int status) {
  int none = 0;
  if (status != 0) EXIT_STATUS.compare_exchange_strong(none, status, std::memory_order_relaxed);
}

int orvane_exit_status(void) { return EXIT_STATUS.load(std::memory_order_relaxed); }
