// Allocation hooks and memory accounting: the cookie and the charge of every
// block, the per-service table with its shared entries, the request sizes of
// each standard function, the out-of-memory stop, the dumps and the jemalloc
// control helpers. Every test runs in its own process; values are read into
// locals before any assertion, since a failing assertion allocates.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <lua.hpp>
#include <malloc.h>
#include <string>

#include "core_fixture.h"
#include "malloc_test_util.h"

using namespace malloc_test;

namespace {

// Handles of made-up services. Pairs that share their low 16 bits share
// one entry of the table.
constexpr uint32_t SVC_A = 0x01000a0a;
constexpr uint32_t SVC_B = 0x01000b0b;
constexpr uint32_t SVC_B2 = 0x01010b0b;  // same entry as SVC_B
constexpr uint32_t SVC_C = 0x01000c0c;

void *uncharged_alloc(void *, void *ptr, size_t osize, size_t nsize) {
  return orvane_lalloc(ptr, osize, nsize);
}

class Malloc : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_HOOKS();
    orvane_globalinit();
  }
};

TEST_F(Malloc, BlockIsChargedToItsAllocatorWhoeverFreesIt) {
  set_current(SVC_A);
  totals before = totals::now();
  void *p = malloc(100);
  escape(p);
  totals mid = totals::now();
  size_t u = je_malloc_usable_size(p);
  uint32_t c = cookie(p);
  int64_t a_mid = balance(SVC_A);
  size_t visible = malloc_usable_size(p);

  set_current(SVC_B);
  free(p);
  totals after = totals::now();
  int64_t a_after = balance(SVC_A), b_after = balance(SVC_B);

  EXPECT_EQ(SVC_A, c);
  EXPECT_GE(u, 104u);
  EXPECT_EQ(u - 4, visible);  // the cookie is not the caller's
  EXPECT_EQ(u, mid.used - before.used);
  EXPECT_EQ(1u, mid.blocks - before.blocks);
  EXPECT_EQ(static_cast<int64_t>(u), a_mid);
  EXPECT_EQ(before.used, after.used);
  EXPECT_EQ(before.blocks, after.blocks);
  EXPECT_EQ(0, a_after);
  EXPECT_EQ(0, b_after);
}

TEST_F(Malloc, ReallocMovesTheWholeBlockToItsCaller) {
  set_current(SVC_A);
  void *p = malloc(40);
  escape(p);
  set_current(SVC_C);
  p = realloc(p, 3000);
  escape(p);
  size_t u = je_malloc_usable_size(p);
  uint32_t c = cookie(p);
  int64_t a = balance(SVC_A), cc = balance(SVC_C);
  free(p);

  EXPECT_EQ(SVC_C, c);
  EXPECT_EQ(0, a);
  EXPECT_EQ(static_cast<int64_t>(u), cc);
}

TEST_F(Malloc, MinimalRequests) {
  set_current(SVC_A);
  totals t0 = totals::now();
  free(nullptr);
  totals t1 = totals::now();

  void *zero = malloc(0);
  escape(zero);
  size_t zero_u = je_malloc_usable_size(zero);
  int64_t charged = balance(SVC_A);

  void *fresh = realloc(nullptr, 24);  // a plain malloc
  escape(fresh);
  uint32_t fresh_cookie = cookie(fresh);
  size_t fresh_u = je_malloc_usable_size(fresh);

  void *shrunk = realloc(fresh, 0);  // stays a live block
  escape(shrunk);
  size_t shrunk_u = je_malloc_usable_size(shrunk);
  free(shrunk);
  free(zero);
  totals t2 = totals::now();
  int64_t left = balance(SVC_A);

  EXPECT_EQ(t0.used, t1.used);
  EXPECT_EQ(t0.blocks, t1.blocks);
  EXPECT_GE(zero_u, 4u);
  EXPECT_EQ(static_cast<int64_t>(zero_u), charged);
  EXPECT_EQ(SVC_A, fresh_cookie);
  EXPECT_GE(fresh_u, 28u);
  EXPECT_GE(shrunk_u, 4u);
  EXPECT_EQ(t0.used, t2.used);
  EXPECT_EQ(t0.blocks, t2.blocks);
  EXPECT_EQ(0, left);
}

// SVC_B holds the entry while its balance is positive; SVC_B2, sharing the
// low 16 bits, is then counted in the totals only. Once SVC_B is back to 0
// the next lookup hands the entry to SVC_B2.
TEST_F(Malloc, SharedEntryChangesHandsOnlyAtZero) {
  set_current(SVC_B);
  void *pb = malloc(200);
  escape(pb);
  size_t pb_u = je_malloc_usable_size(pb);
  int64_t b_held = balance(SVC_B);

  set_current(SVC_B2);
  totals t0 = totals::now();
  void *q = malloc(1000);
  escape(q);
  totals t1 = totals::now();
  size_t q_cur = malloc_current_memory();
  int64_t b_still = balance(SVC_B);
  uint32_t q_cookie = cookie(q);

  free(pb);  // SVC_B back to 0, whoever frees
  void *r = malloc(10);
  escape(r);
  size_t r_cur = malloc_current_memory();
  int64_t b_gone = balance(SVC_B);

  EXPECT_EQ(static_cast<int64_t>(pb_u), b_held);
  EXPECT_EQ(je_malloc_usable_size(q), t1.used - t0.used);
  EXPECT_EQ(1u, t1.blocks - t0.blocks);
  EXPECT_EQ(0u, q_cur);
  EXPECT_EQ(b_held, b_still);
  EXPECT_EQ(SVC_B2, q_cookie);
  EXPECT_EQ(je_malloc_usable_size(r), r_cur);
  EXPECT_EQ(0, b_gone);
  free(q);
  free(r);
}

// An owner that frees a block charged before it held the entry goes
// negative; the next lookup of the entry forgets the debt.
TEST_F(Malloc, NegativeBalanceIsResetAtNextLookup) {
  set_current(SVC_B);
  void *pb = malloc(200);
  escape(pb);
  set_current(SVC_B2);
  void *big = malloc(1000);  // not charged: SVC_B holds the entry
  escape(big);
  free(pb);
  void *small = malloc(10);  // SVC_B2 takes the entry
  escape(small);
  size_t small_u = je_malloc_usable_size(small), big_u = je_malloc_usable_size(big);
  free(big);
  int64_t negative = balance(SVC_B2);
  void *next = malloc(50);
  escape(next);
  int64_t reset = balance(SVC_B2);
  size_t next_u = je_malloc_usable_size(next);

  EXPECT_EQ(static_cast<int64_t>(small_u) - static_cast<int64_t>(big_u), negative);
  EXPECT_LT(negative, 0);
  EXPECT_EQ(static_cast<int64_t>(next_u), reset);
  free(small);
  free(next);
}

struct CallocCase {
  size_t nmemb, size;
  size_t request;  // bytes the allocator is asked for
};

TEST_F(Malloc, CallocAsksForWholeElementsOfCookieRoom) {
  const CallocCase cases[] = {
      {3, 2, 5 * 2},   {10, 16, 11 * 16}, {0, 8, 8},  {1, 1, 5},
      {7, 3, 9 * 3},   {4, 5, 5 * 5},     {0, 0, 4},  {5, 0, 4},
      {100, 4, 101 * 4}, {SIZE_MAX, 0, 4},
  };
  set_current(SVC_A);
  for (const CallocCase &c : cases) {
    // Leave dirt in the block of this size class that calloc will get.
    size_t request_u = je_nallocx(c.request, 0);
    void *dirty = malloc(request_u - 4);
    memset(dirty, 0xAA, request_u - 4);
    free(dirty);

    auto *p = static_cast<unsigned char *>(calloc(c.nmemb, c.size));
    size_t u = je_malloc_usable_size(p);
    size_t nonzero = 0;
    for (size_t i = 0; i < c.nmemb * c.size; i++) nonzero += p[i] != 0;
    uint32_t ck = cookie(p);
    free(p);
    EXPECT_EQ(request_u, u) << c.nmemb << " x " << c.size;
    EXPECT_GE(u, c.nmemb * c.size + 4) << c.nmemb << " x " << c.size;
    EXPECT_EQ(0u, nonzero) << c.nmemb << " x " << c.size;
    EXPECT_EQ(SVC_A, ck);
  }
}

struct AlignedCase {
  const char *name;
  std::function<void *(size_t alignment, size_t size)> alloc;
  size_t alignment, size;
  size_t request;
};

void *via_posix_memalign(size_t alignment, size_t size) {
  void *p = nullptr;
  int rc = posix_memalign(&p, alignment, size);
  return rc == 0 ? p : nullptr;
}

TEST_F(Malloc, AlignedRequestsLeaveTheCookieBeyondTheCallersBytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const AlignedCase cases[] = {
      {"aligned_alloc", aligned_alloc, 64, 100, 164},
      {"aligned_alloc", aligned_alloc, 8, 100, 108},
      {"aligned_alloc", aligned_alloc, 1, 10, 14},
      {"aligned_alloc", aligned_alloc, 4096, 4096, 8192},
      {"memalign", memalign, 64, 100, 104},
      {"memalign", memalign, 256, 0, 4},
      {"posix_memalign", via_posix_memalign, 32, 60, 64},
      {"posix_memalign", via_posix_memalign, 8192, 10, 14},
      {"valloc", [](size_t, size_t n) { return valloc(n); }, page, 100, 104},
      {"pvalloc", [](size_t, size_t n) { return pvalloc(n); }, page, 100, page + 4},
  };
  for (const AlignedCase &c : cases) {
    set_current(SVC_C);
    void *p = c.alloc(c.alignment, c.size);
    uintptr_t misalign = reinterpret_cast<uintptr_t>(p) % c.alignment;
    size_t u = je_malloc_usable_size(p);
    uint32_t ck = cookie(p);
    int64_t charged = balance(SVC_C);
    free(p);
    int64_t left = balance(SVC_C);
    set_current(SVC_A);  // what the assertions allocate stays off SVC_C
    SCOPED_TRACE(std::string(c.name) + "(" + std::to_string(c.alignment) + ", " +
                 std::to_string(c.size) + ")");
    EXPECT_EQ(0u, misalign);
    EXPECT_EQ(je_nallocx(c.request, MALLOCX_ALIGN(c.alignment)), u);
    EXPECT_GE(u, c.request);
    EXPECT_EQ(SVC_C, ck);
    EXPECT_EQ(static_cast<int64_t>(u), charged);
    EXPECT_EQ(0, left);
  }
}

TEST_F(Malloc, ReallocarrayResizesAndKeepsTheBytes) {
  set_current(SVC_A);
  auto *p = static_cast<uint64_t *>(reallocarray(nullptr, 4, sizeof(uint64_t)));
  for (uint64_t i = 0; i < 4; i++) p[i] = i * 7;
  p = static_cast<uint64_t *>(reallocarray(p, 1000, sizeof(uint64_t)));
  size_t visible = malloc_usable_size(p);
  uint32_t ck = cookie(p);
  bool kept = p[0] == 0 && p[1] == 7 && p[2] == 14 && p[3] == 21;
  free(p);
  EXPECT_TRUE(kept);
  EXPECT_GE(visible, 8000u);
  EXPECT_EQ(SVC_A, ck);
  EXPECT_EQ(0u, malloc_usable_size(nullptr));
}

// A request that cannot be served, including one whose size arithmetic
// would wrap around, stops the process instead of handing out a block.
struct OomCase {
  const char *name;
  std::function<void()> call;
  size_t reported;
};

TEST_F(Malloc, UnservableRequestsStopTheProcess) {
  static volatile size_t huge = SIZE_MAX;  // volatile: no compile-time size warnings
  const size_t h = huge;
  const OomCase cases[] = {
      {"malloc", [h] { escape(malloc(h)); }, h},
      {"malloc wraps", [h] { escape(malloc(h - 3)); }, h - 3},
      {"malloc exhausted", [] { escape(malloc(size_t{1} << 60)); }, size_t{1} << 60},
      {"calloc count wraps", [h] { escape(calloc(h, 1)); }, 1},
      {"calloc product", [h] { escape(calloc(h / 2, 2)); }, 2},
      {"calloc element", [h] { escape(calloc(1, h)); }, h},
      {"realloc", [h] { escape(realloc(malloc(8), h - 1)); }, h - 1},
      {"memalign", [h] { escape(memalign(16, h - 2)); }, h - 2},
      {"aligned_alloc", [h] { escape(aligned_alloc(64, h - 10)); }, h - 10},
      {"posix_memalign", [h] { escape(via_posix_memalign(64, h)); }, h},
      {"reallocarray", [h] { escape(reallocarray(nullptr, h / 2, 4)); }, 4},
      {"valloc", [h] { escape(valloc(h - 1)); }, h - 1},
      {"pvalloc", [h] { escape(pvalloc(h - 1)); }, h - 1},
      {"pvalloc rounded", [h] { escape(pvalloc(h - 5000)); }, h - 5000},
  };
  for (const OomCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "xmalloc: Out of memory trying to allocate " + std::to_string(c.reported) + " bytes";
    EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), text);
  }
}

// Collects dump lines without allocating, so the dump does not change the
// table while it walks it.
struct dump_lines {
  char text[64][96];
  int n = 0;
  static void add(void *ud, const char *line) {
    auto *d = static_cast<dump_lines *>(ud);
    if (d->n < 64) snprintf(d->text[d->n++], sizeof d->text[0], "%s", line);
  }
  bool has(const std::string &line) const {
    for (int i = 0; i < n; i++)
      if (line == text[i]) return true;
    return false;
  }
  bool has_prefix(const std::string &prefix) const {
    for (int i = 0; i < n; i++)
      if (std::string(text[i]).starts_with(prefix)) return true;
    return false;
  }
};

TEST_F(Malloc, DumpsShowEveryNonZeroBalance) {
  ASSERT_EQ(1536u, je_nallocx(1536, 0)) << "1536 must be a size class of jemalloc";
  // SVC_A: 1,536 bytes. SVC_B2: a negative balance. SVC_C: charged and
  // released, so its entry holds 0 and is left out.
  set_current(SVC_A);
  void *a = malloc(1536 - 4);
  escape(a);
  set_current(SVC_B);
  void *pb = malloc(200);
  escape(pb);
  set_current(SVC_B2);
  void *big = malloc(116);  // 128 bytes, not charged
  escape(big);
  free(pb);
  void *small = malloc(12);  // 16 bytes, SVC_B2 takes the entry
  escape(small);
  free(big);  // SVC_B2: 16 - 128 = -112
  set_current(SVC_C);
  free(malloc(64));
  // The Lua state's own memory goes through orvane_lalloc and is charged
  // to nobody, so it cannot disturb the table either.
  lua_State *L = lua_newstate(uncharged_alloc, nullptr);
  ASSERT_NE(nullptr, L);
  lua_checkstack(L, 8);

  static dump_lines d;
  dump_c_mem_to(dump_lines::add, &d);
  dump_mem_lua(L);

  EXPECT_STREQ("dump all service mem:", d.text[0]);
  EXPECT_TRUE(d.has(":01000a0a -> 1kb 512b"));
  EXPECT_TRUE(d.has(":01010b0b -> -1kb -112b"));
  EXPECT_FALSE(d.has_prefix(":01000c0c"));

  // The Lua table holds the same entries as the dump lines, and the total
  // is their sum.
  int64_t sum = 0;
  int entries = 0;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    sum += lua_tointeger(L, -1);
    entries++;
    lua_pop(L, 1);
  }
  lua_rawgeti(L, -1, SVC_A);
  lua_rawgeti(L, -2, SVC_B2);
  lua_rawgeti(L, -3, SVC_C);
  EXPECT_EQ(1536, lua_tointeger(L, -3));
  EXPECT_EQ(-112, lua_tointeger(L, -2));
  EXPECT_TRUE(lua_isnil(L, -1));
  EXPECT_EQ(entries + 2, d.n);
  char total[64];
  snprintf(total, sizeof total, "+total: %lldkb", static_cast<long long>(sum >> 10));
  EXPECT_STREQ(total, d.text[d.n - 1]);
  lua_close(L);
  free(a);
  set_current(SVC_B2);
  free(small);
}

TEST_F(Malloc, DebugMemoryPrintsTheCurrentBalance) {
  set_current(SVC_A);
  void *a = malloc(1536 - 4);
  escape(a);
  set_current(SVC_C);
  ::testing::internal::CaptureStderr();
  set_current(SVC_A);
  orvane_debug_memory("hello");
  set_current(SVC_C);
  std::string out = ::testing::internal::GetCapturedStderr();
  set_current(SVC_B);
  ::testing::internal::CaptureStderr();
  set_current(SVC_B2);  // no entry: nothing charged to it
  orvane_debug_memory("none");
  set_current(SVC_B);
  std::string none = ::testing::internal::GetCapturedStderr();
  free(a);
  EXPECT_EQ("[:01000a0a] hello 0x600\n", out);
  EXPECT_EQ("[:01010b0b] none (nil)\n", none);
}

// Without the hooks these helpers still work: an interpreter on
// orvane_lalloc, and jemalloc's control interface.
TEST(MallocHelpers, LallocServesAnInterpreterUncharged) {
  totals before = totals::now();
  lua_State *L = lua_newstate(uncharged_alloc, nullptr);
  ASSERT_NE(nullptr, L);
  luaL_openlibs(L);
  ASSERT_EQ(LUA_OK, luaL_dostring(L, "local t = {} for i = 1, 10000 do t[i] = tostring(i) end "
                                     "return #table.concat(t)"));
  lua_Integer len = lua_tointeger(L, -1);
  lua_close(L);
  totals after = totals::now();
  EXPECT_EQ(38894, len);
  EXPECT_EQ(before.blocks, after.blocks);
  EXPECT_EQ(nullptr, orvane_lalloc(nullptr, 0, 0));
}

TEST(MallocHelpers, StrdupCopiesIntoANodeBlock) {
  char *s = orvane_strdup("service text");
  std::string copy = s;
  free(s);
  EXPECT_EQ("service text", copy);
}

TEST(MallocHelpers, ControlInterface) {
  size_t page = mallctl_int64("arenas.page", nullptr);
  int narenas = mallctl_opt("arenas.narenas", nullptr);
  size_t missing = mallctl_int64("no.such.control", nullptr);

  bool off = false, on = true;
  bool was = mallctl_bool("thread.tcache.enabled", &off);
  bool now_off = mallctl_bool("thread.tcache.enabled", nullptr);
  mallctl_bool("thread.tcache.enabled", &on);


  EXPECT_EQ(static_cast<size_t>(sysconf(_SC_PAGESIZE)), page);
  EXPECT_GT(narenas, 0);
  EXPECT_EQ(0u, missing);
  EXPECT_TRUE(was);
  EXPECT_FALSE(now_off);
  EXPECT_EQ(0, mallctl_cmd("thread.tcache.flush"));
  EXPECT_EQ(ENOENT, mallctl_cmd("no.such.control"));
}

TEST(MallocHelpers, StatisticsReportGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  memory_info_dump("gbla");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("jemalloc statistics")) << out.substr(0, 200);
}

// With a node: allocations of a service callback are charged to the service
// being delivered, and the reports of the dump and of mallctl_opt reach the
// logger.
struct MallocNode : LoggedNode {};

TEST_F(MallocNode, CallbackAllocationsAreChargedToTheDeliveredService) {
  REQUIRE_HOOKS();
  const uint32_t h = orvane_context_handle(ctx);
  char text[100];
  memset(text, 'x', sizeof text);
  set_current(SVC_A);  // the sender: the node's copy of the payload is its block
  orvane_send(ctx, 0, h, 9, 0, text, sizeof text);
  int64_t sender = balance(SVC_A);
  drain();  // the callback copies the payload into a std::string
  set_current(SVC_C);
  ASSERT_EQ(1u, in.got.size());
  const std::string &copy = in.got[0].data;
  EXPECT_EQ(h, in.got[0].current);
  EXPECT_EQ(h, cookie(const_cast<char *>(copy.data())));
  EXPECT_GE(balance(h), static_cast<int64_t>(je_malloc_usable_size(const_cast<char *>(copy.data()))));
  EXPECT_GE(sender, static_cast<int64_t>(sizeof text + 1));
  EXPECT_EQ(0, balance(SVC_A));  // the node freed the payload after the callback
}

TEST_F(MallocNode, DumpGoesToTheLogger) {
  REQUIRE_HOOKS();
  set_current(SVC_A);
  void *a = malloc(1536 - 4);
  escape(a);
  set_current(SVC_C);
  dump_c_mem();
  std::vector<std::string> texts = reports(&log);
  ASSERT_GE(texts.size(), 3u);
  bool found = false;
  for (const std::string &t : texts) found = found || t == ":01000a0a -> 1kb 512b";
  EXPECT_EQ("dump all service mem:", texts.front());
  EXPECT_TRUE(found);
  EXPECT_EQ(0u, texts.back().rfind("+total: ", 0)) << texts.back();
  free(a);
}

TEST_F(MallocNode, ControlWritesAreReported) {
  int zero = 0, one = 1;
  int old_arena = mallctl_opt("thread.arena", &zero);
  int arena = mallctl_opt("thread.arena", nullptr);
  int wrong = mallctl_opt("arena.0.dirty_decay_ms", &one);  // an 8-byte control
  std::vector<std::string> texts = reports(&log);
  EXPECT_GE(old_arena, 0);
  EXPECT_EQ(0, arena);
  EXPECT_EQ(0, wrong);
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ("set new value(0) for (thread.arena) succeed\n", texts[0]);
  EXPECT_EQ("set new value(1) for (arena.0.dirty_decay_ms) failed: error -> " + std::to_string(EINVAL) + "\n",
            texts[1]);
}

}  // namespace
