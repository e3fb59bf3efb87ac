// The node's leaf lock: a test-and-set on one 32-bit word, held only for a
// handful of instructions (a queue push or a batch pop, a table slot), so
// waiting by spinning beats a futex round trip.
//
// A waiter backs off: it reads the word (never writing it, which would
// steal the cache line from the holder) with exponentially growing pauses
// between reads, so that many threads after one lock do not flood the
// holder's core with coherence traffic; and once it has waited long enough
// that the holder was likely preempted, it yields its core to it.
#ifndef ORVANE_SPINLOCK_H
#define ORVANE_SPINLOCK_H

#include <sched.h>

#include <atomic>
#include <cstdint>

struct spinlock {
  std::atomic<int32_t> lock{0};
};

inline void spinlock_init(spinlock *l) { l->lock.store(0, std::memory_order_relaxed); }

inline bool spinlock_trylock(spinlock *l) {
  return l->lock.exchange(1, std::memory_order_acquire) == 0;
}

// One waiter's back-off, for every spin of the node's locks: pauses of 1, 2,
// 4 ... 64 between two reads of the lock; after that many rounds the waiter
// yields its core between reads.
struct spin_backoff {
  unsigned pauses = 1;
  unsigned rounds = 0;

  void pause() {
    constexpr unsigned MAX_PAUSES = 64, ROUNDS_BEFORE_YIELD = 32;
    if (rounds < ROUNDS_BEFORE_YIELD) {
      for (unsigned i = 0; i < pauses; i++) __builtin_ia32_pause();
      if (pauses < MAX_PAUSES) pauses <<= 1;
      rounds++;
    } else {
      sched_yield();
    }
  }
};

inline void spinlock_lock(spinlock *l) {
  spin_backoff backoff;
  while (!spinlock_trylock(l)) {
    do backoff.pause();
    while (l->lock.load(std::memory_order_relaxed) != 0);
  }
}

inline void spinlock_unlock(spinlock *l) { l->lock.store(0, std::memory_order_release); }

inline void spinlock_destroy(spinlock *) {}

// Scoped holder for code paths with early returns. Never hold one across a
// call that can raise a Lua error (longjmp skips the destructor).
struct spinlock_guard {
  explicit spinlock_guard(spinlock *l) : l_(l) { spinlock_lock(l_); }
  ~spinlock_guard() { spinlock_unlock(l_); }
  spinlock_guard(const spinlock_guard &) = delete;
  spinlock_guard &operator=(const spinlock_guard &) = delete;

 private:
  spinlock *l_;
};

#endif
