// orvane_start: brings the node up, runs its threads until the last live
// service is gone, and tears down what must be torn down.
//
// Threads: one watchdog (for endless loops), one timer (clock, shutdown
// detection, hang-up relay), one socket (the socket server's event loop)
// and the workers, which drain service queues from the global run queue and
// sleep there when it is empty (a link into it wakes them, orvane_mq.h).
#include "orvane_start.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"
#include "orvane_daemon.h"
#include "orvane_handle.h"
#include "orvane_malloc.h"
#include "orvane_harbor.h"
#include "orvane_module.h"
#include "orvane_watchdog.h"
#include "orvane_mq.h"
#include "orvane_socket.h"
#include "orvane_context.h"
#include "orvane_current.h"
#include "orvane_shutdown.h"
#include "orvane_timer.h"

namespace {

// The workers: how many, and the endless-loop watchdog record of each.
struct worker_pool {
  int count;
  orvane_watchdog **watchdog;
};

struct worker_parm {
  worker_pool *pool;
  int id;
  int weight;
};

// Set by the hang-up handler, cleared by the timer thread. A lock-free
// atomic is safe to touch from a signal handler.
std::atomic<int> SIG{0};

void handle_hup(int signal) {
  if (signal == SIGHUP) SIG.store(1, std::memory_order_relaxed);
}

bool node_alive() { return orvane_context_total() != 0; }

// Relay a noticed hang-up to the logger so it can reopen its file.
void signal_hup() {
  orvane_message smsg;
  smsg.source = 0;
  smsg.session = 0;
  smsg.data = nullptr;
  smsg.sz = orvane_message_pack(0, MTYPE_SYSTEM);
  uint32_t logger = orvane_handle_findname("logger");
  if (logger) orvane_context_push(logger, &smsg);
}

void *thread_watchdog(void *p) {
  auto *pool = static_cast<worker_pool *>(p);
  orvane_initthread(THREAD_WATCH);
  while (node_alive()) {
    for (int i = 0; i < pool->count; i++) orvane_watchdog_check(pool->watchdog[i], orvane_context_endless);
    for (int i = 0; i < 5; i++) {
      if (!node_alive()) break;
      sleep(1);
    }
  }
  return nullptr;
}

// The timer thread's sleep between two looks at the clock: a quarter of a
// tick while anything may need the wheel or the node time soon, a whole
// tick when every worker sleeps and no timeout is pending, so that an idle
// node costs 100 wake-ups a second instead of 400. The node time then lags
// by at most one tick, as it may anyway.
constexpr useconds_t BUSY_SLEEP_US = 2500, IDLE_SLEEP_US = 10000;

void *thread_timer(void *p) {
  auto *pool = static_cast<worker_pool *>(p);
  orvane_initthread(THREAD_TIMER);
  for (;;) {
    orvane_updatetime();
    orvane_socket_updatetime();
    if (!node_alive()) break;
    orvane_globalmq_nudge();
    bool idle = orvane_globalmq_sleeping() == pool->count && orvane_timer_pending() == 0;
    usleep(idle ? IDLE_SLEEP_US : BUSY_SLEEP_US);
    if (SIG.load(std::memory_order_relaxed)) {
      signal_hup();
      SIG.store(0, std::memory_order_relaxed);
    }
    orvane_shutdown_tick();  // the orderly stop, one step per tick
  }
  // The last service is gone: end the socket thread, then every worker.
  orvane_socket_exit();
  orvane_globalmq_stop();
  return nullptr;
}

void *thread_socket(void *) {
  orvane_initthread(THREAD_SOCKET);
  // Every result it forwards is a push, which wakes a worker when one is needed.
  for (;;) {
    int r = orvane_socket_poll();
    if (r == 0) break;
    if (r < 0 && !node_alive()) break;
  }
  return nullptr;
}

void *thread_worker(void *p) {
  auto *wp = static_cast<worker_parm *>(p);
  orvane_watchdog *watchdog = wp->pool->watchdog[wp->id];
  orvane_initthread(THREAD_WORKER);
  orvane_globalmq_worker();
  message_queue *q = nullptr;
  while (!orvane_globalmq_stopping()) {
    q = orvane_context_message_dispatch(watchdog, q, wp->weight);
    if (q != nullptr) continue;
    // The charges this worker holds back go into the balances before it
    // sleeps, so an idle node's figures are exact.
    orvane_malloc_fold();
    orvane_globalmq_wait();
  }
  return nullptr;
}

void create_thread(pthread_t *thread, void *(*start_routine)(void *), void *arg) {
  if (pthread_create(thread, nullptr, start_routine, arg) != 0) {
    fprintf(stderr, "Create thread failed");
    exit(1);
  }
}

void free_pool(worker_pool *pool) {
  for (int i = 0; i < pool->count; i++) orvane_watchdog_delete(pool->watchdog[i]);
  free(pool->watchdog);
  free(pool);
}

void start(int thread) {
  auto *pool = static_cast<worker_pool *>(calloc(1, sizeof(worker_pool)));
  pool->count = thread;
  pool->watchdog = static_cast<orvane_watchdog **>(calloc(thread, sizeof(orvane_watchdog *)));
  for (int i = 0; i < thread; i++) pool->watchdog[i] = orvane_watchdog_new();

  const int nthreads = thread + 3;
  auto *pid = static_cast<pthread_t *>(calloc(nthreads, sizeof(pthread_t)));
  create_thread(&pid[0], thread_watchdog, pool);
  create_thread(&pid[1], thread_timer, pool);
  create_thread(&pid[2], thread_socket, pool);

  auto *wp = static_cast<worker_parm *>(calloc(thread, sizeof(worker_parm)));
  for (int i = 0; i < thread; i++) {
    wp[i].pool = pool;
    wp[i].id = i;
    wp[i].weight = orvane_worker_weight(i);
    create_thread(&pid[i + 3], thread_worker, &wp[i]);
  }

  for (int i = 0; i < nthreads; i++) pthread_join(pid[i], nullptr);
  orvane_context_release_queues();

  free(wp);
  free(pid);
  free_pool(pool);
}

// "MODULE ARGS ...": the first word names the module, the second is its
// argument text (empty when absent), further words are ignored.
void bootstrap(orvane_context *logger, const char *cmdline) {
  size_t sz = strlen(cmdline);
  char *name = static_cast<char *>(malloc(sz + 1));
  char *args = static_cast<char *>(malloc(sz + 1));
  name[0] = '\0';
  args[0] = '\0';
  // Each buffer is as long as the whole line, so no word can overflow it.
  sscanf(cmdline, "%s %s", name, args);
  orvane_context *ctx = orvane_context_new(name, args);
  free(name);
  free(args);
  if (ctx == nullptr) {
    orvane_error(nullptr, "Bootstrap error : %s\n", cmdline);
    fprintf(stderr, "Bootstrap error : %s\n", cmdline);  // where a failed start is reported
    // No worker runs yet: deliver the report here so it reaches the log.
    orvane_context_dispatchall(logger);
    exit(1);
  }
}

}  // namespace

int orvane_worker_weight(int id) {
  static const int weight[] = {
      -1, -1, -1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
      2,  2,  2,  2,  2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,
  };
  if (id >= 0 && id < static_cast<int>(sizeof(weight) / sizeof(weight[0]))) return weight[id];
  return 0;
}

void orvane_start(orvane_config *config) {
  struct sigaction sa {};
  sa.sa_handler = &handle_hup;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  orvane_shutdown_init();

  if (config->daemon) {
    if (daemon_init(config->daemon)) exit(1);
  }
  orvane_harbor_init(config->harbor);
  orvane_handle_init(config->harbor, orvane_context_grab, orvane_context_release);
  orvane_mq_init();
  orvane_module_init(config->module_path);
  orvane_timer_init();
  orvane_socket_init();
  orvane_profile_enable(config->profile);

  orvane_context *ctx = orvane_context_new(config->logservice, config->logger);
  if (ctx == nullptr) {
    fprintf(stderr, "Can't launch %s service\n", config->logservice);
    exit(1);
  }
  orvane_handle_namehandle(orvane_context_handle(ctx), "logger");

  bootstrap(ctx, config->bootstrap);
  // Up to here a failure is a failed start, which the starting process of
  // a daemon reports; from here on the log has the news.
  if (config->daemon && daemon_started()) exit(1);

  // Without a worker no message is ever delivered and the node would hang;
  // a thread count below 1 runs one worker.
  start(config->thread > 0 ? config->thread : 1);

  orvane_harbor_exit();
  orvane_socket_free();
  if (config->daemon) daemon_exit(config->daemon);
}
