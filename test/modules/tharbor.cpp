// A harbor service and its driver for the end-to-end tests.
//
//   tharbor harbor   registers itself as the node's harbor service and
//                    reports every remote message it receives
//   tharbor boot     (bootstrap) launches "tharbor harbor", sends one message
//                    to a handle of node 2 and one to a global name, and once
//                    the harbor's reports are in the log file (environment key
//                    "e2e_log") kills the logger and exits, leaving the
//                    harbor service as the only one alive
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

namespace {

struct tharbor {
  char log[240];  // boot: the log file to watch
};

// Lines holding "harbor got" in the log file.
int harbor_lines(const char *log) {
  FILE *f = fopen(log, "r");
  if (f == nullptr) return 0;
  int n = 0;
  char line[512];
  while (fgets(line, sizeof(line), f)) n += strstr(line, "harbor got") != nullptr;
  fclose(f);
  return n;
}

int harbor_cb(orvane_context *ctx, void *, int type, int session, uint32_t source, const void *msg,
              size_t sz) {
  if (type != MTYPE_SYSTEM || sz != sizeof(remote_message)) return 0;
  const remote_message *r = static_cast<const remote_message *>(msg);
  char to[24];
  if (r->destination.handle) {
    snprintf(to, sizeof(to), ":%08x", r->destination.handle);
  } else {
    snprintf(to, sizeof(to), "%.16s", r->destination.name);
  }
  orvane_error(ctx, "harbor got from :%08x session %d to %s type %d: %.*s", source, session, to,
               r->type, static_cast<int>(r->sz), static_cast<const char *>(r->message));
  free(r->message);
  return 0;  // the node frees the record itself
}

int boot_cb(orvane_context *ctx, void *ud, int type, int, uint32_t, const void *, size_t) {
  tharbor *t = static_cast<tharbor *>(ud);
  if (type != MTYPE_RESPONSE) return 0;
  if (harbor_lines(t->log) < 2) {
    orvane_command(ctx, "TIMEOUT", "1");
    return 0;
  }
  orvane_command(ctx, "KILL", ".logger");
  orvane_command(ctx, "EXIT", nullptr);
  return 0;
}

}  // namespace

extern "C" void *tharbor_create(void) { return calloc(1, sizeof(tharbor)); }

extern "C" void tharbor_release(void *inst) { free(inst); }

extern "C" int tharbor_init(void *inst, orvane_context *ctx, const char *parm) {
  tharbor *t = static_cast<tharbor *>(inst);
  if (parm && strcmp(parm, "harbor") == 0) {
    orvane_callback(ctx, t, harbor_cb);
    orvane_harbor_start(ctx);
    return 0;
  }
  const char *log = orvane_command(ctx, "GETENV", "e2e_log");
  snprintf(t->log, sizeof(t->log), "%s", log ? log : "");
  orvane_callback(ctx, t, boot_cb);
  if (orvane_command(ctx, "LAUNCH", "tharbor harbor") == nullptr) return 1;
  char to_handle[] = "to-handle";
  char to_name[] = "to-name";
  orvane_send(ctx, 0, 0x02000001, 0 | MTAG_ALLOCSESSION, 0, to_handle, strlen(to_handle));
  orvane_sendname(ctx, 0, "a-very-long-global-name", 0, 42, to_name, strlen(to_name));
  orvane_command(ctx, "TIMEOUT", "0");
  return 0;
}
