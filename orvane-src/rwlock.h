// Writer-preferring spin reader-writer lock of the handle registry. Lookups
// (every send) take it for reading; registering and retiring services take
// it for writing. A writer announces itself first, so a stream of readers can
// never starve it. Nothing here sleeps; every wait backs off as the spinlock's
// waiters do (spin_backoff), reading the lock's words between pauses.
//
// Readers count themselves in one of several counters, each on a cache line
// of its own, chosen once per thread: a lookup then writes a line that
// other threads seldom touch, instead of one line that every send of every
// thread would pass around. A writer, much rarer, waits for the counters to
// drain: those of the slots that readers have ever used, so that a node
// with few threads pays for few.
#ifndef ORVANE_RWLOCK_H
#define ORVANE_RWLOCK_H

#include <atomic>
#include <cstdint>

#include "spinlock.h"

constexpr unsigned RWLOCK_READER_SLOTS = 16;

struct alignas(64) rwlock_readers {
  std::atomic<int32_t> count{0};
};

struct rwlock {
  std::atomic<int32_t> write{0};
  std::atomic<uint32_t> used{0};  // bit i: a reader has counted in read[i]; never cleared
  rwlock_readers read[RWLOCK_READER_SLOTS];
};

// The full fence of each spin. ThreadSanitizer does not model fences (GCC
// refuses them under it); the seq_cst loads of the loops already order what
// the lock needs, so its builds go without.
inline void rwlock_spin_fence() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// This thread's reader counter: threads take the slots in turn.
inline unsigned rwlock_reader_slot() {
  static std::atomic<unsigned> next{0};
  constinit thread_local unsigned slot = RWLOCK_READER_SLOTS;
  if (slot == RWLOCK_READER_SLOTS) slot = next.fetch_add(1, std::memory_order_relaxed) % RWLOCK_READER_SLOTS;
  return slot;
}

inline void rwlock_init(rwlock *l) {
  l->write.store(0, std::memory_order_relaxed);
  l->used.store(0, std::memory_order_relaxed);
  for (rwlock_readers &r : l->read) r.count.store(0, std::memory_order_relaxed);
}

inline void rwlock_rlock(rwlock *l) {
  unsigned slot = rwlock_reader_slot();
  // Marked before the count goes up, so a writer that sees the count's
  // slot unmarked cannot have missed a reader in it (both are sequentially
  // consistent); after the first time this is a read of a line that only
  // changes once per slot.
  uint32_t bit = 1u << slot;
  if ((l->used.load(std::memory_order_seq_cst) & bit) == 0) l->used.fetch_or(bit, std::memory_order_seq_cst);
  std::atomic<int32_t> &count = l->read[slot].count;
  for (;;) {
    spin_backoff backoff;
    while (l->write.load(std::memory_order_seq_cst) != 0) {
      rwlock_spin_fence();
      backoff.pause();
    }
    count.fetch_add(1, std::memory_order_seq_cst);
    if (l->write.load(std::memory_order_seq_cst) == 0) return;
    count.fetch_sub(1, std::memory_order_seq_cst);
  }
}

inline void rwlock_runlock(rwlock *l) {
  l->read[rwlock_reader_slot()].count.fetch_sub(1, std::memory_order_release);
}

inline void rwlock_wlock(rwlock *l) {
  spin_backoff backoff;
  while (l->write.exchange(1, std::memory_order_seq_cst) != 0) {
    do backoff.pause();
    while (l->write.load(std::memory_order_relaxed) != 0);
  }
  uint32_t used = l->used.load(std::memory_order_seq_cst);
  for (unsigned i = 0; i < RWLOCK_READER_SLOTS; i++) {
    if ((used >> i & 1) == 0) continue;
    spin_backoff drain;
    while (l->read[i].count.load(std::memory_order_seq_cst) != 0) {
      rwlock_spin_fence();
      drain.pause();
    }
  }
}

inline void rwlock_wunlock(rwlock *l) { l->write.store(0, std::memory_order_release); }

#endif
