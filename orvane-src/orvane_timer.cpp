// The node's clocks: wall-clock start second, node time in centiseconds,
// and the per-thread CPU clock used to profile services.
#include "orvane_timer.h"

#include <time.h>

#include <atomic>

namespace {

uint32_t starttime;  // written once at start-up, before other threads exist
// Centiseconds since starttime; read by any thread.
std::atomic<uint64_t> current{0};

}  // namespace

extern "C" {

void orvane_timer_init(void) {
  struct timespec ti;
  clock_gettime(CLOCK_REALTIME, &ti);
  starttime = uint32_t(ti.tv_sec);
  current.store(uint64_t(ti.tv_nsec / 10000000), std::memory_order_relaxed);
}

uint32_t orvane_starttime(void) { return starttime; }

uint64_t orvane_now(void) { return current.load(std::memory_order_relaxed); }  // a lone counter

uint64_t orvane_thread_time(void) {
  struct timespec ti;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ti);
  return uint64_t(ti.tv_sec) * 1000000 + uint64_t(ti.tv_nsec) / 1000;
}
}
