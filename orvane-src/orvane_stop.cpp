// orvane_stop: why the node stopped and the status the process ends with.
#include "orvane_stop.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "orvane.h"
#include "orvane_handle.h"
#include "orvane_module.h"
#include "orvane_server.h"

namespace {

// Set by the interrupt handler, taken by the timer thread. A lock-free
// atomic is safe to touch from a signal handler.
std::atomic<int> INTERRUPTED{0};

void handle_interrupt(int) { INTERRUPTED.store(1, std::memory_order_relaxed); }

// Written by whichever thread stops the node, read by main after every
// thread has been joined.
std::mutex REASON_LOCK;
std::string REASON;

// Written by whichever worker runs an ABORT, read by main after every
// thread has been joined (the join orders it): relaxed is enough.
std::atomic<int> EXIT_STATUS{0};

}  // namespace

void orvane_stop_catch_interrupt(void) {
  struct sigaction old {};
  if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = &handle_interrupt;
  // The handler runs once; the next Ctrl-C has the default effect.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigfillset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void orvane_stop_check(void) {
  if (INTERRUPTED.exchange(0, std::memory_order_relaxed) == 0) return;
  orvane_stop_node(nullptr, "by Ctrl-C (SIGINT)");
}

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
