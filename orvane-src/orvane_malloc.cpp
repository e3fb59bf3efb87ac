// Allocation hooks and memory accounting.
//
// The node owns the process's allocator: the standard allocation functions
// below forward to jemalloc's je_ entry points and write into the last 4
// bytes of every block (its cookie) the handle of the service that
// allocated it, so that whichever thread frees the block debits the right
// service. Balances live in a fixed table indexed by the low 16 bits of the
// handle. Nothing here locks: these functions run under every allocation of
// every thread, before main and inside the C library.
//
// What every allocation and free changes is kept per thread, so that the
// hot path writes only its own thread's cache lines: each thread has an
// account (taken from a fixed array, given back when the thread ends) that
// holds its share of the process totals, summed when read, and its pending
// charges for the services it allocated or freed for last, folded into the
// table when a charge grows past FOLD_BYTES, when another service needs the
// slot, when the thread reads a balance or dumps the table, when a worker
// goes to sleep and when the thread ends.
//
// Builds with a sanitizer leave the standard functions to the sanitizer;
// the table then stays empty and the helpers keep working on it.
#include "orvane_malloc.h"

#include <jemalloc/jemalloc.h>
#include <lua.hpp>
#include <malloc.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

namespace {

constexpr size_t SLOT_SIZE = 0x10000;

// One entry of the accounting table: the service that owns it and the bytes
// (usable sizes) charged to it, which can go negative.
struct mem_data {
  std::atomic<uint32_t> handle;
  std::atomic<int64_t> allocated;
};

// Every field of the table and the accounts is a statistic that publishes
// no other memory, so relaxed ordering is enough throughout.
constexpr auto RELAXED = std::memory_order_relaxed;

constinit mem_data mem_stats[SLOT_SIZE];

// Bytes a thread may hold back from one service's balance.
constexpr int64_t FOLD_BYTES = 16 * 1024;
constexpr int PENDING_SLOTS = 8;  // services with charges held back, per thread
constexpr int ACCOUNTS = 256;     // threads with an account of their own at once

// Bytes charged or released on one thread and not yet in the table.
struct pending_charge {
  uint32_t handle;
  int64_t bytes;
};

// One thread's share of the totals (only its owner writes them, others read
// them to sum) and its pending charges (its owner's alone).
struct alignas(64) thread_account {
  std::atomic<int64_t> used;
  std::atomic<int64_t> blocks;
  pending_charge pending[PENDING_SLOTS]{};
  std::atomic<bool> taken;
};

constinit thread_account accounts[ACCOUNTS];
// Shared by the threads beyond ACCOUNTS: totals by atomic additions,
// charges straight into the table.
constinit thread_account overflow_account;

constinit thread_local thread_account *ACCOUNT = nullptr;

// The entry that counts `handle`, or null while another service with a
// positive balance holds it. An entry changes hands only when its owner's
// balance is 0 or less, and a negative balance is forgotten on the way.
std::atomic<int64_t> *get_allocated_field(uint32_t handle) {
  mem_data &e = mem_stats[handle & (SLOT_SIZE - 1)];
  uint32_t old = e.handle.load(RELAXED);
  int64_t old_alloc = e.allocated.load(RELAXED);
  if (old != 0 && old_alloc > 0) return old == handle ? &e.allocated : nullptr;
  if (!e.handle.compare_exchange_strong(old, handle, RELAXED)) return nullptr;
  if (old_alloc < 0) e.allocated.compare_exchange_strong(old_alloc, 0, RELAXED);
  return e.handle.load(RELAXED) == handle ? &e.allocated : nullptr;
}

void charge_table(uint32_t handle, int64_t bytes) {
  if (std::atomic<int64_t> *allocated = get_allocated_field(handle))
    allocated->fetch_add(bytes, RELAXED);
}

void fold(pending_charge &p) {
  if (p.bytes == 0) return;
  charge_table(p.handle, p.bytes);
  p.bytes = 0;
}

void fold_all(thread_account *a) {
  if (a == nullptr || a == &overflow_account) return;
  for (pending_charge &p : a->pending) fold(p);
}

#ifdef ORVANE_MALLOC_HOOKS

// Thread exit (a key destructor): what the thread held back goes into the
// table and its account to the next thread; its share of the totals stays.
void give_back(void *account) {
  auto *a = static_cast<thread_account *>(account);
  fold_all(a);
  ACCOUNT = nullptr;
  a->taken.store(false, std::memory_order_release);
}

pthread_key_t ACCOUNT_KEY;
constinit std::atomic<bool> ACCOUNT_KEY_READY{false};

__attribute__((constructor)) void make_account_key() {
  if (pthread_key_create(&ACCOUNT_KEY, give_back) == 0) ACCOUNT_KEY_READY.store(true, std::memory_order_release);
}

[[gnu::noinline]] thread_account *take_account() {
  for (thread_account &a : accounts) {
    bool free_one = false;
    if (!a.taken.load(RELAXED) && a.taken.compare_exchange_strong(free_one, true, std::memory_order_acquire)) {
      ACCOUNT = &a;
      // Threads that allocate before the key exists are the main thread's
      // start-up: it never runs key destructors anyway.
      if (ACCOUNT_KEY_READY.load(std::memory_order_acquire)) pthread_setspecific(ACCOUNT_KEY, &a);
      return &a;
    }
  }
  ACCOUNT = &overflow_account;
  return ACCOUNT;
}

[[gnu::always_inline]] inline void account_change(uint32_t handle, int64_t bytes, int64_t blocks) {
  thread_account *a = ACCOUNT;
  if (__builtin_expect(a == nullptr, 0)) a = take_account();
  if (__builtin_expect(a == &overflow_account, 0)) {
    a->used.fetch_add(bytes, RELAXED);
    a->blocks.fetch_add(blocks, RELAXED);
    charge_table(handle, bytes);
    return;
  }
  // The owner is the only writer: plain loads and stores, no locked
  // instruction, no cache line shared with another writer.
  a->used.store(a->used.load(RELAXED) + bytes, RELAXED);
  a->blocks.store(a->blocks.load(RELAXED) + blocks, RELAXED);
  pending_charge &p = a->pending[handle & (PENDING_SLOTS - 1)];
  if (p.handle != handle) {
    fold(p);
    p.handle = handle;
  }
  p.bytes += bytes;
  if (p.bytes >= FOLD_BYTES || p.bytes <= -FOLD_BYTES) fold(p);
}

constexpr size_t PREFIX_SIZE = sizeof(uint32_t);

// Charges a fresh block of `size` usable bytes to the current service.
void *fill_prefix(void *ptr, size_t size) {
  uint32_t handle = orvane_current_handle();
  memcpy(static_cast<char *>(ptr) + size - PREFIX_SIZE, &handle, PREFIX_SIZE);
  account_change(handle, static_cast<int64_t>(size), 1);
  return ptr;
}

// Releases a block's charge from the service in its cookie; returns its
// usable size.
size_t clean_prefix(void *ptr) {
  size_t size = je_malloc_usable_size(ptr);
  uint32_t handle;
  memcpy(&handle, static_cast<char *>(ptr) + size - PREFIX_SIZE, PREFIX_SIZE);
  account_change(handle, -static_cast<int64_t>(size), -1);
  return size;
}

[[noreturn]] void malloc_oom(size_t size) {
  fprintf(stderr, "xmalloc: Out of memory trying to allocate %zu bytes\n", size);
  fflush(stderr);
  abort();
}

// size + extra for the allocator. Sizes come from callers: one that would
// wrap around cannot be served, and must not turn into a small block.
size_t grown(size_t size, size_t extra) {
  size_t total;
  if (__builtin_add_overflow(size, extra, &total)) malloc_oom(size);
  return total;
}

// A block from an aligned or resizing call: its size is looked up.
void *checked(void *ptr, size_t size) {
  if (ptr == nullptr) malloc_oom(size);
  return fill_prefix(ptr, je_malloc_usable_size(ptr));
}

// A block of a plain request of `request` bytes: its usable size is the
// size class of the request, computed without looking the block up.
void *checked_plain(void *ptr, size_t size, size_t request) {
  if (ptr == nullptr) malloc_oom(size);
  return fill_prefix(ptr, je_nallocx(request, 0));
}

void *hook_malloc(size_t size) {
  size_t request = grown(size, PREFIX_SIZE);
  return checked_plain(je_malloc(request), size, request);
}

void *hook_realloc(void *ptr, size_t size) {
  if (ptr == nullptr) return hook_malloc(size);
  size_t want = grown(size, PREFIX_SIZE);
  clean_prefix(ptr);
  return checked(je_realloc(ptr, want), size);
}

void *hook_memalign(size_t alignment, size_t size) {
  return checked(je_memalign(alignment, grown(size, PREFIX_SIZE)), size);
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

#endif  // ORVANE_MALLOC_HOOKS

void report_error(void *, const char *line) { orvane_error(nullptr, "%s", line); }

}  // namespace

#ifdef ORVANE_MALLOC_HOOKS

// The standard functions, with the C library's signatures. Every entry point
// through which the C library or the C++ runtime may allocate, resize, free
// or measure a block is here, so no block ever crosses to the C library's
// own allocator.
extern "C" {

void *malloc(size_t size) noexcept { return hook_malloc(size); }

void free(void *ptr) noexcept {
  if (ptr == nullptr) return;
  // The size just looked up spares jemalloc its own lookup.
  je_sdallocx(ptr, clean_prefix(ptr), 0);
}

void *calloc(size_t nmemb, size_t size) noexcept {
  // As many extra elements as hold the cookie. Elements of size 0 cannot
  // hold it: such a request gets one zeroed element of the cookie's size.
  if (size == 0) return checked(je_calloc(1, PREFIX_SIZE), size);
  size_t extra = size >= PREFIX_SIZE ? 1 : (size + PREFIX_SIZE - 1) / size;
  size_t count, bytes;
  if (__builtin_add_overflow(nmemb, extra, &count) || __builtin_mul_overflow(count, size, &bytes))
    malloc_oom(size);
  return checked_plain(je_calloc(count, size), size, bytes);
}

void *realloc(void *ptr, size_t size) noexcept { return hook_realloc(ptr, size); }

void *memalign(size_t alignment, size_t size) noexcept { return hook_memalign(alignment, size); }

void *aligned_alloc(size_t alignment, size_t size) noexcept {
  // The cookie's room rounded up to a multiple of the alignment, so the
  // request stays a multiple of it when the caller's size is one.
  size_t extra = (alignment + PREFIX_SIZE - 1) & ~(alignment - 1);
  return checked(je_aligned_alloc(alignment, grown(size, extra < PREFIX_SIZE ? PREFIX_SIZE : extra)),
                 size);
}

int posix_memalign(void **memptr, size_t alignment, size_t size) noexcept {
  if (je_posix_memalign(memptr, alignment, grown(size, PREFIX_SIZE)) != 0) malloc_oom(size);
  fill_prefix(*memptr, je_malloc_usable_size(*memptr));
  return 0;
}

void *valloc(size_t size) noexcept { return hook_memalign(page_size(), size); }

void *pvalloc(size_t size) noexcept {
  // The caller may use the whole rounded size; the cookie goes after it.
  size_t page = page_size(), rounded;
  if (__builtin_add_overflow(size, page - 1, &rounded)) malloc_oom(size);
  rounded &= ~(page - 1);
  return checked(je_memalign(page, grown(rounded, PREFIX_SIZE)), size);
}

void *reallocarray(void *ptr, size_t nmemb, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(nmemb, size, &bytes)) malloc_oom(size);
  return hook_realloc(ptr, bytes);
}

// What the caller may use: the cookie's 4 bytes are not theirs.
size_t malloc_usable_size(void *ptr) noexcept {
  return ptr == nullptr ? 0 : je_malloc_usable_size(ptr) - PREFIX_SIZE;
}

}  // extern "C"

#endif  // ORVANE_MALLOC_HOOKS

extern "C" char *orvane_strdup(const char *str) {
  size_t sz = strlen(str) + 1;
  char *p = static_cast<char *>(malloc(sz));
  memcpy(p, str, sz);
  return p;
}

extern "C" void *orvane_lalloc(void *ptr, size_t, size_t nsize) {
#ifdef ORVANE_MALLOC_HOOKS
  // Straight to jemalloc: interpreter states that use this allocator are
  // not charged to anyone, and their blocks carry no cookie.
  if (nsize == 0) {
    je_free(ptr);
    return nullptr;
  }
  return je_realloc(ptr, nsize);
#else
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
#endif
}

extern "C" void *orvane_try_realloc(void *ptr, size_t size) {
#ifdef ORVANE_MALLOC_HOOKS
  size_t want;
  if (__builtin_add_overflow(size, PREFIX_SIZE, &want)) return nullptr;
  if (ptr == nullptr) {
    void *fresh = je_malloc(want);
    return fresh ? fill_prefix(fresh, je_nallocx(want, 0)) : nullptr;
  }
  // The old charge is released only once the block has really moved on.
  size_t old = je_malloc_usable_size(ptr);
  uint32_t handle;
  memcpy(&handle, static_cast<char *>(ptr) + old - PREFIX_SIZE, PREFIX_SIZE);
  void *grown_block = je_realloc(ptr, want);
  if (grown_block == nullptr) return nullptr;
  account_change(handle, -static_cast<int64_t>(old), -1);
  return fill_prefix(grown_block, je_malloc_usable_size(grown_block));
#else
  return realloc(ptr, size);
#endif
}

namespace {

// A process total: the sum of every account's share.
size_t sum_accounts(std::atomic<int64_t> thread_account::*share) {
  int64_t sum = (overflow_account.*share).load(RELAXED);
  for (const thread_account &a : accounts) sum += (a.*share).load(RELAXED);
  return static_cast<size_t>(sum);
}

}  // namespace

extern "C" size_t malloc_used_memory(void) { return sum_accounts(&thread_account::used); }

extern "C" size_t malloc_memory_block(void) { return sum_accounts(&thread_account::blocks); }

extern "C" void orvane_malloc_fold(void) { fold_all(ACCOUNT); }

extern "C" size_t malloc_current_memory(void) {
  orvane_malloc_fold();
  // A handle can only ever be held by the entry of its low 16 bits.
  uint32_t handle = orvane_current_handle();
  const mem_data &e = mem_stats[handle & (SLOT_SIZE - 1)];
  if (e.handle.load(RELAXED) != handle) return 0;
  return static_cast<size_t>(e.allocated.load(RELAXED));
}

extern "C" void orvane_debug_memory(const char *info) {
  uint32_t handle = orvane_current_handle();
  void *mem = reinterpret_cast<void *>(static_cast<uintptr_t>(malloc_current_memory()));
  fprintf(stderr, "[:%08x] %s %p\n", handle, info, mem);
}

extern "C" void dump_c_mem_to(void (*report)(void *ud, const char *line), void *ud) {
  char line[64];
  int64_t total = 0;
  orvane_malloc_fold();
  report(ud, "dump all service mem:");
  for (const mem_data &e : mem_stats) {
    uint32_t handle = e.handle.load(RELAXED);
    int64_t allocated = e.allocated.load(RELAXED);
    if (handle == 0 || allocated == 0) continue;
    total += allocated;
    // >> rounds towards minus infinity and % keeps the sign, so -100 bytes
    // read "-1kb -100b".
    snprintf(line, sizeof line, ":%08x -> %zdkb %db", handle, static_cast<ssize_t>(allocated >> 10),
             static_cast<int>(allocated % 1024));
    report(ud, line);
  }
  // Signed like the lines: a negative sum must not read as 16 EiB.
  snprintf(line, sizeof line, "+total: %zdkb", static_cast<ssize_t>(total >> 10));
  report(ud, line);
}

extern "C" void dump_c_mem(void) { dump_c_mem_to(report_error, nullptr); }

extern "C" int dump_mem_lua(lua_State *L) {
  orvane_malloc_fold();
  lua_newtable(L);
  for (const mem_data &e : mem_stats) {
    uint32_t handle = e.handle.load(RELAXED);
    int64_t allocated = e.allocated.load(RELAXED);
    if (handle == 0 || allocated == 0) continue;
    lua_pushinteger(L, allocated);
    lua_rawseti(L, -2, handle);
  }
  return 1;
}

extern "C" void memory_info_dump(const char *opts) { je_malloc_stats_print(nullptr, nullptr, opts); }

namespace {

// Reads the control `name` into a T and, when newval is set, writes it in the
// same call. A failed call reads 0: jemalloc may have copied part of a value
// of another size.
template <typename T>
T mallctl_value(const char *name, T *newval, int *result) {
  T value{};
  size_t len = sizeof value;
  *result = je_mallctl(name, &value, &len, newval, newval ? sizeof *newval : 0);
  return *result == 0 ? value : T{};
}

}  // namespace

extern "C" bool mallctl_bool(const char *name, bool *newval) {
  int result;
  return mallctl_value(name, newval, &result);
}

extern "C" size_t mallctl_int64(const char *name, size_t *newval) {
  int result;
  return mallctl_value(name, newval, &result);
}

extern "C" int mallctl_opt(const char *name, int *newval) {
  int result;
  int value = mallctl_value(name, newval, &result);
  if (newval != nullptr) {
    if (result == 0)
      orvane_error(nullptr, "set new value(%d) for (%s) succeed\n", *newval, name);
    else
      orvane_error(nullptr, "set new value(%d) for (%s) failed: error -> %d\n", *newval, name, result);
  }
  return value;
}

extern "C" int mallctl_cmd(const char *name) { return je_mallctl(name, nullptr, nullptr, nullptr, 0); }
