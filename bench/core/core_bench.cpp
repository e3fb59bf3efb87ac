// Message core: the cost of one send + one delivery between two services on
// one thread (payload copied, or handed over with MTAG_DONTCOPY), and handle
// registry lookups (grab + release) from several threads at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "orvane_handle.h"
#include "orvane_harbor.h"
#include "orvane_module.h"
#include "orvane_watchdog.h"
#include "orvane_mq.h"
#include "orvane_context.h"
#include "orvane_timer.h"

namespace {

int discard(orvane_context *, void *, int, int, uint32_t, const void *, size_t) { return 0; }

// The node's singletons, once per process, with `count` services of the
// test module "tsvc" whose callback does nothing.
std::vector<uint32_t> &services() {
  static std::vector<uint32_t> handles = [] {
    orvane_globalinit();
    orvane_harbor_init(1);
    orvane_handle_init(1, orvane_context_grab, orvane_context_release);
    orvane_mq_init();
    orvane_module_init(ORVANE_BUILD_DIR "/test-modules/?.so");
    orvane_timer_init();
    std::vector<uint32_t> h;
    for (int i = 0; i < 64; i++) {
      orvane_context *ctx = orvane_context_new("tsvc", nullptr);
      if (ctx == nullptr) abort();
      orvane_callback(ctx, nullptr, discard);
      h.push_back(orvane_context_handle(ctx));
    }
    // Let every queue go idle, as in a node at rest.
    orvane_watchdog *sm = orvane_watchdog_new();
    for (message_queue *q = nullptr; (q = orvane_context_message_dispatch(sm, q, 0)) != nullptr;) {
    }
    orvane_watchdog_delete(sm);
    return h;
  }();
  return handles;
}

// One worker's view: send from service 0 to service 1, then deliver it.
void send_dispatch(benchmark::State &state, bool dontcopy) {
  std::vector<uint32_t> &h = services();
  orvane_context *from = orvane_handle_grab(h[0]);
  size_t sz = size_t(state.range(0));
  std::vector<char> buffer(sz, 'x');
  orvane_watchdog *sm = orvane_watchdog_new();
  message_queue *q = nullptr;
  for (auto _ : state) {
    void *data = buffer.data();
    int type = 9;
    if (dontcopy) {
      data = malloc(sz);  // the sender's own block, handed over
      type |= MTAG_DONTCOPY;
    }
    orvane_send(from, 0, h[1], type, 0, data, sz);
    q = orvane_context_message_dispatch(sm, q, -1);
  }
  while ((q = orvane_context_message_dispatch(sm, q, -1)) != nullptr) {
  }
  orvane_watchdog_delete(sm);
  orvane_context_release(from);
  state.SetItemsProcessed(state.iterations());
}

void BM_SendDispatchCopy(benchmark::State &state) { send_dispatch(state, false); }
void BM_SendDispatchDontCopy(benchmark::State &state) { send_dispatch(state, true); }
BENCHMARK(BM_SendDispatchCopy)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_SendDispatchDontCopy)->Arg(16)->Arg(256)->Arg(4096);

// Every send starts with this: look the destination up, hold it, let go.
void BM_RegistryGrab(benchmark::State &state) {
  std::vector<uint32_t> &h = services();
  size_t i = size_t(state.thread_index()) * 7;
  for (auto _ : state) {
    orvane_context *ctx = orvane_handle_grab(h[i++ & 63]);
    benchmark::DoNotOptimize(ctx);
    orvane_context_release(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryGrab)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
