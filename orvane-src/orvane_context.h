// Service contexts, the node record and message dispatch: the node-side
// interface of the message core. Modules see the exported subset in orvane.h.
#ifndef ORVANE_CONTEXT_H
#define ORVANE_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "orvane.h"
#include "orvane_mq.h"

struct orvane_module;
struct orvane_watchdog;

// One service. Reference counted: the registry holds one reference, every
// lookup one for its duration; the last release deletes it.
struct orvane_context {
  void *instance;         // the module instance
  orvane_module *mod;
  void *cb_ud;            // passed back to cb
  orvane_cb cb;           // null until the module installs it
  // Set once its queue exists, just after registration; a lookup that
  // races ahead of it finds a service that cannot receive yet.
  std::atomic<message_queue *> queue;
  std::atomic<FILE *> logfile;  // per-service message log; replaced only by compare-and-swap
  // Time spent delivering to cb while profiling, in ticks of the profile
  // clock (orvane_clock.h), and the clock when the current delivery began.
  uint64_t cpu_cost;
  uint64_t cpu_start;
  char result[32];        // result text of this service's last command
  // The name REG or NAME bound, as their result: the caller's own copy, since
  // the registry's is freed when the named service ends, which another
  // service may bring about while the caller still reads it.
  std::string bound_name;
  uint32_t handle;        // written by the registry under its write lock
  int session_id;         // last session issued
  // On a cache line of its own: every lookup of the service writes it,
  // from any thread, while its worker works on the fields around.
  alignas(64) std::atomic<int> ref;
  alignas(64) int message_count;  // messages delivered to cb
  bool init;              // the module's init succeeded
  std::atomic<bool> endless;  // flagged by the endless-loop watchdog
  bool profile;           // account CPU time of cb
};

// What drop_message needs: the handle whose queue is being emptied.
struct drop_t {
  uint32_t handle;
};

extern "C" {

// Sets up the node record; marks this thread as main.
void orvane_globalinit(void);
// Default of CPU-time accounting for services created from now on.
void orvane_profile_enable(int enable);

// Creates a service of module name with argument param (may be null).
// Returns it unreferenced (the registry holds it), or null on failure.
orvane_context *orvane_context_new(const char *name, const char *param);
// Like orvane_context_new, but returns the new service's handle (0 on
// failure), read before the service can be killed: the context itself may
// be gone by the time the caller could read it.
uint32_t orvane_context_launch(const char *name, const char *param);
// Takes one reference.
void orvane_context_grab(orvane_context *ctx);
// Drops one reference; deletes ctx at 0 and then returns null, else ctx.
orvane_context *orvane_context_release(orvane_context *ctx);
// Pushes message (by value) to the live service handle: 0, or -1 when it is
// not live (the caller keeps the payload then).
int orvane_context_push(uint32_t handle, orvane_message *message);
// Pushes straight into ctx's queue, no lookup, no copy; data is handed over.
void orvane_context_send(orvane_context *ctx, void *data, size_t sz, uint32_t source, int type,
                         int session);
// Number of live services; the node stops at 0.
int orvane_context_total(void);
// Flags the live service handle as stuck in one delivery.
void orvane_context_endless(uint32_t handle);
// The service told of every exit (MONITOR command), 0 for none.
uint32_t orvane_exit_monitor(void);
void orvane_exit_monitor_set(uint32_t handle);
// Delivers every queued message of ctx at once, on this thread.
void orvane_context_dispatchall(orvane_context *ctx);
// One worker turn over q (or the next scheduled queue when q is null);
// returns the queue for the next turn, or null when nothing is scheduled.
message_queue *orvane_context_message_dispatch(orvane_watchdog *sm, message_queue *q, int weight);
// Once the workers have quit: the queues of the services retired last may
// still wait on the run queue, where no worker takes them any more. Each
// one is freed, its messages dropped; queues of live services stay.
void orvane_context_release_queues(void);
}

#endif
