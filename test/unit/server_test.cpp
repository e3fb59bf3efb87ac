// Service contexts: creation and its failures, sending to handles and
// names, payload ownership, the harbor hand-over, dropping and dispatch.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "orvane_start.h"

namespace {

message_queue *queue_of(orvane_context *ctx) { return ctx->queue.load(); }

void *payload(const char *text) {
  size_t n = strlen(text);
  char *p = static_cast<char *>(malloc(n));
  memcpy(p, text, n);
  return p;
}

TEST(Context, CurrentHandleMarksThreadsAndDeliveries) {
  EXPECT_EQ(0xFFFFFFFFu, orvane_current_handle());  // before the node record exists
  start_core(1);
  EXPECT_EQ(0xFFFFFFFFu, orvane_current_handle());  // main thread
  uint32_t roles[5] = {};
  std::thread([&] {
    for (int m = 0; m < 5; m++) {
      orvane_initthread(m);
      roles[m] = orvane_current_handle();
    }
  }).join();
  EXPECT_EQ(0u, roles[0]);
  EXPECT_EQ(0xFFFFFFFEu, roles[2]);
  EXPECT_EQ(0xFFFFFFFDu, roles[3]);
  EXPECT_EQ(0xFFFFFFFCu, roles[4]);

  Inbox in;
  orvane_context *ctx = recorder(&in);
  orvane_send(nullptr, 0, orvane_context_handle(ctx), 9, 0, nullptr, 0);
  drain();
  ASSERT_EQ(1u, in.got.size());
  EXPECT_EQ(orvane_context_handle(ctx), in.got[0].current);
  EXPECT_EQ(orvane_context_handle(ctx), orvane_current_handle());  // not cleared afterwards
}

TEST(Context, SessionsWrapToOne) {
  start_core(1);
  Inbox in;
  orvane_context *ctx = recorder(&in);
  EXPECT_EQ(1, orvane_context_newsession(ctx));
  EXPECT_EQ(2, orvane_context_newsession(ctx));
  ctx->session_id = INT_MAX;
  uint32_t self = orvane_context_handle(ctx);
  EXPECT_EQ(1, orvane_send(ctx, 0, self, MTYPE_RESPONSE | MTAG_ALLOCSESSION, 0, nullptr, 0));
  EXPECT_EQ(2, orvane_send(ctx, 0, self, MTYPE_RESPONSE | MTAG_ALLOCSESSION, 0, nullptr, 0));
  EXPECT_EQ(77, orvane_send(ctx, 0, self, MTYPE_RESPONSE, 77, nullptr, 0));  // given session kept
  drain();
  ASSERT_EQ(3u, in.got.size());
  EXPECT_EQ(1, in.got[0].session);
  EXPECT_EQ(2, in.got[1].session);
  EXPECT_EQ(77, in.got[2].session);
  EXPECT_EQ(self, in.got[0].source);  // source 0 means the sender itself
}

TEST_F(LoggedNode, AllocSessionCallerErrorsAreRefused) {
  uint32_t self = orvane_context_handle(ctx);
  EXPECT_EQ(-1, orvane_send(ctx, 0, self, 9 | MTAG_ALLOCSESSION, 5, nullptr, 0));
  EXPECT_EQ(-1, orvane_send(nullptr, 7, self, 9 | MTAG_ALLOCSESSION | MTAG_DONTCOPY, 0,
                            payload("handed"), 6));  // freed: nothing leaks
  EXPECT_EQ(2u, reports(&log).size());
  drain();
  EXPECT_TRUE(in.got.empty());
}

TEST(Context, PayloadIsCopiedWithTrailingZeroOrHandedOver) {
  start_core(1);
  Inbox in, handed_in;
  in.check_zero = true;
  uint32_t to = orvane_context_handle(recorder(&in));
  uint32_t to_handed = orvane_context_handle(recorder(&handed_in));
  char mine[5] = {'h', 'e', 'l', 'l', 'o'};  // no terminator of its own
  EXPECT_EQ(0, orvane_send(nullptr, 42, to, 9, 0, mine, sizeof(mine)));
  void *handed = payload("given");
  EXPECT_EQ(3, orvane_send(nullptr, 42, to_handed, 10 | MTAG_DONTCOPY, 3, handed, 5));
  drain();
  ASSERT_EQ(1u, in.got.size());
  ASSERT_EQ(1u, handed_in.got.size());
  EXPECT_EQ(9, in.got[0].type);
  EXPECT_EQ(42u, in.got[0].source);
  EXPECT_EQ(5u, in.got[0].sz);
  EXPECT_EQ("hello", in.got[0].data);
  EXPECT_TRUE(in.got[0].zero_after);
  EXPECT_NE(static_cast<const void *>(mine), in.got[0].ptr);
  EXPECT_EQ(10, handed_in.got[0].type);
  EXPECT_EQ(handed, handed_in.got[0].ptr);  // the very buffer, freed by the node after delivery
  EXPECT_EQ("given", handed_in.got[0].data);
}

TEST(Context, CallbackMayKeepThePayload) {
  start_core(1);
  Inbox in;
  in.keep = 1;
  orvane_context *ctx = recorder(&in);
  orvane_send(nullptr, 1, orvane_context_handle(ctx), 9, 0, const_cast<char *>("kept"), 4);
  drain();
  ASSERT_EQ(1u, in.got.size());
  free(const_cast<void *>(in.got[0].ptr));  // ours now; the node did not free it
}

TEST_F(LoggedNode, UnreachableDestinations) {
  orvane_context *gone = orvane_context_new("tsvc", nullptr);
  uint32_t dead = orvane_context_handle(gone);
  ASSERT_EQ(1, orvane_handle_retire(dead));
  reports(&log);

  EXPECT_EQ(5, orvane_send(ctx, 0, 0, 9, 5, nullptr, 0));  // nothing to send, nothing sent
  EXPECT_TRUE(reports(&log).empty());
  EXPECT_EQ(-1, orvane_send(ctx, 0, 0, 9, 0, const_cast<char *>("x"), 1));
  EXPECT_EQ(std::vector<std::string>{"Destination address can't be 0"}, reports(&log));
  EXPECT_EQ(-1, orvane_send(ctx, 0, dead, 9 | MTAG_DONTCOPY, 0, payload("lost"), 4));
  EXPECT_EQ(-1, orvane_send(ctx, 0, dead, 9, 0, const_cast<char *>("lost"), 4));
  EXPECT_TRUE(reports(&log).empty());  // a dead handle is not reported

  size_t huge = size_t(1) << 56;
  uint32_t self = orvane_context_handle(ctx);
  EXPECT_EQ(-2, orvane_send(ctx, 0, self, 9 | MTAG_DONTCOPY, 0, payload("big"), huge));
  EXPECT_EQ(-2, orvane_sendname(ctx, 0, "faraway", 9, 0, const_cast<char *>("big"), huge));
  char hex[16];
  snprintf(hex, sizeof(hex), "%x", self);
  EXPECT_EQ((std::vector<std::string>{"The message to " + std::string(hex) + " is too large",
                                      "The message to faraway is too large"}),
            reports(&log));
  drain();
  EXPECT_TRUE(in.got.empty());
}

TEST(Context, SendByName) {
  start_core(0);
  Inbox in, far;
  far.keep = 1;  // the harbor service owns what it receives
  orvane_context *ctx = recorder(&in);
  uint32_t to = orvane_context_handle(ctx);
  ASSERT_NE(nullptr, orvane_handle_namehandle(to, "db"));
  orvane_context *harbor = recorder(&far);
  orvane_harbor_start(harbor);

  char addr[16];
  snprintf(addr, sizeof(addr), ":%08x", to);
  EXPECT_EQ(1, orvane_sendname(ctx, 0, addr, 9, 1, const_cast<char *>("a"), 1));
  EXPECT_EQ(2, orvane_sendname(ctx, 0, ".db", 9, 2, const_cast<char *>("b"), 1));
  EXPECT_EQ(-1, orvane_sendname(ctx, 0, ".nobody", 9 | MTAG_DONTCOPY, 3, payload("c"), 1));
  EXPECT_EQ(-1, orvane_sendname(ctx, 0, ":0", 9, 3, const_cast<char *>("c"), 1));
  EXPECT_EQ(4, orvane_sendname(ctx, 0, "twentycharacterslong", 9, 4, const_cast<char *>("d"), 1));
  EXPECT_EQ(5, orvane_sendname(ctx, 77, "short", 11, 5, nullptr, 0));
  drain();

  ASSERT_EQ(2u, in.got.size());
  EXPECT_EQ("a", in.got[0].data);
  EXPECT_EQ("b", in.got[1].data);
  EXPECT_EQ(to, in.got[1].source);

  ASSERT_EQ(2u, far.got.size());
  for (Received &r : far.got) {
    EXPECT_EQ(MTYPE_SYSTEM, r.type);
    EXPECT_EQ(sizeof(remote_message), r.sz);
  }
  auto *long_name = static_cast<const remote_message *>(far.got[0].ptr);
  EXPECT_EQ(to, far.got[0].source);
  EXPECT_EQ(4, far.got[0].session);
  EXPECT_EQ(0, memcmp(long_name->destination.name, "twentycharacters", 16));  // no terminator
  EXPECT_EQ(0u, long_name->destination.handle);
  EXPECT_EQ(9, long_name->type);
  EXPECT_EQ(1u, long_name->sz);
  EXPECT_EQ(0, memcmp(long_name->message, "d\0", 2));  // a copy, with its zero byte

  auto *short_name = static_cast<const remote_message *>(far.got[1].ptr);
  EXPECT_EQ(77u, far.got[1].source);
  EXPECT_EQ(0, memcmp(short_name->destination.name, "short\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(11, short_name->type);
  for (Received &r : far.got) {
    free(static_cast<const remote_message *>(r.ptr)->message);
    free(const_cast<void *>(r.ptr));
  }
}

TEST(Context, RemoteHandlesGoToTheHarbor) {
  start_core(1);
  Inbox in, far;
  far.keep = 1;
  orvane_context *ctx = recorder(&in);
  uint32_t local = orvane_context_handle(ctx);
  EXPECT_EQ(1u << 24, local & 0xFF000000);

  // Without a harbor service a remote send fails: freed (and reported), not delivered.
  EXPECT_EQ(-1, orvane_send(ctx, 0, (2u << 24) | 5, 9 | MTAG_DONTCOPY, 3, payload("x"), 1));

  orvane_context *harbor = recorder(&far);
  int total = orvane_context_total();
  orvane_harbor_start(harbor);
  EXPECT_EQ(total - 1, orvane_context_total());  // the harbor does not keep the node up

  struct {
    uint32_t handle;
    int remote;
    int harbor;
  } cases[] = {{(1u << 24) | 5, 0, 1}, {(2u << 24) | 5, 1, 2}, {5, 0, 0}, {0xFF000001, 1, 255}};
  for (auto &c : cases) {
    int h = -1;
    EXPECT_EQ(c.remote, orvane_isremote(ctx, c.handle, &h)) << std::hex << c.handle;
    EXPECT_EQ(c.harbor, h);
  }
  EXPECT_EQ(6, orvane_send(ctx, 0, (2u << 24) | 5, 9, 6, const_cast<char *>("far"), 3));
  EXPECT_EQ(-1, orvane_send(ctx, 0, (1u << 24) | 0x777, 9, 7, nullptr, 0));  // local, not live
  // A type the harbor reserves cannot travel: dropped, not delivered.
  EXPECT_EQ(-1, orvane_send(ctx, 0, (2u << 24) | 5, MTYPE_SYSTEM, 8, const_cast<char *>("s"), 1));
  drain();
  ASSERT_EQ(1u, far.got.size());
  auto *rmsg = static_cast<const remote_message *>(far.got[0].ptr);
  EXPECT_EQ(local, far.got[0].source);
  EXPECT_EQ(6, far.got[0].session);
  EXPECT_EQ((2u << 24) | 5, rmsg->destination.handle);
  EXPECT_EQ(3u, rmsg->sz);
  EXPECT_EQ(0, memcmp(rmsg->message, "far", 3));
  free(rmsg->message);
  free(const_cast<remote_message *>(rmsg));
  orvane_harbor_exit();
}

TEST_F(LoggedNode, QueryName) {
  orvane_handle_namehandle(orvane_context_handle(ctx), "db");
  EXPECT_EQ(orvane_context_handle(ctx), orvane_queryname(ctx, ".db"));
  EXPECT_EQ(0u, orvane_queryname(ctx, ".none"));
  EXPECT_EQ(0x1000abcu, orvane_queryname(ctx, ":1000abc"));
  EXPECT_EQ(0u, orvane_queryname(ctx, "global"));
  EXPECT_EQ(std::vector<std::string>{"Don't support query global name global"}, reports(&log));
}

TEST_F(LoggedNode, ModuleNameOfALiveHandle) {
  uint32_t self = orvane_context_handle(ctx);
  EXPECT_STREQ("tsvc", orvane_module_name(self));
  EXPECT_EQ(nullptr, orvane_module_name((2u << 24) | (self & 0xFFFFFF)));  // another node's
  EXPECT_EQ(nullptr, orvane_module_name(0));
  ASSERT_EQ(1, orvane_handle_retire(self));
  EXPECT_EQ(nullptr, orvane_module_name(self));
}

// How many messages one worker turn delivers, by weight and queue length.
struct BatchCase {
  int weight;
  int queued;
  size_t delivered;
};

class Batch : public testing::TestWithParam<BatchCase> {};

TEST_P(Batch, OneTurnDeliversItsShare) {
  start_core(1);
  Inbox in;
  orvane_context *ctx = recorder(&in);
  for (int i = 0; i < GetParam().queued; i++) {
    orvane_send(nullptr, 1, orvane_context_handle(ctx), 9, i, nullptr, 0);
  }
  orvane_watchdog *sm = orvane_watchdog_new();
  message_queue *next = orvane_context_message_dispatch(sm, nullptr, GetParam().weight);
  EXPECT_EQ(GetParam().delivered, in.got.size());
  for (size_t i = 0; i < in.got.size(); i++) EXPECT_EQ(int(i), in.got[i].session);
  EXPECT_EQ(size_t(GetParam().queued) - GetParam().delivered, size_t(orvane_mq_length(queue_of(ctx))));
  EXPECT_EQ(queue_of(ctx), next);  // nobody else waits: the worker keeps it
  EXPECT_EQ(int(GetParam().delivered), ctx->message_count);
  orvane_watchdog_delete(sm);
}

INSTANTIATE_TEST_SUITE_P(Weights, Batch,
                         testing::Values(BatchCase{-1, 9, 1}, BatchCase{0, 9, 8},
                                         BatchCase{1, 9, 4}, BatchCase{3, 17, 2},
                                         BatchCase{3, 5, 1}));

TEST(Dispatch, QueueGoesToTheBackWhenOthersWait) {
  start_core(1);
  Inbox a_in, b_in;
  orvane_context *a = recorder(&a_in);
  orvane_context *b = recorder(&b_in);
  drain();  // both queues idle
  for (int i = 0; i < 3; i++) orvane_send(nullptr, 1, orvane_context_handle(a), 9, 0, nullptr, 0);
  orvane_send(nullptr, 1, orvane_context_handle(b), 9, 0, nullptr, 0);

  orvane_watchdog *sm = orvane_watchdog_new();
  message_queue *next = orvane_context_message_dispatch(sm, nullptr, -1);
  EXPECT_EQ(1u, a_in.got.size());
  EXPECT_EQ(queue_of(b), next);                  // b was waiting: the worker moves on
  EXPECT_EQ(queue_of(a), orvane_globalmq_pop());  // and a went to the back
  EXPECT_EQ(nullptr, orvane_globalmq_pop());
  orvane_globalmq_push(queue_of(a));
  orvane_watchdog_delete(sm);
  drain(-1, next);
  EXPECT_EQ(3u, a_in.got.size());
  EXPECT_EQ(1u, b_in.got.size());
}

TEST(Dispatch, ServiceWithoutCallbackDropsPayloadsUnseen) {
  start_core(1);
  orvane_context *ctx = orvane_context_new("tsvc", nullptr);
  ASSERT_NE(nullptr, ctx);
  orvane_send(nullptr, 1, orvane_context_handle(ctx), 9, 0, const_cast<char *>("unseen"), 6);
  orvane_send(nullptr, 1, orvane_context_handle(ctx), 9 | MTAG_DONTCOPY, 0, payload("too"), 3);
  drain();
  EXPECT_EQ(0, ctx->message_count);
  EXPECT_EQ(0, orvane_mq_length(queue_of(ctx)));
}

TEST(Dispatch, DispatchAllDeliversEverythingInOrder) {
  start_core(1);
  Inbox in;
  orvane_context *ctx = recorder(&in);
  for (int i = 1; i <= 5; i++) orvane_send(nullptr, 1, orvane_context_handle(ctx), 9, i, nullptr, 0);
  orvane_context_dispatchall(ctx);
  ASSERT_EQ(5u, in.got.size());
  for (int i = 0; i < 5; i++) EXPECT_EQ(i + 1, in.got[i].session);
  EXPECT_EQ(5, ctx->message_count);
}

TEST(Dispatch, ProfilingCountsCallbackTime) {
  start_core(1);
  orvane_profile_enable(1);
  Inbox in;
  orvane_context *ctx = recorder(&in);
  orvane_profile_enable(0);
  orvane_context *plain = recorder(&in);
  EXPECT_TRUE(ctx->profile);
  EXPECT_FALSE(plain->profile);
  orvane_callback(ctx, &in, [](orvane_context *, void *, int, int, uint32_t, const void *, size_t) {
    uint64_t until = orvane_thread_time() + 2000;  // burn 2 ms of this thread's CPU
    while (orvane_thread_time() < until) {
    }
    return 0;
  });
  orvane_send(nullptr, 1, orvane_context_handle(ctx), 9, 0, nullptr, 0);
  drain();
  EXPECT_GE(orvane_clock_us(ctx->cpu_cost), 2000u);  // counted in profile clock ticks
  EXPECT_EQ(0u, plain->cpu_cost);
}

// Workers with the node's weights drain queues that senders fill from other
// threads: every message arrives once, in order per sender, and no callback
// of one service ever runs on two workers at once.
struct Tally {
  std::atomic<int> inflight{0};
  int count = 0;  // written by one worker at a time; the queue lock orders them
  int next[2] = {0, 0};  // next sequence number expected from each sender
  bool in_order = true;
  bool overlapped = false;
};

int tally_cb(orvane_context *, void *ud, int, int session, uint32_t source, const void *, size_t) {
  Tally *t = static_cast<Tally *>(ud);
  if (t->inflight.fetch_add(1) != 0) t->overlapped = true;
  int sender = int(source) - 1;
  if (session != t->next[sender]) t->in_order = false;
  t->next[sender] = session + 1;
  t->count++;
  t->inflight.fetch_sub(1);
  return 0;
}

TEST(Dispatch, WorkersAndSendersOnManyThreads) {
  start_core(1);
  constexpr int kServices = 8;
  constexpr int kPerSender = 4000;
  Tally tally[kServices];
  uint32_t handles[kServices];
  for (int i = 0; i < kServices; i++) {
    orvane_context *ctx = orvane_context_new("tsvc", nullptr);
    orvane_callback(ctx, &tally[i], tally_cb);
    handles[i] = orvane_context_handle(ctx);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int weight : {-1, -1, 0, 1}) {
    workers.emplace_back([&, weight] {
      orvane_initthread(0);
      orvane_watchdog *sm = orvane_watchdog_new();
      message_queue *q = nullptr;
      while (!stop.load()) {
        q = orvane_context_message_dispatch(sm, q, weight);
        if (q == nullptr) std::this_thread::yield();
      }
      if (q) orvane_globalmq_push(q);  // hand a held queue back
      orvane_watchdog_delete(sm);
    });
  }
  std::vector<std::thread> senders;
  for (uint32_t source : {1u, 2u}) {
    senders.emplace_back([&, source] {
      for (int n = 0; n < kPerSender; n++) {
        for (uint32_t h : handles) {
          ASSERT_EQ(n, orvane_send(nullptr, source, h, 9, n, const_cast<char *>("m"), 1));
        }
      }
    });
  }
  for (auto &t : senders) t.join();
  stop.store(true);
  for (auto &t : workers) t.join();
  drain();
  for (Tally &t : tally) {
    EXPECT_EQ(2 * kPerSender, t.count);
    EXPECT_TRUE(t.in_order);
    EXPECT_FALSE(t.overlapped);
  }
}

// A worker as the node runs one: turns while there is work, sleeping on
// the run queue while there is none, until the stop.
void node_worker(int weight) {
  orvane_initthread(0);
  orvane_globalmq_worker();
  orvane_watchdog *sm = orvane_watchdog_new();
  message_queue *q = nullptr;
  while (!orvane_globalmq_stopping()) {
    q = orvane_context_message_dispatch(sm, q, weight);
    if (q == nullptr) orvane_globalmq_wait();
  }
  if (q) orvane_globalmq_push(q);  // hand a held queue back
  orvane_watchdog_delete(sm);
}

// Fan-in: 16 threads send 100,000 numbered messages each to one service,
// delivered by workers that sleep and wake the way the node's do (a hang
// here is a lost wake-up). Every sender's numbers arrive in order, none
// missing, none twice.
struct FanIn {
  static constexpr int kSenders = 16, kPerSender = 100000;
  int next[kSenders] = {};  // written by one worker at a time
  bool in_order = true;
  std::atomic<int> received{0};
};

int fanin_cb(orvane_context *, void *ud, int, int session, uint32_t source, const void *, size_t) {
  FanIn *f = static_cast<FanIn *>(ud);
  int sender = int(source) - 1;
  if (session != f->next[sender]) f->in_order = false;
  f->next[sender] = session + 1;
  if (f->received.fetch_add(1, std::memory_order_relaxed) + 1 == FanIn::kSenders * FanIn::kPerSender)
    orvane_globalmq_stop();
  return 0;
}

TEST(Dispatch, FanInKeepsEverySendersOrder) {
  start_core(1);
  FanIn fanin;
  orvane_context *receiver = orvane_context_new("tsvc", nullptr);
  orvane_callback(receiver, &fanin, fanin_cb);
  uint32_t to = orvane_context_handle(receiver);
  std::vector<std::thread> workers;
  for (int id : {0, 4, 8, 16}) {  // weights -1, 0, 1 and 2
    workers.emplace_back(node_worker, orvane_worker_weight(id));
  }
  std::vector<std::thread> senders;
  for (uint32_t source = 1; source <= FanIn::kSenders; source++) {
    senders.emplace_back([to, source] {
      // Each thread acts as its sender, as a worker delivering to it would.
      orvane_initthread(-static_cast<int>(source));
      for (int n = 0; n < FanIn::kPerSender; n++) orvane_send(nullptr, source, to, 9, n, nullptr, 0);
    });
  }
  for (auto &t : senders) t.join();
  for (auto &t : workers) t.join();
  EXPECT_EQ(FanIn::kSenders * FanIn::kPerSender, fanin.received.load());
  EXPECT_TRUE(fanin.in_order);
  for (int next : fanin.next) EXPECT_EQ(FanIn::kPerSender, next);
}

// A worker that sends from a long callback counts on taking the new work
// itself once the callback ends; while it is still busy, the timer
// thread's nudge hands that work to a sleeping worker.
struct LongCallback {
  uint32_t other = 0;
  std::atomic<bool> other_ran{false};
  bool seen_while_busy = false;
};

int long_cb(orvane_context *ctx, void *ud, int, int, uint32_t, const void *, size_t) {
  auto *l = static_cast<LongCallback *>(ud);
  orvane_send(ctx, 0, l->other, 9, 0, nullptr, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!l->other_ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  l->seen_while_busy = l->other_ran.load();
  orvane_globalmq_stop();
  return 0;
}

int mark_cb(orvane_context *, void *ud, int, int, uint32_t, const void *, size_t) {
  static_cast<LongCallback *>(ud)->other_ran.store(true);
  return 0;
}

TEST(Dispatch, WorkSentFromALongCallbackReachesASleepingWorker) {
  start_core(1);
  LongCallback l;
  orvane_context *busy = orvane_context_new("tsvc", nullptr);
  orvane_context *other = orvane_context_new("tsvc", nullptr);
  orvane_callback(busy, &l, long_cb);
  orvane_callback(other, &l, mark_cb);
  l.other = orvane_context_handle(other);
  drain();  // both queues idle, nothing scheduled
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; i++) {
    workers.emplace_back(node_worker, -1);
  }
  while (orvane_globalmq_sleeping() < 2) std::this_thread::yield();
  std::thread timer([] {
    while (!orvane_globalmq_stopping()) {
      orvane_globalmq_nudge();
      std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
  });
  orvane_send(nullptr, 1, orvane_context_handle(busy), 9, 0, nullptr, 0);
  for (auto &t : workers) t.join();
  timer.join();
  EXPECT_TRUE(l.seen_while_busy);
}

// A service that ends itself in the last message of its queue: the turn
// idles the emptied queue before it lets go of the context, so deleting the
// context links the queue for a worker to free (the leak checker of the
// address-sanitizer build sees a queue left behind).
TEST(Dispatch, QueueOfAServiceThatEndsInItsLastMessageIsFreed) {
  start_core(1);
  orvane_context *ctx = orvane_context_new("tsvc", nullptr);
  orvane_callback(ctx, nullptr, [](orvane_context *self, void *, int, int, uint32_t, const void *, size_t) {
    orvane_command(self, "EXIT", nullptr);
    return 0;
  });
  int released = tsvc()->released;
  orvane_send(nullptr, 1, orvane_context_handle(ctx), 9, 0, nullptr, 0);
  drain();
  EXPECT_EQ(released + 1, tsvc()->released);
  EXPECT_EQ(nullptr, orvane_globalmq_pop());
}

// A dead service's queued messages come back to their senders as errors;
// a request with the session its caller waits for, anything else with 0.
TEST(Dispatch, DeadServiceQueueIsDroppedWithErrorNotices) {
  start_core(1);
  Inbox sender_in, victim_in;
  orvane_context *sender = recorder(&sender_in);
  orvane_context *victim = recorder(&victim_in);
  uint32_t v = orvane_context_handle(victim);
  drain();
  struct {
    int type, session, notice_session;
  } queued[] = {
      {9, 11, 11},                           // a request
      {9 | MTAG_DONTCOPY, 12, 12},           // a request with a handed-over payload
      {9, 0, 0},                             // a plain send
      {MTYPE_RESPONSE, 13, 0},               // an answer: nobody waits for it
      {MTYPE_ERROR, 14, 0},
  };
  for (auto &q : queued) {
    void *data = (q.type & MTAG_DONTCOPY) ? payload("two") : const_cast<char *>("one");
    ASSERT_EQ(q.session, orvane_send(sender, 0, v, q.type, q.session, data, 3));
  }
  orvane_send(nullptr, 0, v, 9, 15, nullptr, 0);  // from the node: no notice
  int total = orvane_context_total();
  tsvc_hooks *hooks = tsvc();
  int released = hooks->released;
  ASSERT_EQ(1, orvane_handle_retire(v));
  EXPECT_EQ(total - 1, orvane_context_total());
  EXPECT_EQ(released + 1, hooks->released);
  drain();
  EXPECT_TRUE(victim_in.got.empty());
  ASSERT_EQ(std::size(queued), sender_in.got.size());
  for (size_t i = 0; i < std::size(queued); i++) {
    const Received &r = sender_in.got[i];
    EXPECT_EQ(MTYPE_ERROR, r.type);
    EXPECT_EQ(v, r.source);
    EXPECT_EQ(queued[i].notice_session, r.session) << i;
    EXPECT_EQ(0u, r.sz);
  }
}

// Services retired just as the workers quit leave their queues on the run
// queue: at the end these are freed with their messages; the queue of a
// service still alive (a reserved one) stays.
TEST(Dispatch, QueuesLeftOnTheRunQueueAtTheEndAreReleased) {
  start_core(1);
  Inbox gone_in, live_in;
  orvane_context *gone = recorder(&gone_in);
  orvane_context *live = recorder(&live_in);
  uint32_t g = orvane_context_handle(gone), l = orvane_context_handle(live);
  drain();
  ASSERT_EQ(0, orvane_send(nullptr, 0, g, 9 | MTAG_DONTCOPY, 0, payload("lost"), 4));
  ASSERT_EQ(0, orvane_send(nullptr, 0, l, 9 | MTAG_DONTCOPY, 0, payload("kept"), 4));
  ASSERT_EQ(1, orvane_handle_retire(g));
  orvane_context_release_queues();
  message_queue *left = orvane_globalmq_pop();
  ASSERT_NE(nullptr, left);
  EXPECT_EQ(l, orvane_mq_handle(left));
  EXPECT_EQ(nullptr, orvane_globalmq_pop());
  drain(0, left);
  ASSERT_EQ(1u, live_in.got.size());
  EXPECT_EQ("kept", live_in.got[0].data);
  EXPECT_TRUE(gone_in.got.empty());
}

// --- creation --------------------------------------------------------------

orvane_context *g_peer;  // a service that sends during another one's init

TEST(Create, LaunchIsReported) {
  start_core(1);
  Inbox log;
  logger(&log);
  reports(&log);
  int total = orvane_context_total();
  orvane_context *ctx = orvane_context_new("tsvc", "some args");
  ASSERT_NE(nullptr, ctx);
  orvane_context *noargs = orvane_context_new("tsvc", nullptr);
  ASSERT_NE(nullptr, noargs);
  EXPECT_EQ(total + 2, orvane_context_total());
  EXPECT_TRUE(ctx->init);
  EXPECT_EQ(std::vector<std::string>({"LAUNCH tsvc some args", "LAUNCH tsvc "}), reports(&log));
  EXPECT_EQ(nullptr, orvane_context_new("nosuchmodule", nullptr));
  EXPECT_TRUE(reports(&log).empty());
  EXPECT_EQ(total + 2, orvane_context_total());
}

TEST(Create, FailedInitDropsQueuedMessagesWithNotices) {
  start_core(1);
  Inbox log, peer_in;
  logger(&log);
  g_peer = recorder(&peer_in);
  drain();
  reports(&log);
  tsvc_hooks *hooks = tsvc();
  hooks->init = [](void *, orvane_context *ctx, const char *) {
    uint32_t self = orvane_context_handle(ctx);
    orvane_send(ctx, 0, self, 9, 0, const_cast<char *>("to myself"), 9);
    orvane_send(g_peer, 0, self, 9, 21, const_cast<char *>("from peer"), 9);
    orvane_send(g_peer, 0, self, 9, 22, nullptr, 0);
    return 1;
  };
  int total = orvane_context_total();
  int released = hooks->released;
  EXPECT_EQ(nullptr, orvane_context_new("tsvc", "x"));
  hooks->init = nullptr;
  EXPECT_EQ(total, orvane_context_total());
  EXPECT_EQ(released + 1, hooks->released);
  drain();
  ASSERT_EQ(1u, log.got.size());
  EXPECT_EQ("FAILED launch tsvc", log.got[0].data);
  EXPECT_EQ((1u << 24) | 3, log.got[0].source);  // reported as the failed service
  ASSERT_EQ(2u, peer_in.got.size());
  for (Received &r : peer_in.got) {
    EXPECT_EQ(MTYPE_ERROR, r.type);
    EXPECT_EQ((1u << 24) | 3, r.source);  // logger 1, peer 2, the failed one 3
  }
  EXPECT_EQ(21, peer_in.got[0].session);  // each request gets its own session back
  EXPECT_EQ(22, peer_in.got[1].session);
  EXPECT_EQ(nullptr, orvane_handle_grab((1u << 24) | 3));
}

TEST(Create, ServiceKilledDuringItsInit) {
  start_core(1);
  Inbox log;
  logger(&log);
  reports(&log);
  tsvc_hooks *hooks = tsvc();
  hooks->init = [](void *, orvane_context *ctx, const char *) {
    orvane_send(ctx, 0, orvane_context_handle(ctx), 9, 0, const_cast<char *>("lost"), 4);
    orvane_handle_retire(orvane_context_handle(ctx));
    return 0;
  };
  int total = orvane_context_total();
  EXPECT_EQ(nullptr, orvane_context_new("tsvc", nullptr));
  hooks->init = nullptr;
  EXPECT_EQ(total, orvane_context_total());
  EXPECT_EQ(1, hooks->released);
  EXPECT_TRUE(reports(&log).empty());
  drain();  // a worker meets the dead queue and frees it
  EXPECT_EQ(nullptr, orvane_globalmq_pop());
}

TEST(Create, ReserveAndHarborExit) {
  start_core(1);
  orvane_context *ctx = orvane_context_new("tsvc", nullptr);
  EXPECT_EQ(1, orvane_context_total());
  orvane_harbor_start(ctx);
  EXPECT_EQ(0, orvane_context_total());
  orvane_handle_retire(orvane_context_handle(ctx));
  EXPECT_EQ(0, tsvc()->released);  // the harbor bridge still holds it
  orvane_harbor_exit();
  EXPECT_EQ(1, tsvc()->released);
  drain();
}

// --- reports -----------------------------------------------------------------

TEST(Error, ReportsBeforeAnyLoggerAreDropped) {
  start_core(1);
  orvane_error(nullptr, "before any logger: %d", 1);
  Inbox log;
  logger(&log);
  EXPECT_TRUE(reports(&log).empty());
  orvane_error(nullptr, "now");
  EXPECT_EQ(std::vector<std::string>{"now"}, reports(&log));
}

TEST_F(LoggedNode, ReportsReachTheLoggerWhole) {
  log.check_zero = true;
  for (size_t len : {0, 255, 256, 600}) {
    std::string text(len, 'x');
    orvane_error(ctx, "%s", text.c_str());
  }
  orvane_error(nullptr, "from the node %s", "itself");
  drain();
  ASSERT_EQ(5u, log.got.size());
  size_t lens[] = {0, 255, 256, 600};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(MTYPE_TEXT, log.got[i].type);
    EXPECT_EQ(lens[i], log.got[i].sz);
    EXPECT_EQ(std::string(lens[i], 'x'), log.got[i].data);
    EXPECT_TRUE(log.got[i].zero_after);
    EXPECT_EQ(orvane_context_handle(ctx), log.got[i].source);
    EXPECT_EQ(0, log.got[i].session);
  }
  EXPECT_EQ("from the node itself", log.got[4].data);
  EXPECT_EQ(0u, log.got[4].source);
}

TEST_F(LoggedNode, StuckDeliveryIsFlaggedAndReported) {
  orvane_watchdog *sm = orvane_watchdog_new();
  orvane_watchdog_enter(sm, 0x01000007, orvane_context_handle(ctx));
  orvane_watchdog_check(sm, orvane_context_endless);  // progress since the last check
  EXPECT_FALSE(ctx->endless.load());
  orvane_watchdog_check(sm, orvane_context_endless);  // none: the same delivery is still running
  EXPECT_TRUE(ctx->endless.load());
  char want[128];
  snprintf(want, sizeof(want),
           "A message from [ :01000007 ] to [ :%08x ] maybe in an endless loop (version = 1)",
           orvane_context_handle(ctx));
  EXPECT_EQ(std::vector<std::string>{want}, reports(&log));
  orvane_watchdog_leave(sm);
  orvane_watchdog_check(sm, orvane_context_endless);
  orvane_watchdog_check(sm, orvane_context_endless);  // idle: nothing to report
  EXPECT_TRUE(reports(&log).empty());
  orvane_watchdog_delete(sm);
}

}  // namespace
