// Weak stand-ins for entry points that other modules of the node define;
// their real definitions replace these at link time.
#include <cstdint>

#include "orvane.h"

// stand-in until the message core lands: the per-thread current handle
// (0xFFFFFFFF until a thread stores its role or a service's handle).
static thread_local uint32_t pending_handle = 0xFFFFFFFF;
extern "C" __attribute__((weak)) void orvane_globalinit(void) {}
extern "C" __attribute__((weak)) void orvane_initthread(int m) { pending_handle = 0u - static_cast<uint32_t>(m); }
extern "C" __attribute__((weak)) uint32_t orvane_current_handle(void) { return pending_handle; }

// stand-in until error reporting lands: reports are dropped, as they are
// while no logger exists.
extern "C" __attribute__((weak)) void orvane_error(orvane_context *, const char *, ...) {}
