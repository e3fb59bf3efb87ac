// The node's timer: a hierarchical timing wheel with one-centisecond ticks,
// and the node time it counts (orvane_now). The timer thread drives the one process-wide wheel
// through orvane_updatetime; services schedule through orvane_timeout.
//
// The wheel itself is a plain record with free functions so that it can be
// driven tick by tick (and past the wrap of its 32-bit counter) without a
// clock: timer_advance takes the monotonic reading as an argument and every
// expiry goes to a delivery function chosen by the caller.
#ifndef ORVANE_TIMER_H
#define ORVANE_TIMER_H

#include <atomic>
#include <cstdint>

#include "orvane.h"
#include "spinlock.h"

extern "C" {

// Called once by start-up, before any service runs.
void orvane_timer_init(void);
// Advances the wheel to the present; timer thread only.
void orvane_updatetime(void);
// Timeouts scheduled and not yet delivered.
int orvane_timer_pending(void);
}

// What one pending timeout reports when it fires.
struct timer_event {
  uint32_t handle;
  int32_t session;
};

// One pending timeout; its timer_event lives right behind it in the same block.
struct timer_node {
  timer_node *next;
  uint32_t expire;  // the tick at which it fires, modulo 2^32
};

// One slot of the wheel: a FIFO with a sentinel head. tail == &head when empty.
struct timer_list {
  timer_node head;
  timer_node *tail;
};

constexpr int TIME_NEAR_SHIFT = 8;
constexpr int TIME_NEAR = 1 << TIME_NEAR_SHIFT;  // 256 near slots
constexpr int TIME_LEVEL_SHIFT = 6;
constexpr int TIME_LEVEL = 1 << TIME_LEVEL_SHIFT;  // 64 slots per level
constexpr int TIME_LEVELS = 4;
constexpr uint32_t TIME_NEAR_MASK = TIME_NEAR - 1;
constexpr uint32_t TIME_LEVEL_MASK = TIME_LEVEL - 1;

struct timer_wheel {
  timer_list near[TIME_NEAR];
  timer_list t[TIME_LEVELS][TIME_LEVEL];
  spinlock lock;  // guards every slot and `time`
  uint32_t time;  // ticks since start-up, wrapping after 2^32
  uint32_t starttime;  // wall-clock second at start-up
  // Centiseconds: the wall clock's fraction at start-up plus every tick
  // since. Written by the timer thread only, read by any thread.
  std::atomic<uint64_t> current;
  uint64_t current_point;  // last monotonic reading, centiseconds
  std::atomic<int> pending;  // timeouts scheduled and not yet delivered
};

// Receives each expiry, in firing order, with no lock of the wheel held.
typedef void (*timer_deliver)(const timer_event *event);

static inline timer_event *timer_node_event(timer_node *node) {
  return reinterpret_cast<timer_event *>(node + 1);
}

// Makes every slot an empty list, time 0 and current 0; the clocks are not read.
void timer_wheel_init(timer_wheel *T);
// Schedules `event` to fire `time` (> 0) ticks after the wheel's present tick.
void timer_add(timer_wheel *T, const timer_event *event, int time);
// Runs one tick: fires the present slot, advances `time` (cascading at most
// one higher slot), fires the slot it arrived at.
void timer_update(timer_wheel *T, timer_deliver deliver);
// Brings the wheel to the monotonic reading `cp` (centiseconds), running one
// tick per centisecond elapsed since the previous reading.
void timer_advance(timer_wheel *T, uint64_t cp, timer_deliver deliver);

#endif
