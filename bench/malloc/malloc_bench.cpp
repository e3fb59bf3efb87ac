// Cost of the allocation hooks: malloc+free pairs of 16, 64 and 1024 bytes
// through the node's malloc and free, against je_malloc/je_free called
// directly, on one thread and on eight threads at once. The hooks run twice:
// with every thread charged to the same service (threads that never set a
// handle share one), and with each thread charged to a service of its own,
// as workers delivering to different services are.
#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <cstdlib>

#include "orvane_context.h"
#include "orvane_current.h"

namespace {

template <void *(*Alloc)(size_t), void (*Free)(void *)>
void pairs(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = Alloc(n);
    benchmark::DoNotOptimize(p);
    Free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_jemalloc(benchmark::State &state) { pairs<je_malloc, je_free>(state); }

void BM_hooks_one_service(benchmark::State &state) {
  orvane_initthread(-0x100);  // the same handle on every thread
  pairs<malloc, free>(state);
}

void BM_hooks_own_service(benchmark::State &state) {
  orvane_initthread(-(0x100 + state.thread_index()));  // a handle per thread
  pairs<malloc, free>(state);
}

#define SIZES Arg(16)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime()
BENCHMARK(BM_jemalloc)->SIZES;
BENCHMARK(BM_hooks_one_service)->SIZES;
BENCHMARK(BM_hooks_own_service)->SIZES;

}  // namespace

int main(int argc, char **argv) {
  orvane_globalinit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
