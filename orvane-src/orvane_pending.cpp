// Weak stand-ins for node functions whose modules are not in this tree yet.
#include "orvane_pending.h"

#define WEAK extern "C" __attribute__((weak))
WEAK void orvane_error(orvane_context *, const char *, ...) {}  // stand-in until orvane_error lands
WEAK uint64_t orvane_now(void) { return 0; }  // stand-in until orvane_timer lands
WEAK uint32_t orvane_starttime(void) { return 0; }  // stand-in until orvane_timer lands
WEAK void orvane_context_reserve(orvane_context *) {}  // stand-in until orvane_server lands
WEAK orvane_context *orvane_context_release(orvane_context *ctx) { return ctx; }  // stand-in until orvane_server lands
WEAK void orvane_context_send(orvane_context *, void *, size_t, uint32_t, int, int) {}  // stand-in until orvane_server lands
