// The handle registry: maps handles to live service contexts and keeps the
// sorted table of local names.
#ifndef ORVANE_HANDLE_H
#define ORVANE_HANDLE_H

#include <cstdint>

#include "orvane.h"

// Handles carry the harbor id in the top 8 bits and a local id below.
struct orvane_message;

constexpr uint32_t HANDLE_MASK = 0xFFFFFF;
constexpr int HANDLE_REMOTE_SHIFT = 24;

extern "C" {

// Creates the registry for this node's harbor id (low 8 bits used), which
// holds its contexts through retain (a reference for each lookup that
// hands one out) and release (drops one; the last release deletes). Once.
void orvane_handle_init(int harbor, void (*retain)(orvane_context *ctx),
                        orvane_context *(*release)(orvane_context *ctx));
// Stores ctx, sets its handle and returns it; 0 when every local id is in use.
// The registry owns one reference on ctx from here on.
uint32_t orvane_handle_register(orvane_context *ctx);
// Removes the service and its names and drops the registry's reference;
// 1 when the handle was live, else 0.
int orvane_handle_retire(uint32_t handle);
// Retires every live service, until none is left; `retired` (may be null)
// is called with each one this call retired, while a reference still holds it.
void orvane_handle_retireall(void (*retired)(orvane_context *ctx, void *ud), void *ud);
// Calls f with every handle live at one moment, without the registry's lock
// held: f may retire, send or look names up.
void orvane_handle_each(void (*f)(uint32_t handle, void *ud), void *ud);
// The live context of handle with one reference taken for the caller (who
// releases it with orvane_context_release), or null.
orvane_context *orvane_handle_grab(uint32_t handle);
// Pushes message (by value) to the live service handle: 0, or -1 when it is
// not live or cannot receive yet. Takes no reference: the registry's own
// keeps the context alive while the lookup's read lock is held, so a send
// writes neither the context's reference count nor anything else of it.
int orvane_handle_push(uint32_t handle, orvane_message *message);
// The handle bound to name, or 0.
uint32_t orvane_handle_findname(const char *name);
// Binds name to handle; returns the registry's copy of the name (valid while
// the handle lives), or null when the name is already bound.
const char *orvane_handle_namehandle(uint32_t handle, const char *name);
}

#endif
