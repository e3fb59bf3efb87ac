/*
 * orvane_malloc.h: allocation and memory statistics, exported to service
 * modules.
 *
 * The node defines the process's malloc, free, calloc, realloc, memalign,
 * aligned_alloc, posix_memalign (and valloc, pvalloc, reallocarray,
 * malloc_usable_size) itself, over jemalloc. Every block carries, in its
 * last 4 bytes, the handle of the service that allocated it, and is charged
 * to that service until it is freed, whichever service frees it. These
 * functions never return null: when a request cannot be satisfied the
 * process prints "xmalloc: Out of memory trying to allocate N bytes" and
 * aborts.
 *
 * Builds with a sanitizer keep the C library's (the sanitizer's) allocator:
 * the statistics below then read 0 and the dumps find no entry.
 */
#ifndef ORVANE_MALLOC_H
#define ORVANE_MALLOC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* A copy of str in a block of the node's allocator; the caller frees it. */
char *orvane_strdup(const char *str);

/* The body of a lua_Alloc for interpreter states whose memory is not
 * charged to any service: nsize 0 frees ptr and returns null, otherwise the
 * block resized to nsize (null on failure, like any interpreter allocator);
 * osize is not used. Blocks of this allocator must only ever go back to it,
 * never to free(). */
void *orvane_lalloc(void *ptr, size_t osize, size_t nsize);

/* realloc for allocators that must be able to fail, such as the Lua states
 * of services, whose code then gets a memory error instead of ending the
 * process: the block is charged like any, but a request that cannot be
 * satisfied gives null, and ptr (when not null) is then left as it was.
 * size must not be 0. */
void *orvane_try_realloc(void *ptr, size_t size);

/* Bytes (usable sizes) and number of all live blocks of the process. */
size_t malloc_used_memory(void);
size_t malloc_memory_block(void);

/* Bytes charged to the calling thread's current service; 0 when it has no
 * entry in the accounting table. A negative balance (a service that freed
 * blocks charged before it owned its entry) comes back as a huge value:
 * read it as a signed size. Exact for what the calling thread allocated
 * and freed; other threads' changes may lag (docs/memory.md). */
size_t malloc_current_memory(void);

/* Folds the charges the calling thread holds back into the balances. The
 * reads and dumps here do it themselves; workers do it before they sleep. */
void orvane_malloc_fold(void);

/* Writes "[:HANDLE] info BYTES" to standard error, BYTES being
 * malloc_current_memory() in pointer notation. */
void orvane_debug_memory(const char *info);

/* Reports every service with a non-zero balance to the logger:
 * "dump all service mem:", one ":%08x -> Nkb Nb" line per service, and
 * "+total: Nkb". */
void dump_c_mem(void);

/* dump_c_mem with a reporter of the caller's: each line of the dump is
 * handed to report(ud, line) instead of the logger. */
void dump_c_mem_to(void (*report)(void *ud, const char *line), void *ud);

/* A Lua C function: returns a new table { [handle] = bytes } of every
 * service with a non-zero balance. */
int dump_mem_lua(struct lua_State *L);

/* jemalloc's statistics report on standard error; opts as for
 * malloc_stats_print (null or "" for everything). */
void memory_info_dump(const char *opts);

/* Read the jemalloc control `name` and, when newval is not null, write
 * *newval to it in the same call; the result is the value read (the old
 * value), 0 / false when the call failed. mallctl_opt also reports the
 * outcome of a write to the logger. */
bool mallctl_bool(const char *name, bool *newval);
size_t mallctl_int64(const char *name, size_t *newval);
int mallctl_opt(const char *name, int *newval);

/* Performs the jemalloc control `name` that takes and gives no data
 * ("thread.tcache.flush", "arena.0.purge", ...); jemalloc's result code,
 * 0 on success. */
int mallctl_cmd(const char *name);

#ifdef __cplusplus
}
#endif

#endif
