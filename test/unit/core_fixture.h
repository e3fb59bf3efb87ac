// Shared set-up of the message-core tests: the core singletons of one node
// (every test runs in its own process), services of the test module "tsvc"
// whose callback records what it receives, and a worker loop to drain the
// run queue.
#ifndef ORVANE_TEST_CORE_FIXTURE_H
#define ORVANE_TEST_CORE_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvane_handle.h"
#include "orvane_harbor.h"
#include "orvane_module.h"
#include "orvane_watchdog.h"
#include "orvane_mq.h"
#include "orvane_context.h"
#include "orvane_clock.h"
#include "orvane_current.h"
#include "orvane_timer.h"

// Mirrors the record exported by test/fixtures/tsvc.c.
struct tsvc_hooks {
  int (*init)(void *inst, orvane_context *ctx, const char *param);
  int created;
  int released;
  int signals;
  int last_signal;
};

// Module paths: the test modules, and those with the node's own modules
// (the logger, the Lua host) first.
constexpr const char *kTestModules = ORVANE_BUILD_DIR "/test-modules/?.so";
constexpr const char *kNodeModules = ORVANE_BUILD_DIR "/cservice/?.so;" ORVANE_BUILD_DIR "/test-modules/?.so";

// Brings up what the node initialises before its first service.
inline void start_core(int harbor, const char *modules = kTestModules) {
  orvane_globalinit();
  orvane_harbor_init(harbor);
  orvane_handle_init(harbor, orvane_context_grab, orvane_context_release);
  orvane_mq_init();
  orvane_module_init(modules);
  orvane_timer_init();
}

inline tsvc_hooks *tsvc() {
  orvane_module *m = orvane_module_query("tsvc");
  return m ? static_cast<tsvc_hooks *>(dlsym(m->module, "tsvc_hooks")) : nullptr;
}

// One delivered message as the callback saw it.
struct Received {
  int type;
  int session;
  uint32_t source;
  const void *ptr;
  size_t sz;
  std::string data;      // the sz payload bytes
  bool zero_after;       // a NUL follows the payload (checked only when asked)
  uint32_t current;      // orvane_current_handle() inside the callback
};

struct Inbox {
  std::vector<Received> got;
  int keep = 0;             // the callback's result: non-zero keeps the payload
  bool check_zero = false;  // look at the byte after the payload (only node-made copies have one)
};

inline int record_cb(orvane_context *, void *ud, int type, int session, uint32_t source,
                     const void *msg, size_t sz) {
  Inbox *in = static_cast<Inbox *>(ud);
  const char *p = static_cast<const char *>(msg);
  in->got.push_back(Received{type, session, source, msg, sz, p ? std::string(p, sz) : std::string(),
                             in->check_zero && p != nullptr && p[sz] == '\0',
                             orvane_current_handle()});
  return in->keep;
}

// A live service whose callback records into inbox.
inline orvane_context *recorder(Inbox *inbox, const char *param = nullptr) {
  orvane_context *ctx = orvane_context_new("tsvc", param);
  if (ctx) orvane_callback(ctx, inbox, record_cb);
  return ctx;
}

// A recording service bound to "logger", so that reports can be read.
inline orvane_context *logger(Inbox *inbox) {
  orvane_context *ctx = recorder(inbox);
  orvane_handle_namehandle(orvane_context_handle(ctx), "logger");
  return ctx;
}

// Runs worker turns, from the held queue q if any, until no queue is
// scheduled; frees queues of dead services on the way.
inline void drain(int weight = 0, message_queue *q = nullptr) {
  orvane_watchdog *sm = orvane_watchdog_new();
  do {
    q = orvane_context_message_dispatch(sm, q, weight);
  } while (q != nullptr);
  orvane_watchdog_delete(sm);
}

// The texts the logger received, in order, once every scheduled queue has
// been delivered.
inline std::vector<std::string> reports(Inbox *inbox) {
  drain();
  std::vector<std::string> texts;
  for (const Received &r : inbox->got) texts.push_back(r.data);
  inbox->got.clear();
  return texts;
}

// A node with a logger and one recording service, reports read so far cleared.
struct LoggedNode : testing::Test {
  Inbox log, in;
  orvane_context *ctx = nullptr;
  void SetUp() override {
    start_core(1);
    logger(&log);
    ctx = recorder(&in);
    reports(&log);
  }
};

#endif
