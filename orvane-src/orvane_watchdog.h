// The endless-loop watchdog: one record per worker, written by the worker
// around each delivery and looked at by the watchdog thread every few seconds.
// A delivery that made no progress between two looks is reported.
#ifndef ORVANE_WATCHDOG_H
#define ORVANE_WATCHDOG_H

#include <atomic>
#include <cstdint>

struct orvane_watchdog {
  std::atomic<int> version;  // bumped at the start and the end of every delivery
  int check_version;         // version seen by the previous check (watchdog thread only)
  std::atomic<uint32_t> source;       // read by the watchdog thread without a lock
  std::atomic<uint32_t> destination;  // 0 while the worker is idle
  // The worker's own: the profile clock when its last delivery ended, 0
  // when there is none to continue from (see dispatch_message).
  uint64_t clock_mark;
};

// A zero-filled watchdog record; free it with orvane_watchdog_delete.
orvane_watchdog *orvane_watchdog_new(void);
void orvane_watchdog_delete(orvane_watchdog *w);
// Worker: a delivery from source to destination starts, or the one under
// way ends.
void orvane_watchdog_enter(orvane_watchdog *w, uint32_t source, uint32_t destination);
void orvane_watchdog_leave(orvane_watchdog *w);
// Watch thread: a delivery that made no progress since the previous check
// is handed to stuck (its destination) and then reported to the logger.
void orvane_watchdog_check(orvane_watchdog *w, void (*stuck)(uint32_t destination));

#endif
