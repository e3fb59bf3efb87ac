// Declarations of node functions whose modules are not in this tree yet;
// each is defined for now by a weak stand-in in orvane_pending.cpp.
#ifndef ORVANE_PENDING_H
#define ORVANE_PENDING_H

#include <cstddef>
#include <cstdint>

#include "orvane.h"

extern "C" {
void orvane_context_reserve(orvane_context *ctx);  // orvane_server.h
orvane_context *orvane_context_release(orvane_context *ctx);  // orvane_server.h
void orvane_context_send(orvane_context *ctx, void *data, size_t sz, uint32_t source, int type,
                         int session);  // orvane_server.h
}

#endif
