// A logger for the end-to-end tests that records what the node sends it:
// "text :SOURCE TEXT" per report and "hup SOURCE SESSION SIZE" per
// hang-up notice, each line flushed at once to the file named by its argument.
#include <cstdio>
#include <cstdlib>

#include "orvane.h"

namespace {

int huplog_cb(orvane_context *, void *ud, int type, int session, uint32_t source, const void *msg,
              size_t sz) {
  FILE *f = static_cast<FILE *>(ud);
  if (type == MTYPE_SYSTEM) {
    fprintf(f, "hup %x %d %zu\n", source, session, sz);
  } else if (type == MTYPE_TEXT) {
    fprintf(f, "text :%08x %.*s\n", source, static_cast<int>(sz), static_cast<const char *>(msg));
  }
  fflush(f);
  return 0;
}

}  // namespace

struct huplog {
  FILE *f;
};

extern "C" void *huplog_create(void) { return calloc(1, sizeof(huplog)); }

extern "C" void huplog_release(void *inst) {
  auto *h = static_cast<huplog *>(inst);
  if (h->f) fclose(h->f);
  free(h);
}

extern "C" int huplog_init(void *inst, orvane_context *ctx, const char *parm) {
  auto *h = static_cast<huplog *>(inst);
  if (parm == nullptr) return 1;
  h->f = fopen(parm, "w");
  if (h->f == nullptr) return 1;
  orvane_callback(ctx, h->f, huplog_cb);
  return 0;
}
