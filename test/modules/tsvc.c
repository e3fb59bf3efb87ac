/* Test service module with all four entry points. Counts its calls and lets
 * the test decide what init does through tsvc_hooks (found with dlsym). */
#include <stdlib.h>

#include "orvane.h"

struct tsvc_hooks {
  int (*init)(void *inst, orvane_context *ctx, const char *param); /* null: succeed */
  int created;     /* instances made */
  int released;    /* instances released */
  int signals;     /* signals delivered */
  int last_signal; /* number of the last one */
};

struct tsvc_hooks tsvc_hooks;

void *tsvc_create(void) {
  __atomic_add_fetch(&tsvc_hooks.created, 1, __ATOMIC_SEQ_CST);
  return calloc(1, sizeof(int));
}

int tsvc_init(void *inst, orvane_context *ctx, const char *param) {
  if (tsvc_hooks.init) return tsvc_hooks.init(inst, ctx, param);
  return 0;
}

void tsvc_release(void *inst) {
  free(inst);
  __atomic_add_fetch(&tsvc_hooks.released, 1, __ATOMIC_SEQ_CST);
}

void tsvc_signal(void *inst, int signal) {
  (void)inst;
  __atomic_store_n(&tsvc_hooks.last_signal, signal, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&tsvc_hooks.signals, 1, __ATOMIC_SEQ_CST);
}
