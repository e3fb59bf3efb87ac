// Helpers shared by the allocation-hook tests.
#ifndef MALLOC_TEST_UTIL_H
#define MALLOC_TEST_UTIL_H

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <cstring>

#include "orvane.h"
#include "orvane_malloc.h"
#include "orvane_context.h"
#include "orvane_current.h"

// Tests that look at cookies and balances need the node's own allocator;
// sanitizer builds run on the sanitizer's.
#ifdef ORVANE_MALLOC_HOOKS
#define REQUIRE_HOOKS() (void)0
#else
#define REQUIRE_HOOKS() GTEST_SKIP() << "built without the allocation hooks (sanitizer build)"
#endif

namespace malloc_test {

// Makes h this thread's current handle. A thread stores the negation of
// the number it is given, so pass h negated.
inline void set_current(uint32_t h) { orvane_initthread(static_cast<int>(0u - h)); }

// The handle in a block's cookie: the last 4 bytes of its usable size.
inline uint32_t cookie(void *p) {
  uint32_t h;
  memcpy(&h, static_cast<char *>(p) + je_malloc_usable_size(p) - 4, 4);
  return h;
}

// The balance the table holds for h (0 when h has no entry). Reading it
// allocates nothing, so it does not disturb what it measures.
inline int64_t balance(uint32_t h) {
  uint32_t prev = orvane_current_handle();
  set_current(h);
  int64_t b = static_cast<int64_t>(malloc_current_memory());
  set_current(prev);
  return b;
}

// Keeps the compiler from dropping an allocation whose block it can see is
// never used.
inline void escape(void *p) { asm volatile("" : : "g"(p) : "memory"); }

struct totals {
  size_t used, blocks;
  static totals now() { return {malloc_used_memory(), malloc_memory_block()}; }
};

}  // namespace malloc_test

#endif
