// Harbor bridge: this node's harbor id and the harbor service's context.
#include "orvane_harbor.h"

#include <atomic>
#include <cassert>
#include <cstdlib>

#include "orvane_server.h"

namespace {

constexpr uint32_t HARBOR_UNSET = 0xFFFFFFFF;

// Written once at start-up before any other thread exists.
uint32_t HARBOR = HARBOR_UNSET;
std::atomic<orvane_context *> REMOTE{nullptr};

}  // namespace

extern "C" {

void orvane_harbor_init(int harbor) { HARBOR = uint32_t(harbor) << 24; }

void orvane_harbor_start(void *ctx) {
  orvane_context *c = static_cast<orvane_context *>(ctx);
  orvane_context_reserve(c);
  REMOTE.store(c, std::memory_order_release);
}

void orvane_harbor_exit(void) {
  orvane_context *ctx = REMOTE.exchange(nullptr, std::memory_order_acq_rel);
  if (ctx) orvane_context_release(ctx);
}

int orvane_harbor_message_isremote(uint32_t handle) {
  assert(HARBOR != HARBOR_UNSET);
  uint32_t h = handle & 0xFF000000;
  return h != 0 && h != HARBOR;
}

void orvane_harbor_send(remote_message *rmsg, uint32_t source, int session) {
  orvane_context *remote = REMOTE.load(std::memory_order_acquire);
  int type = rmsg->type;
  if (type == MTYPE_SYSTEM || type == MTYPE_HARBOR || remote == nullptr) {
    if (remote == nullptr) {
      orvane_error(nullptr, "No harbor service: drop message of type %d from :%x", type, source);
    } else {
      orvane_error(nullptr, "Can't send message of type %d to another node: drop it from :%x",
                   type, source);
    }
    free(rmsg->message);
    free(rmsg);
    return;
  }
  orvane_context_send(remote, rmsg, sizeof(*rmsg), source, MTYPE_SYSTEM, session);
}
}
