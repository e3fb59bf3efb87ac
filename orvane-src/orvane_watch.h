// Watches: a service asks to hear when another one ends. The notice is an
// MTYPE_EXIT message from the ended service's handle, with the session of
// the watch and the reason as payload text:
//   "exit"            it ended itself normally (EXIT without a parameter)
//   "error MESSAGE"   it ended itself with an error (EXIT MESSAGE)
//   "killed"          another service, or the node, ended it
//   "gone MESSAGE"    it had already ended, or never was, when watched
// Every watch gets exactly one notice, unless it is taken back first. A
// service on another node is reached only through a harbor service, which
// sends the same notice (and "nodedown MESSAGE" for a node that is lost).
#ifndef ORVANE_WATCH_H
#define ORVANE_WATCH_H

#include <cstdint>

#include "orvane.h"

// Watches target for watcher; returns the watch's session (a fresh session
// of watcher). A target that is not live gets its "gone" notice at once.
int orvane_watch_add(orvane_context *watcher, uint32_t target);
// Takes back watcher's watch `session`; false when there is none (its
// notice has been sent, or it never was).
bool orvane_watch_remove(uint32_t watcher, int session);
// The reason the retired service handle ended with; its watchers hear it
// when it is deleted. Services retired without one were killed.
void orvane_watch_reason(uint32_t handle, const char *reason);
// handle has been deleted (its module released): its watchers get their
// notices and the watches it held itself are dropped.
void orvane_watch_ended(uint32_t handle);

#endif
