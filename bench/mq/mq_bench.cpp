// Queue throughput: push+pop pairs on one thread, and N producers into one
// queue drained by one consumer; the same work through std::mutex +
// std::deque beside it as the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "orvane_mq.h"

namespace {

struct MutexQueue {
  std::mutex m;
  std::deque<orvane_message> q;
  void push(const orvane_message &msg) {
    std::lock_guard<std::mutex> g(m);
    q.push_back(msg);
  }
  bool pop(orvane_message *msg) {
    std::lock_guard<std::mutex> g(m);
    if (q.empty()) return false;
    *msg = q.front();
    q.pop_front();
    return true;
  }
};

// Used the way workers use it: a consumer takes the queue from the run
// queue when it holds work and drains it until empty (which idles it
// again), taking up to 32 messages under one acquisition of its lock.
struct OrvaneQueue {
  message_queue *q;
  bool held = true;  // a new queue counts as scheduled and held by us
  orvane_message batch[32];
  int taken = 0, next = 0;  // batch[next..taken) not yet handed out
  OrvaneQueue() {
    static bool once = (orvane_mq_init(), true);
    (void)once;
    q = orvane_mq_create(1);
  }
  ~OrvaneQueue() {
    while (orvane_globalmq_pop() != nullptr) {
    }
    orvane_mq_mark_release(q);
    orvane_globalmq_pop();
    orvane_mq_release(q, [](orvane_message *, void *) {}, nullptr);
  }
  void push(orvane_message msg) { orvane_mq_push(q, &msg); }
  bool pop(orvane_message *msg) {
    if (next == taken) {
      if (!held) {
        if (orvane_globalmq_pop() == nullptr) return false;
        held = true;
      }
      int left;
      taken = orvane_mq_pop_batch(q, batch, 32, &left);
      next = 0;
      if (taken == 0) {
        held = false;
        return false;
      }
    }
    *msg = batch[next++];
    return true;
  }
};

template <class Q>
void PushPop(benchmark::State &state) {
  Q q;
  orvane_message m{1, 0, nullptr, 0}, out;
  for (auto _ : state) {
    q.push(m);
    benchmark::DoNotOptimize(q.pop(&out));
  }
  state.SetItemsProcessed(state.iterations());
}

// N producer threads push `per` messages each; the benchmark thread pops
// them all. Items per second = messages through the queue.
template <class Q>
void Producers(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  const int per = 200000 / producers;
  for (auto _ : state) {
    Q q;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
      threads.emplace_back([&, p] {
        while (!go.load(std::memory_order_acquire)) {
        }
        orvane_message m{uint32_t(p), 0, nullptr, 0};
        for (int i = 0; i < per; i++) q.push(m);
      });
    go.store(true, std::memory_order_release);
    long got = 0;
    orvane_message out;
    while (got < long(per) * producers)
      if (q.pop(&out)) got++;
    for (auto &t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(per) * producers);
}

BENCHMARK(PushPop<OrvaneQueue>)->Name("push_pop/orvane");
BENCHMARK(PushPop<MutexQueue>)->Name("push_pop/mutex_deque");
BENCHMARK(Producers<OrvaneQueue>)->Name("producers/orvane")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(Producers<MutexQueue>)->Name("producers/mutex_deque")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
