// The endless-loop watch: one record per worker, written by the worker
// around each delivery and looked at by the watch thread every few seconds.
// A delivery that made no progress between two looks is reported.
#ifndef ORVANE_WATCH_H
#define ORVANE_WATCH_H

#include <atomic>
#include <cstdint>

struct orvane_watch {
  std::atomic<int> version;  // bumped at the start and the end of every delivery
  int check_version;         // version seen by the previous check (watch thread only)
  std::atomic<uint32_t> source;       // read by the watch thread without a lock
  std::atomic<uint32_t> destination;  // 0 while the worker is idle
  // The worker's own: the profile clock when its last delivery ended, 0
  // when there is none to continue from (see dispatch_message).
  uint64_t clock_mark;
};

// A zero-filled watch record; free it with orvane_watch_delete.
orvane_watch *orvane_watch_new(void);
void orvane_watch_delete(orvane_watch *w);
// Worker: a delivery from source to destination starts, or the one under
// way ends.
void orvane_watch_enter(orvane_watch *w, uint32_t source, uint32_t destination);
void orvane_watch_leave(orvane_watch *w);
// Watch thread: a delivery that made no progress since the previous check
// is handed to stuck (its destination) and then reported to the logger.
void orvane_watch_check(orvane_watch *w, void (*stuck)(uint32_t destination));

#endif
