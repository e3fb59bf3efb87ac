/* Test module with nothing but its required init entry point. */
#include "orvane.h"

int bare_init(void *inst, orvane_context *ctx, const char *param) {
  (void)inst;
  (void)ctx;
  (void)param;
  return 0;
}
