// Writer-preferring spin reader-writer lock of the handle registry. Lookups
// (every send) take it for reading; registering and retiring services take
// it for writing. A writer announces itself first, so a stream of readers can
// never starve it. Nothing here sleeps.
#ifndef ORVANE_RWLOCK_H
#define ORVANE_RWLOCK_H

#include <atomic>
#include <cstdint>

struct rwlock {
  std::atomic<int32_t> write{0};
  std::atomic<int32_t> read{0};
};

// The full fence of each spin. ThreadSanitizer does not model fences (GCC
// refuses them under it); the seq_cst loads of the loops already order what
// the lock needs, so its builds go without.
inline void rwlock_spin_fence() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

inline void rwlock_init(rwlock *l) {
  l->write.store(0, std::memory_order_relaxed);
  l->read.store(0, std::memory_order_relaxed);
}

inline void rwlock_rlock(rwlock *l) {
  for (;;) {
    while (l->write.load(std::memory_order_seq_cst) != 0) {
      rwlock_spin_fence();
    }
    l->read.fetch_add(1, std::memory_order_seq_cst);
    if (l->write.load(std::memory_order_seq_cst) == 0) return;
    l->read.fetch_sub(1, std::memory_order_seq_cst);
  }
}

inline void rwlock_runlock(rwlock *l) { l->read.fetch_sub(1, std::memory_order_release); }

inline void rwlock_wlock(rwlock *l) {
  while (l->write.exchange(1, std::memory_order_seq_cst) != 0) {
  }
  while (l->read.load(std::memory_order_seq_cst) != 0) {
    rwlock_spin_fence();
  }
}

inline void rwlock_wunlock(rwlock *l) { l->write.store(0, std::memory_order_release); }

#endif
