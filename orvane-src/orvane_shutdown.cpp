// The orderly stop, run by the timer thread one step per tick: signals and
// requests only leave a mark, so nothing here runs in a signal handler or
// holds up the service that asked.
//
//   running   -> a signal or a request: notices out, the grace period starts
//   grace     -> every holder done, the grace period over, or a second
//                signal: every service but the logger is retired
//   draining  -> those services are deleted (their release hooks have run
//                and logged): the logger's queue is waited for
//   logger    -> its queue is empty: the logger is retired, the last live
//                service, and the node stops as it always does
#include "orvane_shutdown.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvane.h"
#include "orvane_handle.h"
#include "orvane_module.h"
#include "orvane_mq.h"
#include "orvane_context.h"
#include "orvane_stop.h"

namespace {

enum class phase { running, grace, draining, logger, done };

// How long, at most, the stop waits for the retired services to be deleted
// (their release hooks may still log), and then for the logger to write its
// queue, before it goes on without them (centiseconds).
constexpr uint64_t DRAIN_LIMIT = 200;
constexpr int DEFAULT_GRACE_SECONDS = 5;

// The atomics here are lone flags, counts and handles, read with relaxed
// order: nothing else is published through them.
struct stop_state {
  std::atomic<uint32_t> requested_by{0};  // the first service that asked
  std::mutex lock;  // guards `holds`, `prune_at` and `notice`
  std::set<uint32_t> holds;
  // Holders that ended are dropped when the set reaches this size, so that
  // services which come and go do not make it grow without end.
  size_t prune_at = 64;
  std::string notice;  // why the node stops: the payload of every notice
  std::atomic<bool> stopping{false};
  // The timer thread's own.
  phase state = phase::running;
  uint64_t deadline = 0;
  int signals_seen = 0;
  uint64_t grace = DEFAULT_GRACE_SECONDS * 100;
};

stop_state S;

// Written by the signal handler: lock-free atomics are safe there.
std::atomic<int> SIGNALS{0};
std::atomic<int> LAST_SIGNAL{0};
// Set once the services are being retired: the stop no longer waits for
// anyone, so a signal then is for a node that cannot stop (a callback that
// never returns, say), and ends the process at once.
std::atomic<bool> RETIRING{false};

void handle_stop_signal(int sig) {
  if (RETIRING.load(std::memory_order_relaxed)) {
    // Blocked until the handler returns (its mask is full), then the
    // default action ends the process.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  LAST_SIGNAL.store(sig, std::memory_order_relaxed);
  SIGNALS.fetch_add(1, std::memory_order_relaxed);
}

void send_notice(uint32_t handle, const std::string &why) {
  orvane_send(nullptr, 0, handle, MTYPE_SHUTDOWN, 0, const_cast<char *>(why.data()), why.size());
}

struct notify {
  uint32_t logger;
  const std::string *why;
};

void notify_one(uint32_t handle, void *ud) {
  auto *n = static_cast<notify *>(ud);
  if (handle != n->logger) send_notice(handle, *n->why);
}

// `why` goes into the log and the notices; `reason` is the stop line's.
void begin(const std::string &why, const char *reason) {
  orvane_stop_reason_set(reason);
  {
    std::lock_guard<std::mutex> guard(S.lock);
    S.notice = why;
  }
  S.stopping.store(true, std::memory_order_relaxed);
  S.state = phase::grace;
  S.deadline = orvane_now() + S.grace;
  S.signals_seen = SIGNALS.load(std::memory_order_relaxed);
  orvane_error(nullptr, "Stopping the node: %s; services have %d s to finish", why.c_str(),
               int(S.grace / 100));
  notify n = {orvane_handle_findname("logger"), &why};
  orvane_handle_each(notify_one, &n);
}

// The holders still live; those that ended are dropped. Liveness is asked
// without the lock: a lookup may delete a context, which runs its module's
// release.
std::vector<uint32_t> live_holds() {
  std::vector<uint32_t> holds;
  {
    std::lock_guard<std::mutex> guard(S.lock);
    holds.assign(S.holds.begin(), S.holds.end());
  }
  std::vector<uint32_t> live, ended;
  for (uint32_t h : holds) (orvane_module_name(h) != nullptr ? live : ended).push_back(h);
  std::lock_guard<std::mutex> guard(S.lock);
  for (uint32_t h : ended) S.holds.erase(h);
  S.prune_at = 2 * S.holds.size() + 64;
  return live;
}

// Every service but `keep` is retired and told it was killed, so that
// code it is running is cut short.
void retire_one(uint32_t handle, void *keep) {
  if (handle == *static_cast<uint32_t *>(keep)) return;
  orvane_context *ctx = orvane_handle_grab(handle);
  if (ctx == nullptr) return;
  if (orvane_handle_retire(handle)) orvane_module_instance_signal(ctx->mod, ctx->instance, ORVANE_SIGNAL_KILL);
  orvane_context_release(ctx);
}

void retire_all_but_logger() {
  uint32_t logger = orvane_handle_findname("logger");
  orvane_handle_each(retire_one, &logger);
}

void finish(const char *why, bool cut_short) {
  RETIRING.store(true, std::memory_order_relaxed);
  orvane_error(nullptr, "Stopping the node: %s", why);
  if (cut_short) orvane_exit_status_set(1);
  S.state = phase::draining;
  S.deadline = orvane_now() + DRAIN_LIMIT;
  retire_all_but_logger();
}

void step_grace() {
  if (SIGNALS.load(std::memory_order_relaxed) != S.signals_seen) {
    int sig = LAST_SIGNAL.load(std::memory_order_relaxed);
    std::string why = std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " during the grace period stops it at once";
    return finish(why.c_str(), true);
  }
  std::vector<uint32_t> unfinished = live_holds();
  if (unfinished.empty()) return finish("every service has finished", false);
  if (orvane_now() < S.deadline) return;
  std::string why = "the grace period is over; still finishing:";
  char name[16];
  for (uint32_t h : unfinished) {
    snprintf(name, sizeof(name), " :%08x", h);
    why += name;
  }
  finish(why.c_str(), true);
}

void step_draining() {
  // Services launched meanwhile (by release hooks, say) go too.
  retire_all_but_logger();
  if (orvane_context_total() > 1 && orvane_now() < S.deadline) return;
  S.state = phase::logger;
  S.deadline = orvane_now() + DRAIN_LIMIT;
}

void step_logger() {
  uint32_t logger = orvane_handle_findname("logger");
  orvane_context *ctx = logger ? orvane_handle_grab(logger) : nullptr;
  bool written = ctx == nullptr || orvane_mq_length(ctx->queue.load(std::memory_order_acquire)) == 0;
  if (ctx) orvane_context_release(ctx);
  if (!written && orvane_now() < S.deadline) return;
  S.state = phase::done;
  uint32_t none = 0;
  orvane_handle_each(retire_one, &none);
}

}  // namespace

void orvane_shutdown_init(void) {
  if (const char *v = orvane_getenv("shutdown_timeout")) S.grace = strtoull(v, nullptr, 10) * 100;
  struct sigaction sa {};
  sa.sa_handler = &handle_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  // Shells start background commands with SIGINT ignored, so that Ctrl-C
  // reaches only the foreground job: that choice is kept.
  struct sigaction old {};
  if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  sigaction(SIGINT, &sa, nullptr);
}

void orvane_shutdown_request(uint32_t by) {
  uint32_t none = 0;
  S.requested_by.compare_exchange_strong(none, by, std::memory_order_relaxed);
}

void orvane_shutdown_hold(uint32_t handle, bool hold) {
  std::string why;
  bool prune;
  {
    std::lock_guard<std::mutex> guard(S.lock);
    if (!hold) {
      S.holds.erase(handle);
      return;
    }
    S.holds.insert(handle);
    why = S.notice;
    prune = S.holds.size() >= S.prune_at;
  }
  if (prune) live_holds();
  // Under way already: the newcomer hears of it too. (Before the notices
  // go out, `notice` is empty and begin() reaches it with the others.)
  if (!why.empty()) send_notice(handle, why);
}

bool orvane_shutdown_stopping(void) { return S.stopping.load(std::memory_order_relaxed); }

void orvane_shutdown_tick(void) {
  switch (S.state) {
    case phase::running: {
      if (SIGNALS.load(std::memory_order_relaxed) != 0) {
        if (LAST_SIGNAL.load(std::memory_order_relaxed) == SIGINT) return begin("SIGINT", "by Ctrl-C (SIGINT)");
        return begin("SIGTERM", "by SIGTERM");
      }
      uint32_t by = S.requested_by.load(std::memory_order_relaxed);
      if (by == 0) return;
      char why[48], reason[48];
      snprintf(why, sizeof(why), "requested by :%08x", by);
      snprintf(reason, sizeof(reason), "by service :%08x (SHUTDOWN)", by);
      return begin(why, reason);
    }
    case phase::grace:
      return step_grace();
    case phase::draining:
      return step_draining();
    case phase::logger:
      return step_logger();
    case phase::done:
      return;
  }
}
