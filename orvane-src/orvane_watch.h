// Endless-loop watch: one record per worker, written by the worker around
// each delivery and checked by the monitor thread every few seconds.
#ifndef ORVANE_WATCH_H
#define ORVANE_WATCH_H

#include <atomic>
#include <cstdint>

struct orvane_monitor {
  std::atomic<int> version;  // bumped at the start and the end of every delivery
  int check_version;         // version seen by the previous check (monitor thread only)
  std::atomic<uint32_t> source;       // read by the monitor thread without a lock
  std::atomic<uint32_t> destination;  // 0 while the worker is idle
  // The worker's own: the profile clock when its last delivery ended, 0
  // when there is none to continue from (see dispatch_message).
  uint64_t clock_mark;
};

extern "C" {

// A zero-filled watch record; free it with orvane_monitor_delete.
orvane_monitor *orvane_monitor_new(void);
void orvane_monitor_delete(orvane_monitor *sm);
// Worker: records the delivery starting (source, destination) or ending (0, 0).
void orvane_monitor_trigger(orvane_monitor *sm, uint32_t source, uint32_t destination);
// Monitor thread: flags and reports a delivery that made no progress since
// the previous check.
void orvane_monitor_check(orvane_monitor *sm);
}

#endif
