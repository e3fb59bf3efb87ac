#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "orvane_clock.h"
#include "orvane_timer.h"

namespace {

struct fired {
  int32_t session;
  uint32_t tick;  // the wheel's counter when it fired
  bool operator==(const fired &) const = default;
};

// The wheel under test and what it delivered; the delivery runs on the
// thread that drives the wheel, which is the only writer of `time`.
timer_wheel *W = nullptr;
std::vector<fired> delivered;

void record(const timer_event *event) { delivered.push_back({event->session, W->time}); }

class Wheel : public ::testing::Test {
 protected:
  void SetUp() override {
    W = new timer_wheel{};
    timer_wheel_init(W);
    delivered.clear();
  }
  void TearDown() override {
    free_pending();
    delete W;
    W = nullptr;
  }
  // Frees whatever a test left scheduled, without ticking the wheel there.
  static void free_pending() {
    auto clear = [](timer_list &s) {
      timer_node *n = s.head.next;
      while (n) {
        timer_node *next = n->next;
        free(n);
        n = next;
      }
      s.head.next = nullptr;
      s.tail = &s.head;
    };
    for (timer_list &s : W->near) clear(s);
    for (auto &level : W->t)
      for (timer_list &s : level) clear(s);
  }
  static void add(int32_t session, int ticks) {
    timer_event ev{42, session};
    timer_add(W, &ev, ticks);
  }
  static void tick_to(uint32_t time) {
    while (W->time != time) timer_update(W, record);
  }
  // Where session sits: level -1 for the near slots.
  static std::pair<int, int> slot_of(int32_t session) {
    auto holds = [&](timer_list &s) {
      for (timer_node *n = s.head.next; n; n = n->next)
        if (timer_node_event(n)->session == session) return true;
      return false;
    };
    for (int i = 0; i < TIME_NEAR; i++)
      if (holds(W->near[i])) return {-1, i};
    for (int l = 0; l < TIME_LEVELS; l++)
      for (int i = 0; i < TIME_LEVEL; i++)
        if (holds(W->t[l][i])) return {l, i};
    return {-2, -2};
  }
};

TEST_F(Wheel, PlacesEachTimeoutByTheBitsItSharesWithThePresentTick) {
  struct {
    uint32_t now;
    int ticks;
    int level, slot;
  } cases[] = {
      {0, 1, -1, 1},
      {0, 255, -1, 255},
      {0, 256, 0, 1},
      {0, 300, 0, 1},
      {200, 100, 0, 1},         // 300 shares no 256-span with 200
      {0, 16383, 0, 63},
      {0, 16384, 1, 1},
      {0, 1 << 20, 2, 1},
      {0, (1 << 26) * 5 + 7, 3, 5},
      {0xFFFFFF00u, 0x200, 3, 0},  // wraps past 2^32
      {0x12345678u, 0x10, -1, 0x88},
  };
  int32_t session = 0;
  for (auto &c : cases) {
    W->time = c.now;
    add(++session, c.ticks);
    EXPECT_EQ(std::make_pair(c.level, c.slot), slot_of(session))
        << "now " << c.now << " + " << c.ticks;
  }
}

TEST_F(Wheel, CascadesFromLevelZeroIntoNearAndFiresOnItsTick) {
  add(7, 300);
  EXPECT_EQ(std::make_pair(0, 1), slot_of(7));
  tick_to(255);
  EXPECT_EQ(std::make_pair(0, 1), slot_of(7));
  tick_to(256);
  EXPECT_EQ(std::make_pair(-1, 44), slot_of(7));
  tick_to(299);
  EXPECT_TRUE(delivered.empty());
  tick_to(300);
  EXPECT_EQ((std::vector<fired>{{7, 300}}), delivered);
}

TEST_F(Wheel, CascadesThroughEveryLevelDownToNear) {
  uint32_t expire = (3u << 26) | (5u << 20) | (7u << 14) | (9u << 8) | 11u;
  W->time = 3u << 26;
  add(1, static_cast<int>(expire - W->time));
  EXPECT_EQ(std::make_pair(2, 5), slot_of(1));
  // Jump close to each boundary; the ticks that matter still run one by one.
  W->time = (3u << 26) | (5u << 20);
  W->time -= 1;
  timer_update(W, record);
  EXPECT_EQ(std::make_pair(1, 7), slot_of(1));
  W->time = ((3u << 26) | (5u << 20) | (7u << 14)) - 1;
  timer_update(W, record);
  EXPECT_EQ(std::make_pair(0, 9), slot_of(1));
  W->time = ((3u << 26) | (5u << 20) | (7u << 14) | (9u << 8)) - 1;
  timer_update(W, record);
  EXPECT_EQ(std::make_pair(-1, 11), slot_of(1));
  tick_to(expire);
  EXPECT_EQ((std::vector<fired>{{1, expire}}), delivered);
}

TEST_F(Wheel, TimeoutPastTheWrapIsCascadedFromTheTopLevelAtZero) {
  W->time = 0xFFFFFFF0u;
  add(1, 0x20);    // fires at 0x10 after the wrap
  add(2, 0x1010);  // fires at 0x1000: cascades via level 0 after the wrap
  EXPECT_EQ(std::make_pair(3, 0), slot_of(1));
  EXPECT_EQ(std::make_pair(3, 0), slot_of(2));
  tick_to(0);
  EXPECT_EQ(std::make_pair(-1, 0x10), slot_of(1));
  EXPECT_EQ(std::make_pair(0, 0x10), slot_of(2));
  tick_to(0x1000);
  EXPECT_EQ((std::vector<fired>{{1, 0x10}, {2, 0x1000}}), delivered);
}

TEST_F(Wheel, SameExpiryFiresInSchedulingOrderAcrossCascades) {
  add(1, 300);
  tick_to(10);
  add(2, 290);
  tick_to(260);
  add(3, 40);
  add(4, 40);
  tick_to(300);
  EXPECT_EQ((std::vector<fired>{{1, 300}, {2, 300}, {3, 300}, {4, 300}}), delivered);
}

TEST_F(Wheel, OneTickTimeoutFiresOnTheNextTick) {
  tick_to(1000);
  add(1, 1);
  timer_update(W, record);
  EXPECT_EQ((std::vector<fired>{{1, 1001}}), delivered);
}

TEST_F(Wheel, AnExpiryMayScheduleAgainWhileItIsDelivered) {
  static int rounds;
  rounds = 0;
  add(1, 1);
  auto again = [](const timer_event *event) {
    record(event);
    if (++rounds < 3) timer_add(W, event, 2);  // the wheel's lock must be free here
  };
  for (int i = 0; i < 10; i++) timer_update(W, again);
  EXPECT_EQ((std::vector<fired>{{1, 1}, {1, 3}, {1, 5}}), delivered);
}

TEST_F(Wheel, CatchesUpEveryTickAfterAStall) {
  W->current_point = 5000;
  int32_t session = 0;
  for (int t : {999, 5, 1000, 500, 1001, 256}) add(++session, t);
  timer_advance(W, 5000 + 1000, record);  // stopped for 10 seconds
  EXPECT_EQ(1000u, W->time);
  EXPECT_EQ(1000u, W->current.load());
  EXPECT_EQ((std::vector<fired>{{2, 5}, {6, 256}, {4, 500}, {1, 999}, {3, 1000}}), delivered);
  timer_advance(W, 6001, record);
  EXPECT_EQ((fired{5, 1001}), delivered.back());
  EXPECT_EQ(1001u, W->current.load());
}

TEST_F(Wheel, ClockGoingBackResetsTheReferenceWithoutTicking) {
  start_core(1);
  Inbox inbox;
  logger(&inbox);
  W->current_point = 700;
  add(1, 1);
  timer_advance(W, 700, record);  // same reading: nothing
  timer_advance(W, 650, record);  // backwards: reported, reference reset
  EXPECT_EQ(650u, W->current_point);
  EXPECT_EQ(0u, W->time);
  EXPECT_EQ(0u, W->current.load());
  EXPECT_TRUE(delivered.empty());
  drain();
  ASSERT_EQ(1u, inbox.got.size());
  EXPECT_EQ("time diff error: change from 650 to 700", inbox.got[0].data);
  timer_advance(W, 651, record);
  EXPECT_EQ((std::vector<fired>{{1, 1}}), delivered);
}

// Workers schedule while the timer thread ticks; every timeout fires once.
TEST_F(Wheel, SchedulingFromOtherThreadsWhileTicking) {
  constexpr int kThreads = 4, kEach = 2000;
  static std::atomic<int> count;
  count = 0;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; j++) {
        timer_event ev{static_cast<uint32_t>(i), j};
        timer_add(W, &ev, 1 + (j % 700));
      }
      done.fetch_add(1);
    });
  auto counted = [](const timer_event *) { count.fetch_add(1, std::memory_order_relaxed); };
  while (done.load() < kThreads) timer_update(W, counted);
  for (auto &t : threads) t.join();
  for (int i = 0; i < 701; i++) timer_update(W, counted);
  EXPECT_EQ(kThreads * kEach, count.load());
}

// The expiry as a service sees it: from the node, no payload, its session.
void expect_expiry(const Received &r, int session) {
  EXPECT_EQ(MTYPE_RESPONSE, r.type);
  EXPECT_EQ(session, r.session);
  EXPECT_EQ(0u, r.source);
  EXPECT_EQ(nullptr, r.ptr);
  EXPECT_EQ(0u, r.sz);
}

TEST(Timeout, NonPositiveTimeDeliversAtOnceOrFailsForNoService) {
  start_core(1);
  Inbox inbox;
  uint32_t h = orvane_context_handle(recorder(&inbox));
  EXPECT_EQ(11, orvane_timeout(h, 0, 11));
  EXPECT_EQ(12, orvane_timeout(h, -5, 12));
  drain();
  ASSERT_EQ(2u, inbox.got.size());
  expect_expiry(inbox.got[0], 11);
  expect_expiry(inbox.got[1], 12);
  EXPECT_EQ(-1, orvane_timeout(h + 1, 0, 13));
  EXPECT_EQ(-1, orvane_timeout(0, -1, 14));
}

TEST(Timeout, OneTickFiresOnTheNextTickTheTimerThreadCounts) {
  start_core(1);
  Inbox inbox;
  uint32_t h = orvane_context_handle(recorder(&inbox));
  EXPECT_EQ(21, orvane_timeout(h, 1, 21));
  EXPECT_EQ(22, orvane_timeout(h + 1, 1, 22));  // no such service: dropped when it fires
  drain();
  EXPECT_TRUE(inbox.got.empty());
  uint64_t start = orvane_now();
  // Act as the timer thread until one centisecond has passed.
  time_t give_up = time(nullptr) + 10;
  while (inbox.got.empty() && time(nullptr) < give_up) {
    orvane_updatetime();
    drain();
  }
  ASSERT_EQ(1u, inbox.got.size());
  expect_expiry(inbox.got[0], 21);
  EXPECT_GT(orvane_now(), start);
}

TEST(Clocks, StartTimeAndNodeTimeComeFromTheWallClockAtInit) {
  // The precise wall clock, as the timer reads it: time() may use a coarse
  // clock that lags it by a tick across a second boundary.
  auto wall_seconds = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  time_t before = wall_seconds();
  orvane_timer_init();
  time_t after = wall_seconds();
  EXPECT_GE(orvane_starttime(), static_cast<uint32_t>(before));
  EXPECT_LE(orvane_starttime(), static_cast<uint32_t>(after));
  EXPECT_LE(orvane_now(), 99u);
}

// The profile clock's ticks, turned into microseconds, agree with the
// monotonic clock over the same span (to 1 % and the reads around it).
TEST(Clocks, ProfileClockTicksConvertToElapsedTime) {
  uint64_t mono_before = orvane_clock_monotonic_ns();
  uint64_t ticks_before = orvane_clock_ticks();
  usleep(20000);
  uint64_t ticks_after = orvane_clock_ticks();
  uint64_t mono_after = orvane_clock_monotonic_ns();
  double us = static_cast<double>(orvane_clock_us(ticks_after - ticks_before));
  double reference = static_cast<double>(mono_after - mono_before) / 1000;
  EXPECT_GE(us, 20000.0);
  EXPECT_NEAR(reference, us, reference / 100 + 50);
}

TEST(Clocks, ThreadTimeCountsThisThreadsCpuTime) {
  uint64_t start = orvane_thread_time();
  volatile uint64_t sink = 0;
  while (orvane_thread_time() == start) sink = sink + 1;  // burns CPU until the clock moves
  EXPECT_GT(orvane_thread_time(), start);
}

}  // namespace
