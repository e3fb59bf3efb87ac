// The node's leaf lock: a busy-waiting test-and-set on one 32-bit word.
// Held only for a handful of instructions (queue push/pop, a table slot), so
// spinning is cheaper than a futex round trip and never puts a thread to sleep.
#ifndef ORVANE_SPINLOCK_H
#define ORVANE_SPINLOCK_H

#include <atomic>
#include <cstdint>

struct spinlock {
  std::atomic<int32_t> lock{0};
};

inline void spinlock_init(spinlock *l) { l->lock.store(0, std::memory_order_relaxed); }

inline void spinlock_lock(spinlock *l) {
  while (l->lock.exchange(1, std::memory_order_acquire) != 0) {
    // Wait with plain reads until the holder lets go: spinning on the
    // exchange itself would keep stealing the cache line from the holder.
    while (l->lock.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
  }
}

inline bool spinlock_trylock(spinlock *l) {
  return l->lock.exchange(1, std::memory_order_acquire) == 0;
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
