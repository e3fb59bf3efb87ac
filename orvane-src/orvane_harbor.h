// Bridge to the harbor service: which handles live on other nodes, and the
// hand-over of messages for them. remote_message is in orvane.h.
#ifndef ORVANE_HARBOR_H
#define ORVANE_HARBOR_H

#include <cstdint>

#include "orvane.h"

extern "C" {

// This node's harbor id; once, before any service runs.
void orvane_harbor_init(int harbor);
// Drops the harbor service's reference; after the workers have stopped.
void orvane_harbor_exit(void);
// 1 when handle belongs to another node (harbor bits non-zero and not ours).
int orvane_harbor_message_isremote(uint32_t handle);
// Hands rmsg (and its payload) to the harbor service as an MTYPE_SYSTEM
// message from source with session: 0. Without a harbor service, or for a
// type the harbor reserves: -1; both are freed, the loss is reported, and a
// request is answered to source with MTYPE_ERROR, its session and the reason.
int orvane_harbor_send(struct remote_message *rmsg, uint32_t source, int session);
// Watches (orvane_watch.h) of services on other nodes are the harbor
// service's: these hand it watcher's watch `session` of target, or its
// taking back, as text commands from watcher. Without a harbor service the
// watch fails (-1; nobody could ever send its notice) and the taking back
// is nothing to do.
int orvane_harbor_watch(uint32_t watcher, uint32_t target, int session);
void orvane_harbor_unwatch(uint32_t watcher, int session);
}

#endif
