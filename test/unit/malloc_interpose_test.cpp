// The allocation hooks stand in for the C library's allocator in the whole
// process: blocks that the C library, the C++ runtime, the dynamic linker
// and libraries loaded at run time allocate are the hooks' blocks (they
// carry the current service's cookie), and they come back through the hooks
// from whichever thread frees them. Any block crossing to glibc's own
// allocator would crash these tests or leave a balance behind.
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <barrier>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "malloc_test_util.h"

using namespace malloc_test;

namespace {

constexpr uint32_t SVC = 0x02000303;     // the service whose allocations are watched
constexpr uint32_t OTHER = 0x02000404;   // where the test's own bookkeeping goes

class Interpose : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_HOOKS();
    orvane_globalinit();
    set_current(OTHER);
  }
};

struct BlockCase {
  const char *name;
  std::function<void *()> make;  // a block the C library allocated
};

TEST_F(Interpose, CLibraryBlocksAreTheHooksBlocks) {
  const BlockCase cases[] = {
      {"strdup", [] { return static_cast<void *>(strdup("a text to copy")); }},
      {"strndup", [] { return static_cast<void *>(strndup("a longer text to copy", 8)); }},
      {"asprintf",
       [] {
         char *s = nullptr;
         return asprintf(&s, "%d-%s", 42, "x") < 0 ? nullptr : static_cast<void *>(s);
       }},
      {"getline",
       [] {
         char text[] = "first line\nsecond\n";
         FILE *f = fmemopen(text, sizeof text - 1, "r");
         char *line = nullptr;
         size_t cap = 0;
         ssize_t n = getline(&line, &cap, f);
         fclose(f);
         return n < 0 ? nullptr : static_cast<void *>(line);
       }},
      {"open_memstream",
       [] {
         char *buf = nullptr;
         size_t len = 0;
         FILE *f = open_memstream(&buf, &len);
         for (int i = 0; i < 1000; i++) fprintf(f, "%d,", i);
         fclose(f);
         return static_cast<void *>(buf);
       }},
  };
  for (const BlockCase &c : cases) {
    set_current(SVC);
    void *p = c.make();
    bool made = p != nullptr;
    uint32_t ck = made ? cookie(p) : 0;
    size_t u = made ? je_malloc_usable_size(p) : 0;
    int64_t charged = balance(SVC);
    free(p);
    int64_t left = balance(SVC);
    set_current(OTHER);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(made);
    EXPECT_EQ(SVC, ck);
    EXPECT_EQ(static_cast<int64_t>(u), charged);  // what the call used meanwhile is freed
    EXPECT_EQ(0, left);
  }
}

TEST_F(Interpose, StdioStreamsAllocateAndFreeThroughTheHooks) {
  char path[] = "/tmp/orvane-malloc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  close(fd);

  set_current(SVC);
  FILE *w = fopen(path, "w");
  for (int i = 0; i < 5000; i++) fprintf(w, "line %d\n", i);
  int64_t open_w = balance(SVC);
  fclose(w);
  FILE *r = fopen(path, "r");
  char line[64];
  int lines = 0;
  while (fgets(line, sizeof line, r) != nullptr) lines++;
  int64_t open_r = balance(SVC);
  fclose(r);
  int64_t left = balance(SVC);
  set_current(OTHER);
  unlink(path);

  EXPECT_EQ(5000, lines);
  EXPECT_GT(open_w, st.st_blksize);  // the stream and its buffer
  EXPECT_GT(open_r, st.st_blksize);
  EXPECT_EQ(0, left);
}

// The C++ runtime's operator new (plain and aligned) and the iostreams.
TEST_F(Interpose, CppRuntimeAllocatesThroughTheHooks) {
  char path[] = "/tmp/orvane-malloc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto round = [&path] {
    {
      std::ofstream out(path);
      for (int i = 0; i < 2000; i++) out << "value " << i << '\n';
    }
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    return text.size();
  };
  round();  // the runtime's first-use caches are not the point here

  set_current(SVC);
  auto *plain = new std::string(5000, 'x');
  auto *aligned = new (std::align_val_t(256)) char[300];
  uint32_t plain_ck = cookie(plain->data()), aligned_ck = cookie(aligned);
  uintptr_t misalign = reinterpret_cast<uintptr_t>(aligned) % 256;
  size_t aligned_u = je_malloc_usable_size(aligned);
  delete plain;
  operator delete[](aligned, std::align_val_t(256));
  size_t bytes = round();
  int64_t left = balance(SVC);
  set_current(OTHER);
  unlink(path);

  EXPECT_EQ(SVC, plain_ck);
  EXPECT_EQ(SVC, aligned_ck);
  EXPECT_EQ(0u, misalign);
  EXPECT_GE(aligned_u, 304u);
  EXPECT_GT(bytes, 20000u);
  EXPECT_EQ(0, left);
}

TEST_F(Interpose, NameResolutionResultsAreTheHooksBlocks) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  ASSERT_EQ(0, getaddrinfo("localhost", "80", &hints, &res));  // loads the name service once
  freeaddrinfo(res);

  for (const char *host : {"localhost", "127.0.0.1"}) {
    set_current(SVC);
    res = nullptr;
    int rc = getaddrinfo(host, "8080", &hints, &res);
    uint32_t ck = rc == 0 ? cookie(res) : 0;
    int port = rc == 0 ? ntohs(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_port) : 0;
    if (rc == 0) freeaddrinfo(res);
    int64_t left = balance(SVC);
    set_current(OTHER);
    SCOPED_TRACE(host);
    ASSERT_EQ(0, rc) << gai_strerror(rc);
    EXPECT_EQ(SVC, ck);
    EXPECT_EQ(8080, port);
    EXPECT_EQ(0, left);
  }
}

// A library loaded at run time resolves malloc and free to the node's, its
// blocks cross freely with the executable's, and the dynamic linker's own
// blocks (the library's thread-local storage, error texts) are hooks blocks.
TEST_F(Interpose, LibrariesLoadedAtRunTimeShareTheAllocator) {
  const std::string path = std::string(ORVANE_BUILD_DIR) + "/test-modules/allocx.so";
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  auto lib_malloc = reinterpret_cast<void *(*)(size_t)>(dlsym(lib, "allocx_malloc"));
  auto lib_free = reinterpret_cast<void (*)(void *)>(dlsym(lib, "allocx_free"));
  auto lib_tls = reinterpret_cast<char *(*)(void)>(dlsym(lib, "allocx_touch_tls"));
  ASSERT_TRUE(lib_malloc && lib_free && lib_tls);

  set_current(SVC);
  void *from_lib = lib_malloc(300);
  uint32_t lib_ck = cookie(from_lib);
  free(from_lib);
  void *from_exe = malloc(300);
  lib_free(from_exe);
  int64_t crossed = balance(SVC);
  set_current(OTHER);
  EXPECT_EQ(SVC, lib_ck);
  EXPECT_EQ(0, crossed);

  // Each thread gets its own copy of the library's 4,000-byte thread-local
  // buffer on first use, allocated by the dynamic linker under that
  // thread's current service.
  constexpr uint32_t TLS_SVC = 0x02000505;
  int64_t before_touch = -1, after_touch = -1;
  std::thread t([&] {
    set_current(TLS_SVC);
    before_touch = balance(TLS_SVC);
    lib_tls()[1] = 'x';
    after_touch = balance(TLS_SVC);
  });
  t.join();
  EXPECT_EQ(0, before_touch);
  EXPECT_GE(after_touch, 4000);

  EXPECT_EQ(nullptr, dlopen("/nonexistent/liborvane-none.so", RTLD_NOW));
  const char *err = dlerror();
  ASSERT_NE(nullptr, err);
  EXPECT_NE(nullptr, strstr(err, "liborvane-none.so"));
  EXPECT_EQ(0, dlclose(lib));
}

// Eight threads, each charged as its own service, allocate blocks that the
// next thread frees: every balance goes back to 0 once the freeing threads
// have folded what they hold back, and lags by less than the fold limit
// (16 KiB per service and thread) before.
TEST_F(Interpose, BlocksFreedOnOtherThreadsAreDebitedToTheirAllocator) {
  constexpr int THREADS = 8, BLOCKS = 2000;
  constexpr int64_t FOLD_LIMIT = 16 * 1024;
  std::vector<std::vector<void *>> blocks(THREADS, std::vector<void *>(BLOCKS));
  std::vector<int64_t> charged(THREADS), expected(THREADS), lagging(THREADS), left(THREADS);
  std::barrier sync(THREADS);
  std::vector<std::thread> threads;
  threads.reserve(THREADS);
  for (int i = 0; i < THREADS; i++) {
    threads.emplace_back([&, i] {
      const uint32_t me = 0x03000100 + static_cast<uint32_t>(i);
      set_current(me);
      int64_t sum = 0;
      for (int k = 0; k < BLOCKS; k++) {
        size_t n = static_cast<size_t>(8 + (k * 37 + i * 101) % 3000);
        void *p = (k % 3 == 0) ? calloc(1, n) : malloc(n);
        sum += static_cast<int64_t>(je_malloc_usable_size(p));
        blocks[i][k] = p;
      }
      expected[i] = sum;
      charged[i] = balance(me);
      sync.arrive_and_wait();
      for (void *p : blocks[(i + 1) % THREADS]) free(p);
      sync.arrive_and_wait();
      lagging[i] = balance(me);
      sync.arrive_and_wait();
      orvane_malloc_fold();
      sync.arrive_and_wait();
      left[i] = balance(me);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < THREADS; i++) {
    EXPECT_EQ(expected[i], charged[i]) << "thread " << i;
    EXPECT_GE(lagging[i], 0) << "thread " << i;
    EXPECT_LT(lagging[i], FOLD_LIMIT) << "thread " << i;
    EXPECT_EQ(0, left[i]) << "thread " << i;
  }
}

}  // namespace
