#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "orvane_mq.h"

namespace {

orvane_message msg(uint32_t source, int32_t session) {
  return orvane_message{source, session, nullptr, orvane_message_pack(0, 0)};
}

// A fresh queue counts as scheduled; tests that want an idle one pop it empty.
message_queue *idle_queue(uint32_t handle) {
  message_queue *q = orvane_mq_create(handle);
  orvane_message m;
  EXPECT_EQ(1, orvane_mq_pop(q, &m));
  return q;
}

void drop_all(message_queue *q) {
  orvane_mq_mark_release(q);
  while (orvane_globalmq_pop() != nullptr) {
  }
  orvane_mq_release(q, [](orvane_message *, void *) {}, nullptr);
}

class MQ : public ::testing::Test {
 protected:
  void SetUp() override { orvane_mq_init(); }
};

TEST(Message, SizeWordPacksTypeInTopByte) {
  uint64_t sz = orvane_message_pack(12345, 6);
  EXPECT_EQ(6, orvane_message_type(sz));
  EXPECT_EQ(12345u, orvane_message_length(sz));
  sz = orvane_message_pack(MESSAGE_TYPE_MASK, 255);
  EXPECT_EQ(255, orvane_message_type(sz));
  EXPECT_EQ(MESSAGE_TYPE_MASK, orvane_message_length(sz));
}

TEST_F(MQ, NewQueueIsScheduledButNotLinked) {
  message_queue *q = orvane_mq_create(7);
  EXPECT_EQ(7u, orvane_mq_handle(q));
  EXPECT_EQ(0, orvane_mq_length(q));
  EXPECT_EQ(1, q->in_global);
  EXPECT_EQ(64, q->cap);
  orvane_message m = msg(1, 1);
  orvane_mq_push(q, &m);  // scheduled already: the push must not link it
  EXPECT_EQ(nullptr, orvane_globalmq_pop());
  drop_all(q);
}

TEST_F(MQ, GrowsOnTheSixtyFourthPushKeepingOrder) {
  message_queue *q = idle_queue(1);
  for (int i = 0; i < 63; i++) {
    orvane_message m = msg(1, i);
    orvane_mq_push(q, &m);
  }
  EXPECT_EQ(64, q->cap);
  EXPECT_EQ(63, orvane_mq_length(q));
  orvane_message m = msg(1, 63);
  orvane_mq_push(q, &m);
  EXPECT_EQ(128, q->cap);
  EXPECT_EQ(0, q->head);
  EXPECT_EQ(64, q->tail);
  for (int i = 0; i < 64; i++) {
    ASSERT_EQ(0, orvane_mq_pop(q, &m));
    EXPECT_EQ(i, m.session);
  }
  EXPECT_EQ(1, orvane_mq_pop(q, &m));
  drop_all(q);
}

TEST_F(MQ, GrowsFromTheMiddleOfTheRingOldestFirst) {
  message_queue *q = idle_queue(1);
  orvane_message m;
  int next_in = 0, next_out = 0;
  for (; next_in < 40; next_in++) {
    m = msg(1, next_in);
    orvane_mq_push(q, &m);
  }
  for (; next_out < 30; next_out++) {
    ASSERT_EQ(0, orvane_mq_pop(q, &m));
    ASSERT_EQ(next_out, m.session);
  }
  // head is at 30; fill until the ring wraps and grows.
  while (q->cap == 64) {
    m = msg(1, next_in++);
    orvane_mq_push(q, &m);
  }
  EXPECT_EQ(0, q->head);
  EXPECT_EQ(next_in - next_out, orvane_mq_length(q));
  while (orvane_mq_pop(q, &m) == 0) EXPECT_EQ(next_out++, m.session);
  EXPECT_EQ(next_in, next_out);
  drop_all(q);
}

TEST_F(MQ, OverloadIsRecordedAboveTheThresholdAndReportedOnce) {
  struct Case {
    int left_after_pop;
    int overload;
    int threshold;
  };
  for (Case c : {Case{1025, 1025, 2048}, Case{1024, 0, 1024}, Case{2999, 2999, 4096}}) {
    SCOPED_TRACE(c.left_after_pop);
    message_queue *q = idle_queue(1);
    orvane_message m = msg(1, 0);
    for (int i = 0; i <= c.left_after_pop; i++) orvane_mq_push(q, &m);
    ASSERT_EQ(0, orvane_mq_pop(q, &m));
    EXPECT_EQ(c.threshold, q->overload_threshold);
    EXPECT_EQ(c.overload, orvane_mq_overload(q));
    EXPECT_EQ(0, orvane_mq_overload(q));
    orvane_globalmq_pop();
    drop_all(q);
  }
}

TEST_F(MQ, EmptyPopResetsThresholdAndIdlesTheQueue) {
  message_queue *q = idle_queue(1);
  orvane_message m = msg(1, 0);
  for (int i = 0; i < 1100; i++) orvane_mq_push(q, &m);
  EXPECT_EQ(q, orvane_globalmq_pop());  // the first push linked the idle queue
  while (orvane_mq_pop(q, &m) == 0) {
  }
  EXPECT_EQ(1024, q->overload_threshold);
  EXPECT_EQ(0, q->in_global);
  orvane_mq_push(q, &m);
  orvane_mq_push(q, &m);
  EXPECT_EQ(q, orvane_globalmq_pop());  // linked once, not twice
  EXPECT_EQ(nullptr, orvane_globalmq_pop());
  drop_all(q);
}

TEST_F(MQ, MarkingLinksOnlyAnIdleQueue) {
  message_queue *idle = idle_queue(1);
  orvane_mq_mark_release(idle);
  EXPECT_EQ(idle, orvane_globalmq_pop());

  message_queue *scheduled = orvane_mq_create(2);
  orvane_mq_mark_release(scheduled);
  EXPECT_EQ(nullptr, orvane_globalmq_pop());

  orvane_mq_release(idle, [](orvane_message *, void *) {}, nullptr);
  orvane_mq_release(scheduled, [](orvane_message *, void *) {}, nullptr);
}

TEST_F(MQ, ReleaseOfUnmarkedQueueRequeuesAtTailAndFreesNothing) {
  message_queue *other = idle_queue(1);
  message_queue *q = idle_queue(2);
  orvane_message m = msg(9, 1);
  orvane_mq_push(other, &m);
  orvane_mq_push(q, &m);
  ASSERT_EQ(other, orvane_globalmq_pop());
  ASSERT_EQ(q, orvane_globalmq_pop());
  orvane_globalmq_push(other);
  int drops = 0;
  orvane_mq_release(q, [](orvane_message *, void *ud) { ++*static_cast<int *>(ud); }, &drops);
  EXPECT_EQ(0, drops);
  EXPECT_EQ(other, orvane_globalmq_pop());
  EXPECT_EQ(q, orvane_globalmq_pop());
  EXPECT_EQ(1, orvane_mq_length(q));
  drop_all(q);
  drop_all(other);
}

TEST_F(MQ, ReleaseOfMarkedQueueDropsEveryMessageOldestFirst) {
  message_queue *q = idle_queue(1);
  for (int i = 1; i <= 3; i++) {
    orvane_message m = msg(100 + i, i);
    orvane_mq_push(q, &m);
  }
  ASSERT_EQ(q, orvane_globalmq_pop());
  orvane_mq_mark_release(q);
  std::vector<int> seen;
  orvane_mq_release(
      q, [](orvane_message *m, void *ud) { static_cast<std::vector<int> *>(ud)->push_back(m->session); },
      &seen);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
}

// Pushes once a push has had to wait for the queue's lock: lanes are open,
// the length counts what they hold, a pop takes the ring's older messages
// first and every sender's in order, an emptied queue idles and the next
// push into a lane schedules it again, and a release drops lane messages.
TEST_F(MQ, ContendedPushesOpenLanesThatKeepLengthOrderAndScheduling) {
  message_queue *q = idle_queue(1);
  orvane_message first = msg(1, 0);
  orvane_mq_push(q, &first);  // into the ring, which links the idle queue
  ASSERT_EQ(q, orvane_globalmq_pop());
  // A push made while the lock is held opens the lanes.
  int pushed_while_locked = 0;
  for (int attempt = 0; q->lanes.load() == nullptr && attempt < 100; attempt++) {
    spinlock_lock(&q->lock);
    std::thread pusher([&] {
      orvane_message m = msg(2, pushed_while_locked);
      orvane_mq_push(q, &m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    spinlock_unlock(&q->lock);
    pusher.join();
    pushed_while_locked++;
  }
  ASSERT_NE(nullptr, q->lanes.load());
  for (int i = 0; i < 40; i++) {
    orvane_message m = msg(3 + i % 2, i);
    orvane_mq_push(q, &m);
  }
  EXPECT_EQ(1 + pushed_while_locked + 40, orvane_mq_length(q));
  EXPECT_EQ(nullptr, orvane_globalmq_pop());  // scheduled: held here, not linked again

  std::vector<orvane_message> got;
  orvane_message batch[8];
  int left, n;
  while ((n = orvane_mq_pop_batch(q, batch, 8, &left)) > 0) got.insert(got.end(), batch, batch + n);
  ASSERT_EQ(size_t(1 + pushed_while_locked + 40), got.size());
  EXPECT_EQ(1u, got[0].source);  // the ring's message is the oldest
  // This thread's pushes, whatever source each names, come out in the order
  // it made them; so do the other thread's.
  int next_here = 0, next_there = 0;
  for (size_t i = 1; i < got.size(); i++) {
    int &next = got[i].source == 2 ? next_there : next_here;
    EXPECT_EQ(next, got[i].session) << "source " << got[i].source;
    next = got[i].session + 1;
  }
  EXPECT_EQ(0, q->in_global);  // the empty pop idled it
  orvane_message again = msg(4, 99);
  orvane_mq_push(q, &again);
  EXPECT_EQ(q, orvane_globalmq_pop());
  orvane_mq_mark_release(q);
  int drops = 0;
  orvane_mq_release(q, [](orvane_message *, void *ud) { ++*static_cast<int *>(ud); }, &drops);
  EXPECT_EQ(1, drops);
}

// Several producers push into their own and a shared queue while one
// consumer drains whatever the global run queue hands it, the way workers
// do. Every message must arrive exactly once, each producer's in order.
TEST_F(MQ, ConcurrentProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kPerProducer = 20000, kQueues = 3;
  std::vector<message_queue *> queues;
  for (int i = 0; i < kQueues; i++) queues.push_back(idle_queue(i + 1));
  std::atomic<int> done_producers{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        orvane_message m = msg(p, i);
        orvane_mq_push(queues[(p + i) % kQueues], &m);
      }
      done_producers.fetch_add(1);
    });
  }
  // next[p][q]: the session expected next from producer p on queue q.
  std::vector<std::vector<int>> next(kProducers, std::vector<int>(kQueues, -1));
  long received = 0;
  const long expected = long(kProducers) * kPerProducer;
  while (received < expected) {
    message_queue *q = orvane_globalmq_pop();
    if (q == nullptr) {
      std::this_thread::yield();
      continue;
    }
    int qi = int(orvane_mq_handle(q)) - 1;
    orvane_message m;
    int empty = 0;
    for (int batch = 0; batch < 16; batch++) {
      empty = orvane_mq_pop(q, &m);
      if (empty) break;
      ASSERT_LT(m.source, uint32_t(kProducers));
      ASSERT_GT(m.session, next[m.source][qi]);
      next[m.source][qi] = m.session;
      received++;
    }
    // A queue that still holds work goes back; an empty pop made it idle.
    if (!empty) orvane_globalmq_push(q);
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(expected, received);
  for (int p = 0; p < kProducers; p++)
    for (int qi = 0; qi < kQueues; qi++) {
      // The last message producer p sent to queue qi arrived.
      int last = kPerProducer - 1;
      while ((p + last) % kQueues != qi) last--;
      EXPECT_EQ(last, next[p][qi]);
    }
  for (auto *q : queues) EXPECT_EQ(0, orvane_mq_length(q));
  while (orvane_globalmq_pop() != nullptr) {
  }
  for (auto *q : queues) {
    orvane_mq_mark_release(q);
    orvane_globalmq_pop();
    orvane_mq_release(q, [](orvane_message *, void *) {}, nullptr);
  }
}

}  // namespace
