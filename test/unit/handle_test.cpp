// Handle registry: issuing handles, slot growth, wrap, retirement, the
// sorted name table, and concurrent use from several threads.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "core_fixture.h"

namespace {

constexpr uint32_t H3 = 3u << 24;  // harbor bits of harbor 3

// A stand-in context for tests that only exercise the registry: it is
// never deleted because its count never reaches 0.
struct FakeContext {
  orvane_context ctx{};
  FakeContext() { ctx.ref.store(1 << 30); }
};

TEST(HandleRegistry, IssuesIncreasingIdsWithHarborBitsAndGrows) {
  start_core(3);
  FakeContext c[6];
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(H3 | uint32_t(i + 1), orvane_handle_register(&c[i].ctx));  // the 5th grows 4 → 8
    EXPECT_EQ(H3 | uint32_t(i + 1), orvane_context_handle(&c[i].ctx));
  }
  for (int i = 0; i < 5; i++) {
    orvane_context *got = orvane_handle_grab(H3 | uint32_t(i + 1));
    EXPECT_EQ(&c[i].ctx, got);
    if (got) orvane_context_release(got);
  }
  EXPECT_EQ(1, orvane_handle_retire(H3 | 2));
  EXPECT_EQ(0, orvane_handle_retire(H3 | 2));
  EXPECT_EQ(nullptr, orvane_handle_grab(H3 | 2));
  EXPECT_EQ(H3 | 6u, orvane_handle_register(&c[5].ctx));  // 2 is not reused yet
}

TEST(HandleRegistry, GrabChecksTheWholeHandle) {
  start_core(3);
  FakeContext c;
  uint32_t h = orvane_handle_register(&c.ctx);
  struct {
    uint32_t handle;
    bool found;
  } cases[] = {{h, true},
               {(2u << 24) | 1, false},  // same local id, other harbor
               {1, false},               // same local id, harbor bits 0
               {H3 | 5, false},          // same slot (5 & 3 == 1), other id
               {0, false}};
  for (auto &k : cases) {
    orvane_context *got = orvane_handle_grab(k.handle);
    EXPECT_EQ(k.found, got != nullptr) << std::hex << k.handle;
    if (got) orvane_context_release(got);
  }
  EXPECT_EQ(0, orvane_handle_retire((2u << 24) | 1));
  EXPECT_EQ(&c.ctx, orvane_handle_grab(h));
}

TEST(HandleRegistry, IdsWrapToOneAndSkipLiveOnes) {
  start_core(0);
  FakeContext held, passing;
  ASSERT_EQ(1u, orvane_handle_register(&held.ctx));
  // Ids whose slot is taken (those of the held service's slot) are skipped.
  uint32_t last = 1;
  while (last != HANDLE_MASK) {
    uint32_t h = orvane_handle_register(&passing.ctx);
    ASSERT_GT(h, last);
    ASSERT_NE(1u, h & 3);
    ASSERT_EQ(1, orvane_handle_retire(h));
    last = h;
  }
  EXPECT_EQ(2u, orvane_handle_register(&passing.ctx));  // 0 never, 1 is taken
}

// Which of two services a generated name is bound to.
bool i_am(const std::string &name) { return (name.back() - '0') % 2 == 0; }

TEST(HandleRegistry, NamesStaySortedAndUnique) {
  start_core(0);
  FakeContext a, b;
  uint32_t ha = orvane_handle_register(&a.ctx);
  uint32_t hb = orvane_handle_register(&b.ctx);
  const char *stored = orvane_handle_namehandle(ha, "a");
  ASSERT_NE(nullptr, stored);
  EXPECT_STREQ("a", stored);
  EXPECT_NE(nullptr, orvane_handle_namehandle(hb, "c"));
  EXPECT_NE(nullptr, orvane_handle_namehandle(hb, "b"));
  EXPECT_EQ(nullptr, orvane_handle_namehandle(ha, "b"));  // bound already, to anyone
  EXPECT_EQ(nullptr, orvane_handle_namehandle(hb, "b"));
  EXPECT_NE(nullptr, orvane_handle_namehandle(ha, "second"));  // a handle may have several

  // Binary search finds every name only while the table is sorted; bind
  // many more in shuffled order to exercise insertion and doubling.
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) names.push_back("n" + std::to_string(i * 7919 % 1000));
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  for (auto &n : names) ASSERT_NE(nullptr, orvane_handle_namehandle(i_am(n) ? ha : hb, n.c_str()));
  for (auto &n : names) EXPECT_EQ(i_am(n) ? ha : hb, orvane_handle_findname(n.c_str())) << n;
  EXPECT_EQ(ha, orvane_handle_findname("a"));
  EXPECT_EQ(hb, orvane_handle_findname("b"));
  EXPECT_EQ(hb, orvane_handle_findname("c"));
  EXPECT_EQ(0u, orvane_handle_findname("nobody"));

  // Retiring a removes all its names and keeps the others findable.
  EXPECT_EQ(1, orvane_handle_retire(ha));
  EXPECT_EQ(0u, orvane_handle_findname("a"));
  EXPECT_EQ(0u, orvane_handle_findname("second"));
  for (auto &n : names) EXPECT_EQ(i_am(n) ? 0u : hb, orvane_handle_findname(n.c_str())) << n;
  EXPECT_EQ(hb, orvane_handle_findname("b"));
  EXPECT_EQ(hb, orvane_handle_findname("c"));
}

TEST(HandleRegistry, RetireAllRetiresEveryService) {
  start_core(1);
  tsvc_hooks *hooks = tsvc();
  ASSERT_NE(nullptr, hooks);
  std::vector<uint32_t> handles;
  for (int i = 0; i < 20; i++) handles.push_back(orvane_context_handle(orvane_context_new("tsvc", "")));
  orvane_handle_namehandle(handles[3], "three");
  EXPECT_EQ(20, orvane_context_total());
  orvane_handle_retireall(nullptr, nullptr);
  EXPECT_EQ(0, orvane_context_total());
  EXPECT_EQ(20, hooks->released);
  for (uint32_t h : handles) EXPECT_EQ(nullptr, orvane_handle_grab(h));
  EXPECT_EQ(0u, orvane_handle_findname("three"));
  drain();  // frees the queues of the deleted services
}

// Threads create, name, look up and retire services at random over a shared
// table of handles. Every instance must be released exactly once.
TEST(HandleRegistry, ConcurrentRegisterGrabRetire) {
  start_core(1);
  tsvc_hooks *hooks = tsvc();
  ASSERT_NE(nullptr, hooks);
  constexpr int kSlots = 64;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<uint32_t> table[kSlots] = {};
  std::atomic<int> grabbed{0};
  auto worker = [&](int seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRounds; i++) {
      std::atomic<uint32_t> &slot = table[rng() % kSlots];
      switch (rng() % 4) {
        case 0: {  // replace the service in this slot by a new one
          orvane_context *ctx = orvane_context_new("tsvc", nullptr);
          ASSERT_NE(nullptr, ctx);
          uint32_t h = orvane_context_handle(ctx);
          std::string name = "s" + std::to_string(h);
          EXPECT_NE(nullptr, orvane_handle_namehandle(h, name.c_str()));
          uint32_t old = slot.exchange(h);
          if (old) orvane_handle_retire(old);
          break;
        }
        case 1:
        case 2: {
          uint32_t h = slot.load();
          orvane_context *ctx = h ? orvane_handle_grab(h) : nullptr;
          if (ctx) {
            EXPECT_EQ(h, orvane_context_handle(ctx));
            grabbed++;
            orvane_context_release(ctx);
          }
          if (h) orvane_handle_findname(("s" + std::to_string(h)).c_str());
          break;
        }
        default: {
          uint32_t h = slot.exchange(0);
          if (h) {
            EXPECT_EQ(1, orvane_handle_retire(h));
          }
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t + 1);
  for (auto &t : threads) t.join();

  orvane_handle_retireall(nullptr, nullptr);
  EXPECT_EQ(0, orvane_context_total());
  EXPECT_EQ(hooks->created, hooks->released);
  EXPECT_GT(hooks->created, 0);
  EXPECT_GT(grabbed.load(), 0);
  drain();
}

}  // namespace
