// orlua: the Lua service host. One Lua state per service. The argument text
// is the service name followed by its arguments; the service's script runs
// inside the service's own first delivery, so LAUNCH returns at once and a
// script that fails to start is reported by the service itself.
#include <lua.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

extern "C" {
#include "lcodecache.h"
}
#include "lua-orvane-core.h"
#include "orvane.h"
#include "orvane_malloc.h"

// Delivered to a worker to break a Lua service's endless loop; ignored by
// default, so a stray one harms nothing.
#define ORLUA_INTERRUPT_SIGNAL SIGURG

namespace {

constexpr size_t MEMORY_WARNING_REPORT = 32 * 1024 * 1024;

struct orlua {
  lua_State *L;
  orvane_context *ctx;
  // Bytes of the state, and held outside it on the service's behalf
  // (receive buffers). Written only by the worker running the service;
  // SIGNAL 1 reads it from another thread, for a report: relaxed.
  std::atomic<size_t> mem;
  size_t mem_report;  // next total at which a warning goes to the logger
  size_t mem_limit;   // 0: no limit
  // The coroutine running service code now (null: the main thread); only
  // the worker running the service and its signal handler touch it.
  lua_State *volatile running;
  // SIGNAL 0 from another thread: the request, and the worker to deliver it
  // to (0 while no callback runs).
  std::atomic<int> interrupt;
  std::atomic<pthread_t> thread;
  // Set by the interrupt's signal handler, cleared when the callback
  // returns: until then the hook raises at every instruction, so a pcall
  // around the loop cannot swallow the interrupt for good.
  volatile sig_atomic_t interrupting;
  // The service has been killed: the messages its worker still delivers
  // from the batch in hand are refused, not run.
  std::atomic<bool> killed;
  std::atomic<uint32_t> handle;
  // Launched, and the first delivery (which runs the script) not yet come.
  bool awaiting_start;
};

// The service whose callback this thread is running, for the handler of
// the interrupt signal (which runs on that same thread).
thread_local orlua *current = nullptr;

orlua *host(lua_State *L) {
  void *ud;
  lua_getallocf(L, &ud);
  return static_cast<orlua *>(ud);
}

size_t memory(const orlua *l) { return l->mem.load(std::memory_order_relaxed); }

// Changes the total by `delta` bytes; a growth past the next report mark is
// told to the logger.
void account(orlua *l, ptrdiff_t delta) {
  size_t mem = memory(l) + size_t(delta);
  l->mem.store(mem, std::memory_order_relaxed);
  if (mem > l->mem_report) {
    while (mem > l->mem_report) l->mem_report *= 2;
    orvane_error(l->ctx, "Memory warning %.2f M", double(mem) / (1024 * 1024));
  }
}

// Every block of the state goes through here: the service's own memory
// total, and the optional limit that turns excess into a Lua memory error.
// The allocation may fail (memory exhausted, an absurd size): Lua then
// raises "not enough memory" in this service alone.
void *lalloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *l = static_cast<orlua *>(ud);
  size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    free(ptr);
    account(l, -ptrdiff_t(old));
    return nullptr;
  }
  if (l->mem_limit != 0 && nsize > old && memory(l) - old + nsize > l->mem_limit) return nullptr;
  void *p = orvane_try_realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  account(l, ptrdiff_t(nsize) - ptrdiff_t(old));
  return p;
}

size_t env_size(const char *key, size_t def) {
  const char *v = orvane_getenv(key);
  return v ? size_t(strtoull(v, nullptr, 10)) : def;
}

// Runs the loader script with the argument text; all in protected mode, so
// the C++ side holds nothing that a Lua error could skip.
int start_service(lua_State *L) {
  auto *l = static_cast<orlua *>(lua_touserdata(L, 1));
  const char *args = lua_tostring(L, 2);
  luaL_openlibs(L);
  orvane_core_coroutines(L);
  lua_pushlightuserdata(L, l->ctx);
  lua_setfield(L, LUA_REGISTRYINDEX, "orvane_context");  // before the module takes it
  luaL_requiref(L, "orvane.core", luaopen_orvane_core, 0);
  luaL_requiref(L, "orvane.socketdriver", luaopen_orvane_socketdriver, 0);
  lua_pop(L, 2);
  // The process's code cache (clear, mode), for whoever requires it.
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
  lua_pushcfunction(L, luaopen_cache);
  lua_setfield(L, -2, "orvane.codecache");
  lua_pop(L, 1);

  // The node gives these keys their defaults when it reads the configuration.
  lua_pushstring(L, orvane_getenv("lua_path"));
  lua_setglobal(L, "LUA_PATH");
  lua_pushstring(L, orvane_getenv("lua_cpath"));
  lua_setglobal(L, "LUA_CPATH");
  lua_pushstring(L, orvane_getenv("luaservice"));
  lua_setglobal(L, "LUA_SERVICE");

  const char *loader = orvane_getenv("lualoader");
  if (luaL_loadfile(L, loader) != LUA_OK) return lua_error(L);
  lua_pushstring(L, args);
  lua_call(L, 1, 0);
  return 0;
}

// The length of an error without its traceback, which went to the logger.
size_t without_traceback(const char *err) {
  const char *trace = strstr(err, "\nstack traceback:");
  return trace ? size_t(trace - err) : strlen(err);
}

// Tells the launcher (if any) that this service failed to start.
void report_start_failure(orlua *l, const char *err) {
  orvane_sendname(l->ctx, 0, ".launcher", MTYPE_ERROR, 0, const_cast<char *>(err),
                  without_traceback(err));
}

// Whether args (this service's argument text) make it the node's own
// bootstrap service, the "bootstrap" key being "orlua ARGS".
bool is_node_bootstrap(const char *args, size_t len) {
  const char *boot = orvane_getenv("bootstrap");
  if (boot == nullptr) return false;
  std::string_view line(boot);
  size_t sep = line.find_first_of(" \t\r\n");
  if (sep == std::string_view::npos || line.substr(0, sep) != "orlua") return false;
  std::string_view word = line.substr(sep + 1);
  word = word.substr(0, word.find_first_of(" \t\r\n"));
  return word == std::string_view(args, len);
}

// The callback while no Lua code of the service will read what comes: it
// was killed, or its script failed (or installed no callback of its own).
int refuse_cb(orvane_context *ctx, void *, int type, int session, uint32_t source, const void *, size_t) {
  orlua_refuse(ctx, type, session, source);
  return 0;
}

int launch_cb(orvane_context *ctx, void *ud, int, int, uint32_t, const void *msg, size_t sz) {
  auto *l = static_cast<orlua *>(ud);
  orvane_callback(ctx, nullptr, refuse_cb);  // the script installs the real one
  lua_State *L = l->L;
  if (!orlua_callback_begin(L)) return 0;  // killed first: the release reports it
  l->awaiting_start = false;
  lua_pushcfunction(L, orvane_lua_traceback);
  lua_pushcfunction(L, start_service);
  lua_pushlightuserdata(L, l);
  lua_pushlstring(L, static_cast<const char *>(msg), sz);
  int status = lua_pcall(L, 2, 0, 1);
  orlua_callback_end(L);
  if (status != LUA_OK) {
    const char *err = lua_tostring(L, -1);
    if (err == nullptr) err = "?";
    orvane_error(ctx, "lua service start failed: %s", err);
    report_start_failure(l, err);
    if (is_node_bootstrap(static_cast<const char *>(msg), sz)) {
      // Nothing else will ever start: stop the node as failed, as a failed
      // native bootstrap does. Standard error too, where a failed start is
      // reported, and since stopping the node ends the logger before it
      // may have written the report.
      fprintf(stderr, "Bootstrap error : %.*s\n", int(without_traceback(err)), err);
      orvane_command(ctx, "ABORT", "1");
    } else {
      // The error is what its watchers hear it ended with.
      std::string why(err, without_traceback(err));
      orvane_command(ctx, "EXIT", why.c_str());
    }
  }
  lua_settop(L, 0);
  return 0;
}

// Whether the hook stopped in the service library's own code: the file
// the registry's "orvane_library" names without its ".lua" (".../orvane"),
// and the files in the folder of that name. Cut in the middle of its
// bookkeeping, the library would leave requests unanswered.
bool in_library(lua_State *L, lua_Debug *ar) {
  if (!lua_getinfo(L, "S", ar)) return false;
  bool inside = false;
  if (lua_getfield(L, LUA_REGISTRYINDEX, "orvane_library") == LUA_TSTRING) {
    size_t n;
    const char *library = lua_tolstring(L, -1, &n);
    inside = strncmp(ar->source, library, n) == 0 && (strcmp(ar->source + n, ".lua") == 0 || ar->source[n] == '/');
  }
  lua_pop(L, 1);
  return inside;
}

// An endless loop is broken by a hook that raises inside the running code,
// again at every instruction until the callback returns; in the library's
// code it waits for the next instruction outside it. A hook met after the
// callback (on a coroutine that yielded while it was set) removes itself.
void interrupt_hook(lua_State *L, lua_Debug *ar) {
  orlua *l = host(L);
  if (l != current || !l->interrupting) {
    lua_sethook(L, nullptr, 0, 0);
    return;
  }
  if (!in_library(L, ar)) luaL_error(L, "interrupted");
}

void arm_interrupt(lua_State *L) { lua_sethook(L, interrupt_hook, LUA_MASKCOUNT, 1); }

// Runs on the worker that runs the service, between two instructions of
// its Lua code: lua_sethook is the interpreter's one call made for use from
// a signal handler, and here it touches only this thread's own state.
void interrupt_signal(int) {
  orlua *l = current;
  if (l && l->interrupt.exchange(0, std::memory_order_acq_rel)) {
    l->interrupting = 1;
    lua_State *target = l->running;
    arm_interrupt(target ? target : l->L);
  }
}

void install_interrupt_signal() {
  struct sigaction sa {};
  sa.sa_handler = interrupt_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(ORLUA_INTERRUPT_SIGNAL, &sa, nullptr);
}

}  // namespace

extern "C" {

void *orlua_create(void) {
  static const bool installed = (install_interrupt_signal(), true);
  (void)installed;
  auto *l = new (calloc(1, sizeof(orlua))) orlua{};
  l->mem_report = MEMORY_WARNING_REPORT;
  l->mem_limit = env_size("lua_memlimit", 0);
  l->L = lua_newstate(lalloc, l);
  return l;
}

int orlua_init(void *inst, orvane_context *ctx, const char *args) {
  auto *l = static_cast<orlua *>(inst);
  if (l->L == nullptr) return 1;
  l->ctx = ctx;
  if (args == nullptr || args[0] == '\0') {
    orvane_error(ctx, "orlua needs a service name");
    return 1;
  }
  orvane_callback(ctx, l, launch_cb);
  uint32_t self = orvane_context_handle(ctx);
  l->handle.store(self, std::memory_order_release);
  // Start in our own first delivery; the copy carries the argument text.
  orvane_send(ctx, 0, self, MTYPE_TEXT, 0, const_cast<char *>(args), strlen(args));
  l->awaiting_start = true;
  return 0;
}

void orlua_release(void *inst) {
  auto *l = static_cast<orlua *>(inst);
  // Whoever waits for this service to start would otherwise wait for ever.
  if (l->awaiting_start) report_start_failure(l, "killed before it started");
  if (l->L) {
    orvane_core_release(l->L);
    lua_close(l->L);
  }
  l->~orlua();
  free(l);
}

// 0: interrupt the running Lua code; 1: report the service's memory;
// ORVANE_SIGNAL_KILL: the service was killed: interrupt it, and refuse what
// is still delivered (the same number sent to a live service is only an
// interrupt).
void orlua_signal(void *inst, int signal) {
  auto *l = static_cast<orlua *>(inst);
  if (signal == 0 || signal == ORVANE_SIGNAL_KILL) {
    if (signal == ORVANE_SIGNAL_KILL &&
        orvane_module_name(l->handle.load(std::memory_order_acquire)) == nullptr)
      l->killed.store(true);
    // The worker running the service sets the hook itself, in the signal
    // handler; touching the running state from this thread would race.
    // Code that is not running when the request comes is left alone. Each
    // of these three is sequentially consistent, as are the worker's
    // accesses in orlua_callback_begin: either the worker sees the kill, or
    // this thread sees the worker (and the request is not reset after it).
    l->interrupt.store(1);
    pthread_t worker = l->thread.load();
    if (worker != pthread_t()) pthread_kill(worker, ORLUA_INTERRUPT_SIGNAL);
  } else if (signal == 1) {
    orvane_error(l->ctx, "Current Memory %.3fK", double(memory(l)) / 1024);
  }
}

}  // extern "C"

size_t orlua_memory(lua_State *L) { return memory(host(L)); }

bool orlua_charge(lua_State *L, ptrdiff_t bytes) {
  orlua *l = host(L);
  if (bytes != 0) account(l, bytes);
  // The last quarter of the limit stays for the Lua code: bytes held for
  // the service (which cannot be refused once read) stop coming before it.
  return l->mem_limit == 0 || memory(l) <= l->mem_limit - l->mem_limit / 4;
}

void orlua_memlimit(lua_State *L, size_t limit) { host(L)->mem_limit = limit; }

lua_State *orlua_enter(lua_State *L, lua_State *co) {
  orlua *l = host(L);
  lua_State *previous = l->running;
  l->running = co;
  if (l == current && l->interrupting) arm_interrupt(co ? co : l->L);
  return previous;
}

void orlua_refuse(orvane_context *ctx, int type, int session, uint32_t source) {
  if (orvane_is_request(type, session)) orvane_send(ctx, 0, source, MTYPE_ERROR, session, nullptr, 0);
}

bool orlua_callback_begin(lua_State *L) {
  orlua *l = host(L);
  current = l;
  l->interrupt.store(0);
  l->thread.store(pthread_self());
  if (!l->killed.load()) return true;
  orlua_callback_end(L);
  return false;
}

void orlua_callback_end(lua_State *L) {
  orlua *l = host(L);
  l->thread.store(pthread_t(), std::memory_order_release);
  l->interrupting = 0;
  current = nullptr;
}
