// The endless-loop watch: one record per worker, bumped around every
// delivery and checked by the monitor thread every few seconds.
#ifndef ORVANE_MONITOR_H
#define ORVANE_MONITOR_H

#include <atomic>
#include <cstdint>

struct orvane_monitor {
  std::atomic<int> version;  // bumped at every start and end of a delivery
  int check_version;         // version seen by the previous check
  // Written by the worker before the version bump and read by the monitor
  // thread without a lock; relaxed atomics keep that race defined.
  std::atomic<uint32_t> source;
  std::atomic<uint32_t> destination;
};

extern "C" {

// A zero-filled record.
struct orvane_monitor *orvane_monitor_new(void);
void orvane_monitor_delete(struct orvane_monitor *sm);
// Marks the worker busy with (source, destination), or idle with (0, 0).
void orvane_monitor_trigger(struct orvane_monitor *sm, uint32_t source, uint32_t destination);
// Monitor thread only: flags and reports a delivery that has run since the
// previous check.
void orvane_monitor_check(struct orvane_monitor *sm);
}

#endif
