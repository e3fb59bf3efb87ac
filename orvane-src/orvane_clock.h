// The node's clocks besides node time (orvane_now, which the timer counts):
// the profile clock that times deliveries, and the thread CPU clock.
#ifndef ORVANE_CLOCK_H
#define ORVANE_CLOCK_H

#include <cstdint>

// The profile clock: a monotonic clock read from user space, cheap enough
// to read around every delivery. It counts the invariant time-stamp counter
// where the processor has one (the same rate on every core, in every power
// state), otherwise nanoseconds of the vDSO monotonic clock. Its ticks are
// turned into time only when a figure is read, at a rate measured against
// CLOCK_MONOTONIC over the whole life of the process, so no reading pays
// for a calibration and the rate gets more exact the longer the node runs.
extern bool orvane_clock_is_tsc;  // fixed before main runs

uint64_t orvane_clock_monotonic_ns();

inline uint64_t orvane_clock_ticks() {
  return orvane_clock_is_tsc ? __builtin_ia32_rdtsc() : orvane_clock_monotonic_ns();
}

// Microseconds in `ticks` of the profile clock.
uint64_t orvane_clock_us(uint64_t ticks);

#endif
