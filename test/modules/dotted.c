/* Built as pkg.dotted.so: a module named "pkg.dotted" whose entry points
 * carry only the base name after the last ".". */
#include "orvane.h"

int dotted_calls; /* one bit per entry point called */
static int instance;

void *dotted_create(void) {
  dotted_calls |= 1;
  return &instance;
}

int dotted_init(void *inst, orvane_context *ctx, const char *param) {
  (void)ctx;
  (void)param;
  dotted_calls |= 2;
  return inst == &instance ? 0 : 1;
}

void dotted_release(void *inst) {
  (void)inst;
  dotted_calls |= 4;
}

void dotted_signal(void *inst, int signal) {
  (void)inst;
  (void)signal;
  dotted_calls |= 8;
}
