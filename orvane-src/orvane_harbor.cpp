// The harbor bridge. The node never talks to other nodes itself: messages
// for them go, wrapped in a remote_message, to the one harbor service.
#include "orvane_harbor.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "orvane_context.h"

namespace {

constexpr uint32_t HARBOR_UNSET = 0xFFFFFFFF;
constexpr uint32_t HARBOR_MASK = 0xFF000000;

// This node's harbor id in the top 8 bits; written once before any thread.
uint32_t HARBOR = HARBOR_UNSET;
// The harbor service, read by every sending thread; release/acquire so a
// sender that sees the pointer also sees the context it points to.
std::atomic<orvane_context *> REMOTE{nullptr};

// Names the destination the way a user addressed it.
void report_drop(const remote_message *rmsg, uint32_t source, const char *why) {
  const remote_name &to = rmsg->destination;
  if (to.handle != 0) {
    orvane_error(nullptr, "Drop message from :%08x to :%08x (type %d, %zu bytes): %s", source,
                 to.handle, rmsg->type, rmsg->sz, why);
  } else {
    orvane_error(nullptr, "Drop message from :%08x to global name %.16s (type %d, %zu bytes): %s",
                 source, to.name, rmsg->type, rmsg->sz, why);
  }
}

// Hands the harbor service a text command from source; false without one.
bool tell_harbor(uint32_t source, const char *text) {
  orvane_context *harbor = REMOTE.load(std::memory_order_acquire);
  if (harbor == nullptr) return false;
  orvane_context_send(harbor, strdup(text), strlen(text), source, MTYPE_TEXT, 0);
  return true;
}

}  // namespace

void orvane_harbor_init(int harbor) {
  // The same 8 bits the handle registry puts into our handles, so that no
  // configured id can make the node's own services look remote.
  HARBOR = (static_cast<uint32_t>(harbor) & 0xFF) << 24;
}

void orvane_harbor_start(void *ctx) {
  orvane_context *harbor = static_cast<orvane_context *>(ctx);
  orvane_context_reserve(harbor);
  REMOTE.store(harbor, std::memory_order_release);
}

void orvane_harbor_exit(void) {
  orvane_context *harbor = REMOTE.exchange(nullptr);
  if (harbor) orvane_context_release(harbor);
}

int orvane_harbor_message_isremote(uint32_t handle) {
  assert(HARBOR != HARBOR_UNSET);
  uint32_t h = handle & HARBOR_MASK;
  return h != 0 && h != HARBOR;
}

int orvane_harbor_send(struct remote_message *rmsg, uint32_t source, int session) {
  const char *why = nullptr;
  orvane_context *harbor = REMOTE.load(std::memory_order_acquire);
  if (rmsg->type == MTYPE_SYSTEM || rmsg->type == MTYPE_HARBOR) {
    why = "types 4 (system) and 5 (harbor) cannot be sent to another node";
  } else if (harbor == nullptr) {
    why = "no harbor service is running on this node (start one, or address a local service)";
  }
  if (why == nullptr) {
    orvane_context_send(harbor, rmsg, sizeof(*rmsg), source, MTYPE_SYSTEM, session);
    return 0;
  }
  report_drop(rmsg, source, why);
  // The sender learns of the drop from the result, but a request forwarded
  // on someone else's behalf has a caller elsewhere, waiting for its session.
  // (A source of 0 is the node itself: nobody to answer.)
  if (source != 0 && orvane_is_request(rmsg->type, session)) {
    orvane_send(nullptr, rmsg->destination.handle, source, MTYPE_ERROR, session, const_cast<char *>(why),
                strlen(why));
  }
  free(rmsg->message);
  free(rmsg);
  return -1;
}

int orvane_harbor_watch(uint32_t watcher, uint32_t target, int session) {
  char text[48];
  snprintf(text, sizeof(text), "MONITOR :%08x %d", target, session);
  return tell_harbor(watcher, text) ? 0 : -1;
}

void orvane_harbor_unwatch(uint32_t watcher, int session) {
  char text[32];
  snprintf(text, sizeof(text), "DEMONITOR %d", session);
  tell_harbor(watcher, text);
}
