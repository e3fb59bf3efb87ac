// Service contexts: creation and deletion with reference counts, sending to
// handles and names, and the delivery of queued messages to callbacks.
#include "orvane_context.h"

#include <pthread.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane_handle.h"
#include "orvane_harbor.h"
#include "orvane_log.h"
#include "orvane_module.h"
#include "orvane_watchdog.h"
#include "orvane_clock.h"
#include "orvane_current.h"
#include "orvane_error.h"
#include "orvane_watch.h"

namespace {

struct orvane_node {
  std::atomic<int> total;        // live services
  std::atomic<uint32_t> exit_monitor;
  std::atomic<bool> profile;     // default for new services
};

orvane_node G_NODE;

void delete_context(orvane_context *ctx) {
  FILE *f = ctx->logfile.load(std::memory_order_acquire);
  if (f) fclose(f);
  orvane_module_instance_release(ctx->mod, ctx->instance);
  // Only now is it over: what its module let go of on release (sockets,
  // say) is free for whoever takes its place when told.
  orvane_watch_ended(ctx->handle);
  orvane_mq_mark_release(ctx->queue.load(std::memory_order_relaxed));  // last owner: no race
  delete ctx;
  G_NODE.total.fetch_sub(1, std::memory_order_seq_cst);
}

// Every message left in a dead service's queue: its payload is freed and
// its sender learns that it was not read. A request carries its session
// back, or the caller waiting for that session would wait for ever.
void drop_message(orvane_message *msg, void *ud) {
  drop_t *d = static_cast<drop_t *>(ud);
  free(msg->data);
  uint32_t source = d->handle;
  assert(source != 0);
  int session = orvane_is_request(orvane_message_type(msg->sz), msg->session) ? msg->session : 0;
  orvane_send(nullptr, source, msg->source, MTYPE_ERROR, session, nullptr, 0);
}

// Delivers one message. `mark` carries the profile clock from one delivery
// to the next on the same worker: a delivery that starts right after a
// profiled one starts its time where that one ended, so a busy worker reads
// the clock once per delivery. 0 means no reading to continue from.
void dispatch_message(orvane_context *ctx, orvane_message *msg, uint64_t *mark) {
  assert(ctx->init);
  orvane_current_set(ctx->handle);
  int type = orvane_message_type(msg->sz);
  size_t sz = orvane_message_length(msg->sz);
  FILE *f = ctx->logfile.load(std::memory_order_acquire);
  if (f) orvane_log_output(f, msg->source, type, msg->session, msg->data, sz);
  ++ctx->message_count;
  int reserve_msg;
  if (ctx->profile) {
    ctx->cpu_start = *mark ? *mark : orvane_clock_ticks();
    reserve_msg = ctx->cb(ctx, ctx->cb_ud, type, msg->session, msg->source, msg->data, sz);
    *mark = orvane_clock_ticks();
    ctx->cpu_cost += *mark - ctx->cpu_start;
  } else {
    reserve_msg = ctx->cb(ctx, ctx->cb_ud, type, msg->session, msg->source, msg->data, sz);
    *mark = 0;
  }
  if (!reserve_msg) free(msg->data);
}

bool too_large(size_t sz) { return (sz & ~size_t(MESSAGE_TYPE_MASK)) != 0; }

// Applies the send flags: a fresh session, a private copy of the payload
// (with a trailing zero byte), and the packed size word. False for a caller
// error, after freeing a handed-over payload.
bool apply_send_flags(orvane_context *ctx, int type, int *session, void **data, uint64_t *sz) {
  bool needcopy = !(type & MTAG_DONTCOPY);
  bool allocsession = type & MTAG_ALLOCSESSION;
  if (allocsession) {
    if (*session != 0 || ctx == nullptr) {
      orvane_error(ctx, "Can't allocate a session %s", ctx ? "over a given one" : "without a context");
      if (!needcopy) free(*data);
      return false;
    }
    *session = orvane_context_newsession(ctx);
  }
  size_t length = *sz;
  if (needcopy && *data) {
    char *msg = static_cast<char *>(malloc(length + 1));
    memcpy(msg, *data, length);
    msg[length] = '\0';
    *data = msg;
  }
  *sz = orvane_message_pack(length, type & 0xFF);
  return true;
}

remote_message *new_remote_message(void *data, uint64_t sz) {
  remote_message *rmsg = static_cast<remote_message *>(calloc(1, sizeof(remote_message)));
  rmsg->message = data;
  rmsg->sz = orvane_message_length(sz);
  rmsg->type = orvane_message_type(sz);
  return rmsg;
}

// The first 16 bytes of name, zero-padded; a longer name is cut, untermined.
void copy_name(char name[16], const char *addr) {
  size_t i = 0;
  for (; i < 16 && addr[i]; i++) name[i] = addr[i];
  for (; i < 16; i++) name[i] = '\0';
}

// The logger's handle, looked up until it is first found and then kept.
std::atomic<uint32_t> LOGGER{0};

// The node's report sink: every report becomes an MTYPE_TEXT message to the
// service named "logger", with the reporting service as source. Dropped
// while no logger exists yet.
void report_to_logger(orvane_context *ctx, char *text, size_t len) {
  uint32_t to = LOGGER.load(std::memory_order_relaxed);  // a plain value, no data behind it
  if (to == 0) {
    to = orvane_handle_findname("logger");
    LOGGER.store(to, std::memory_order_relaxed);
    if (to == 0) {
      free(text);
      return;
    }
  }
  orvane_message smsg;
  smsg.source = ctx ? ctx->handle : 0;
  smsg.session = 0;
  smsg.data = text;
  smsg.sz = orvane_message_pack(len, MTYPE_TEXT);
  if (orvane_handle_push(to, &smsg) != 0) {
    // The logger has gone (killed, or the node is stopping): nothing would
    // ever read the report, so it goes where an operator can still see it.
    fprintf(stderr, ":%08x %.*s\n", smsg.source, int(len), text);
    free(text);
  }
}

}  // namespace

extern "C" {

void orvane_globalinit(void) {
  G_NODE.total.store(0, std::memory_order_relaxed);
  G_NODE.exit_monitor.store(0, std::memory_order_relaxed);
  orvane_current_init();
  orvane_error_sink(report_to_logger);
}

void orvane_profile_enable(int enable) {
  G_NODE.profile.store(enable != 0, std::memory_order_relaxed);  // read at later creations only
}

int orvane_context_total(void) { return G_NODE.total.load(std::memory_order_seq_cst); }

// A plain handle value: no data is published through it.
uint32_t orvane_exit_monitor(void) { return G_NODE.exit_monitor.load(std::memory_order_relaxed); }
void orvane_exit_monitor_set(uint32_t handle) {
  G_NODE.exit_monitor.store(handle, std::memory_order_relaxed);
}

// Creates a service; its handle goes to *out while the creation still
// holds the context (after that a KILL may delete it at any moment).
static orvane_context *context_new(const char *name, const char *param, uint32_t *out) {
  *out = 0;
  orvane_module *mod = orvane_module_query(name);
  if (mod == nullptr) return nullptr;
  void *inst = orvane_module_instance_create(mod);
  if (inst == nullptr) return nullptr;

  orvane_context *ctx = new orvane_context{};
  ctx->mod = mod;
  ctx->instance = inst;
  ctx->profile = G_NODE.profile.load(std::memory_order_relaxed);
  // One reference for the registry, one held until creation is over.
  ctx->ref.store(2, std::memory_order_relaxed);
  uint32_t handle = orvane_handle_register(ctx);
  if (handle == 0) {
    orvane_error(nullptr, "FAILED launch %s: no free handle", name);
    orvane_module_instance_release(mod, inst);
    delete ctx;
    return nullptr;
  }
  // Scheduled but unlinked: what is sent during init waits until it is over.
  message_queue *queue = orvane_mq_create(handle);
  ctx->queue.store(queue, std::memory_order_release);
  G_NODE.total.fetch_add(1, std::memory_order_seq_cst);

  int r = orvane_module_instance_init(mod, inst, ctx, param);
  if (r == 0) {
    // Everything that touches ctx happens while the creation reference
    // still holds it: once that is dropped a KILL may delete it at once.
    ctx->init = true;
    orvane_context *live = orvane_handle_grab(handle);
    if (live) {
      orvane_error(ctx, "LAUNCH %s %s", name, param ? param : "");
      orvane_context_release(live);
    }
    orvane_globalmq_push(queue);  // killed during init: a worker frees it
    if (live) *out = handle;
    orvane_context *ret = orvane_context_release(ctx);
    return live ? ret : nullptr;
  }
  orvane_error(ctx, "FAILED launch %s", name);
  orvane_context_release(ctx);
  orvane_handle_retire(handle);
  drop_t d = {handle};
  orvane_mq_release(queue, drop_message, &d);
  return nullptr;
}

const char *orvane_module_name(uint32_t handle) {
  orvane_context *ctx = orvane_handle_grab(handle);
  if (ctx == nullptr) return nullptr;
  const char *name = ctx->mod->name;  // the module table's copy: never freed
  orvane_context_release(ctx);
  return name;
}

orvane_context *orvane_context_new(const char *name, const char *param) {
  uint32_t handle;
  return context_new(name, param, &handle);
}

uint32_t orvane_context_launch(const char *name, const char *param) {
  uint32_t handle;
  context_new(name, param, &handle);
  return handle;
}

void orvane_context_grab(orvane_context *ctx) { ctx->ref.fetch_add(1, std::memory_order_relaxed); }

void orvane_context_reserve(orvane_context *ctx) {
  orvane_context_grab(ctx);
  // The harbor service lives on its own terms: it must not keep the node up.
  G_NODE.total.fetch_sub(1, std::memory_order_seq_cst);
}

orvane_context *orvane_context_release(orvane_context *ctx) {
  // acq_rel: the thread that deletes must see every write made under the
  // references that were dropped before.
  if (ctx->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete_context(ctx);
    return nullptr;
  }
  return ctx;
}

uint32_t orvane_context_handle(orvane_context *ctx) { return ctx->handle; }

int orvane_context_newsession(orvane_context *ctx) {
  int session = int(uint32_t(ctx->session_id) + 1);  // wraps without overflow
  if (session <= 0) session = 1;
  ctx->session_id = session;
  return session;
}

int orvane_context_push(uint32_t handle, orvane_message *message) {
  return orvane_handle_push(handle, message);
}

void orvane_context_send(orvane_context *ctx, void *data, size_t sz, uint32_t source, int type,
                         int session) {
  orvane_message smsg;
  smsg.source = source;
  smsg.session = session;
  smsg.data = data;
  smsg.sz = orvane_message_pack(sz, type);
  orvane_mq_push(ctx->queue.load(std::memory_order_acquire), &smsg);
}

void orvane_context_endless(uint32_t handle) {
  orvane_context *ctx = orvane_handle_grab(handle);
  if (ctx == nullptr) return;
  ctx->endless.store(true, std::memory_order_relaxed);  // a lone flag
  orvane_context_release(ctx);
}

void orvane_callback(orvane_context *ctx, void *ud, orvane_cb cb) {
  ctx->cb = cb;
  ctx->cb_ud = ud;
}

void orvane_context_dispatchall(orvane_context *ctx) {
  orvane_message msg;
  message_queue *q = ctx->queue.load(std::memory_order_acquire);
  uint64_t mark = 0;
  while (!orvane_mq_pop(q, &msg)) {
    if (ctx->cb == nullptr) {
      free(msg.data);
    } else {
      dispatch_message(ctx, &msg, &mark);
    }
  }
}

namespace {

// Messages taken from a queue under one acquisition of its lock.
constexpr int DISPATCH_BATCH = 32;

// How many messages one turn delivers: `left` is the queue's length after
// the turn's first message. Never fewer than 1.
int turn_budget(int left, int weight) {
  if (weight < 0) return 1;
  int n = left >> weight;
  return n > 0 ? n : 1;
}

}  // namespace

message_queue *orvane_context_message_dispatch(orvane_watchdog *sm, message_queue *q, int weight) {
  if (q == nullptr) {
    // No turn just ended on this worker: its clock mark is stale.
    sm->clock_mark = 0;
    q = orvane_globalmq_take();
    if (q == nullptr) return nullptr;
  }
  uint32_t handle = orvane_mq_handle(q);
  orvane_context *ctx = orvane_handle_grab(handle);
  if (ctx == nullptr) {
    drop_t d = {handle};
    orvane_mq_release(q, drop_message, &d);
    return orvane_globalmq_pop();
  }

  orvane_message batch[DISPATCH_BATCH];
  int left;
  int got = orvane_mq_pop_batch(q, batch, 1, &left);
  int budget = turn_budget(left, weight);
  for (int done = 0;;) {
    if (got == 0) {
      // The queue is idle now: the next push schedules it again.
      orvane_context_release(ctx);
      return orvane_globalmq_pop();
    }
    int overload = orvane_mq_overload(q);
    if (overload) orvane_error(ctx, "May overload, message queue length = %d", overload);
    for (int i = 0; i < got; i++) {
      q->in_hand.store(got - 1 - i, std::memory_order_relaxed);
      orvane_message &msg = batch[i];
      orvane_watchdog_enter(sm, msg.source, handle);
      if (ctx->cb == nullptr) {
        free(msg.data);
      } else {
        dispatch_message(ctx, &msg, &sm->clock_mark);
      }
      orvane_watchdog_leave(sm);
    }
    done += got;
    if (done >= budget) break;
    int want = budget - done < DISPATCH_BATCH ? budget - done : DISPATCH_BATCH;
    got = orvane_mq_pop_batch(q, batch, want, &left);
  }

  assert(q == ctx->queue.load(std::memory_order_relaxed));
  // A queue that the turn emptied goes idle now rather than back on the
  // run queue, where it would only cost another worker an empty turn. The
  // context is released after: if that deletes it, its queue is idle and
  // marking it links it, so a worker frees it.
  if (left == 0 && orvane_mq_idle_if_empty(q)) {
    orvane_context_release(ctx);
    return orvane_globalmq_pop();
  }
  orvane_context_release(ctx);
  message_queue *nq = orvane_globalmq_pop();
  if (nq) {
    // Others are waiting: this queue goes to the back of the line.
    orvane_globalmq_requeue(q);
    q = nq;
  }
  return q;
}

void orvane_context_release_queues(void) {
  // Taken off first: a queue that is not released goes back on the run
  // queue, and would come round again.
  std::vector<message_queue *> queues;
  while (message_queue *q = orvane_globalmq_pop()) queues.push_back(q);
  for (message_queue *q : queues) {
    drop_t d = {orvane_mq_handle(q)};
    orvane_mq_release(q, drop_message, &d);
  }
}

int orvane_send(orvane_context *ctx, uint32_t source, uint32_t destination, int type, int session,
                void *data, size_t sz) {
  if (too_large(sz)) {
    orvane_error(ctx, "The message to %x is too large", destination);
    if (type & MTAG_DONTCOPY) free(data);
    return ORVANE_SEND_TOO_LARGE;
  }
  uint64_t szword = sz;
  if (!apply_send_flags(ctx, type, &session, &data, &szword)) return ORVANE_SEND_UNREACHABLE;
  if (source == 0 && ctx) source = ctx->handle;

  if (destination == 0) {
    if (data) {
      orvane_error(ctx, "Destination address can't be 0");
      free(data);
      return ORVANE_SEND_UNREACHABLE;
    }
    return session;
  }
  if (orvane_harbor_message_isremote(destination)) {
    remote_message *rmsg = new_remote_message(data, szword);
    rmsg->destination.handle = destination;
    if (orvane_harbor_send(rmsg, source, session)) return ORVANE_SEND_UNREACHABLE;
  } else {
    orvane_message smsg;
    smsg.source = source;
    smsg.session = session;
    smsg.data = data;
    smsg.sz = szword;
    if (orvane_context_push(destination, &smsg)) {
      free(data);
      return ORVANE_SEND_UNREACHABLE;
    }
  }
  return session;
}

int orvane_sendname(orvane_context *ctx, uint32_t source, const char *addr, int type, int session,
                    void *data, size_t sz) {
  if (source == 0 && ctx) source = ctx->handle;
  uint32_t des = 0;
  if (addr[0] == ':') {
    des = uint32_t(strtoul(addr + 1, nullptr, 16));
  } else if (addr[0] == '.') {
    des = orvane_handle_findname(addr + 1);
    if (des == 0) {
      if (type & MTAG_DONTCOPY) free(data);
      return ORVANE_SEND_UNREACHABLE;
    }
  } else {
    if (too_large(sz)) {
      orvane_error(ctx, "The message to %s is too large", addr);
      if (type & MTAG_DONTCOPY) free(data);
      return ORVANE_SEND_TOO_LARGE;
    }
    uint64_t szword = sz;
    if (!apply_send_flags(ctx, type, &session, &data, &szword)) return ORVANE_SEND_UNREACHABLE;
    remote_message *rmsg = new_remote_message(data, szword);
    copy_name(rmsg->destination.name, addr);
    rmsg->destination.handle = 0;
    if (orvane_harbor_send(rmsg, source, session)) return ORVANE_SEND_UNREACHABLE;
    return session;
  }
  return orvane_send(ctx, source, des, type, session, data, sz);
}

uint32_t orvane_queryname(orvane_context *ctx, const char *name) {
  switch (name[0]) {
    case ':':
      return uint32_t(strtoul(name + 1, nullptr, 16));
    case '.':
      return orvane_handle_findname(name + 1);
  }
  orvane_error(ctx, "Don't support query global name %s", name);
  return 0;
}

int orvane_isremote(orvane_context *ctx, uint32_t handle, int *harbor) {
  (void)ctx;
  int ret = orvane_harbor_message_isremote(handle);
  if (harbor) *harbor = int(handle >> 24);
  return ret;
}
}
