// The profile clock and the thread CPU clock.
#include "orvane_clock.h"

#include <cpuid.h>

#include <ctime>

#include "orvane.h"

uint64_t orvane_thread_time(void) {
  timespec ti;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ti);
  return static_cast<uint64_t>(ti.tv_sec) * 1000000 + static_cast<uint64_t>(ti.tv_nsec) / 1000;
}

uint64_t orvane_clock_monotonic_ns() {
  timespec ti;
  clock_gettime(CLOCK_MONOTONIC, &ti);
  return static_cast<uint64_t>(ti.tv_sec) * 1000000000 + static_cast<uint64_t>(ti.tv_nsec);
}

namespace {

// CPUID 0x80000007, EDX bit 8: the time-stamp counter runs at a constant
// rate in every state of every core, so its readings compare across cores.
bool invariant_tsc() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) return false;
  __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
  return (edx >> 8) & 1;
}

// Where the rate of the counter is measured from: both clocks read at once.
struct clock_anchor {
  uint64_t ticks;
  uint64_t ns;
};

clock_anchor read_anchor() {
  // The counter read between two monotonic readings, so the pair is as
  // close as one monotonic read.
  uint64_t before = orvane_clock_monotonic_ns();
  uint64_t ticks = __builtin_ia32_rdtsc();
  uint64_t after = orvane_clock_monotonic_ns();
  return {ticks, before + (after - before) / 2};
}

clock_anchor ANCHOR;

// Runs before main (and before any thread of the node exists).
__attribute__((constructor)) void clock_init() {
  orvane_clock_is_tsc = invariant_tsc();
  if (orvane_clock_is_tsc) ANCHOR = read_anchor();
}

}  // namespace

bool orvane_clock_is_tsc = false;

uint64_t orvane_clock_us(uint64_t ticks) {
  if (!orvane_clock_is_tsc) return ticks / 1000;
  clock_anchor now = read_anchor();
  // Below a millisecond since start-up the rate is too rough to use: wait
  // out the rest once, for the few figures read that early.
  while (now.ns - ANCHOR.ns < 1000000) now = read_anchor();
  auto scaled = static_cast<unsigned __int128>(ticks) * (now.ns - ANCHOR.ns) / (now.ticks - ANCHOR.ticks);
  return static_cast<uint64_t>(scaled / 1000);
}
