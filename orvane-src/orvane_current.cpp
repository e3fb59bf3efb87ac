// The current handle of each thread (orvane_current_handle in orvane.h).
#include "orvane_current.h"

#include <atomic>

#include "orvane.h"

namespace {

constexpr uint32_t MAIN_THREAD_MARKER = 0xFFFFFFFF;

// A thread variable of the executable rather than a thread key: every
// allocation reads it, and this read is one instruction where a key lookup
// is a call into the C library.
constinit thread_local uint32_t CURRENT_HANDLE = 0;

// Set once start-up has marked the main thread; before that every thread
// (the C library's and the C++ runtime's start-up included) reads main.
std::atomic<bool> STARTED{false};

}  // namespace

void orvane_current_init(void) {
  STARTED.store(true, std::memory_order_release);
  CURRENT_HANDLE = MAIN_THREAD_MARKER;
}

void orvane_current_set(uint32_t handle) { CURRENT_HANDLE = handle; }

extern "C" void orvane_initthread(int m) { CURRENT_HANDLE = uint32_t(-m); }

extern "C" uint32_t orvane_current_handle(void) {
  return STARTED.load(std::memory_order_relaxed) ? CURRENT_HANDLE : MAIN_THREAD_MARKER;
}
