// Benchmark service module "peerbench": the actor workloads of the
// comparison with other runtimes (bench/README.md, "Comparison with other
// runtimes"), each actor a service of this module in a real node.
//
//   peerbench main      the driver: reads "peer_workload" and "peer_args" from
//                       the environment, sets the workload up, times it and
//                       prints "RESULT <number>" to standard output, then
//                       stops the node
//                       (besides the comparison's workloads, "fairness FLOOD
//                       ROUNDS": pingpong round trips/s of a chatty pair
//                       while FLOOD messages queued for another service
//                       are being delivered)
//   peerbench <role>    one actor: pp, ring, sender, receiver, spawner,
//                       spawnee, or "idle :HANDLE" (HANDLE = the driver)
//
// Every message is one send of one small value: a 64-bit integer as an
// 8-byte payload (copied by the node, as an ordinary send), or a tag (the
// message type) with a small setup record.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane.h"

namespace {

// Message types of the workloads.
constexpr int T_INT = 20;    // payload: int64 value
constexpr int T_SETUP = 21;  // payload: setup record
constexpr int T_ACK = 22;    // setup done
constexpr int T_GO = 23;     // start the measured phase
constexpr int T_DONE = 24;   // measured phase over
constexpr int T_MORE = 25;   // a fanin sender's next batch
constexpr int T_READY = 26;  // an idle actor has started

constexpr long kFaninBatch = 1000;

struct setup {
  uint32_t driver;
  uint32_t peer;  // pingpong partner, ring successor, fanin receiver
  int64_t count;  // pingpong rounds (0 for the echoing side), sends per fanin sender, totals
};

enum role { R_MAIN, R_PP, R_RING, R_SENDER, R_RECEIVER, R_SPAWNER, R_SPAWNEE, R_IDLE };

struct peer {
  role r;
  setup s;
  int64_t n;  // progress counter of the role
  // driver only
  char workload[32];
  long a1, a2;
  long acks_wanted, acks;
  struct timespec start;
  long rss_before;
  std::vector<uint32_t> *keep;
};

void send_int(orvane_context *ctx, uint32_t to, int64_t v) {
  orvane_send(ctx, 0, to, T_INT, 0, &v, sizeof(v));
}

void send_tag(orvane_context *ctx, uint32_t to, int tag) { orvane_send(ctx, 0, to, tag, 0, nullptr, 0); }

void send_setup(orvane_context *ctx, uint32_t to, uint32_t driver, uint32_t peer_h, int64_t count) {
  setup s = {driver, peer_h, count};
  orvane_send(ctx, 0, to, T_SETUP, 0, &s, sizeof(s));
}

uint32_t launch(orvane_context *ctx, const char *what) {
  const char *h = orvane_command(ctx, "LAUNCH", what);
  if (h == nullptr) {
    fprintf(stderr, "peerbench: cannot launch %s\n", what);
    orvane_command(ctx, "ABORT", nullptr);
    return 0;
  }
  return static_cast<uint32_t>(strtoul(h + 1, nullptr, 16));
}

long rss_bytes() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  }
  fclose(f);
  return kb * 1024;
}

double seconds_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void result(orvane_context *ctx, double value) {
  // Straight to standard output: ABORT retires the logger at once.
  printf("RESULT %.0f\n", value);
  fflush(stdout);
  orvane_command(ctx, "ABORT", nullptr);
}

// Setup of the driver, run on its first message (a timeout of 0).
void driver_setup(orvane_context *ctx, peer *p) {
  uint32_t self = orvane_context_handle(ctx);
  if (strcmp(p->workload, "pingpong") == 0) {
    uint32_t a = launch(ctx, "peerbench pp"), b = launch(ctx, "peerbench pp");
    if (!a || !b) return;
    send_setup(ctx, a, self, b, p->a1);
    send_setup(ctx, b, self, a, 0);
    p->s.peer = a;
    p->acks_wanted = 2;
  } else if (strcmp(p->workload, "ring") == 0) {
    p->keep->resize(static_cast<size_t>(p->a1));
    for (auto &h : *p->keep) {
      if (!(h = launch(ctx, "peerbench ring"))) return;
    }
    for (size_t k = 0; k < p->keep->size(); k++) {
      send_setup(ctx, (*p->keep)[k], self, (*p->keep)[(k + 1) % p->keep->size()], 0);
    }
    p->acks_wanted = p->a1;
  } else if (strcmp(p->workload, "fanin") == 0) {
    uint32_t recv = launch(ctx, "peerbench receiver");
    if (!recv) return;
    send_setup(ctx, recv, self, 0, p->a1 * p->a2);
    p->keep->resize(static_cast<size_t>(p->a1));
    for (auto &h : *p->keep) {
      if (!(h = launch(ctx, "peerbench sender"))) return;
      send_setup(ctx, h, self, recv, p->a2);
    }
    p->acks_wanted = p->a1 + 1;
  } else if (strcmp(p->workload, "fairness") == 0) {
    // The flooded service never reaches its count: only the pair's end counts.
    uint32_t flooded = launch(ctx, "peerbench receiver");
    uint32_t a = launch(ctx, "peerbench pp"), b = launch(ctx, "peerbench pp");
    if (!flooded || !a || !b) return;
    send_setup(ctx, flooded, self, 0, p->a1 + 1);
    send_setup(ctx, a, self, b, p->a2);
    send_setup(ctx, b, self, a, 0);
    p->keep->assign(1, flooded);
    p->s.peer = a;
    p->acks_wanted = 3;
  } else if (strcmp(p->workload, "spawn") == 0) {
    uint32_t spawner = launch(ctx, "peerbench spawner");
    if (!spawner) return;
    send_setup(ctx, spawner, self, 0, p->a1);
    p->s.peer = spawner;
    p->acks_wanted = 1;
  } else {
    // spawnmem, not an ack-then-go workload: the driver itself spawns.
    char what[64];
    snprintf(what, sizeof(what), "peerbench idle :%x", self);
    p->keep->reserve(static_cast<size_t>(p->a1));
    p->rss_before = rss_bytes();
    for (long i = 0; i < p->a1; i++) {
      uint32_t h = launch(ctx, what);
      if (!h) return;
      p->keep->push_back(h);
    }
  }
}

void driver_go(orvane_context *ctx, peer *p) {
  if (strcmp(p->workload, "fairness") == 0) {
    for (long i = 0; i < p->a1; i++) send_int(ctx, (*p->keep)[0], i);
  }
  clock_gettime(CLOCK_MONOTONIC, &p->start);
  if (strcmp(p->workload, "ring") == 0) {
    send_int(ctx, (*p->keep)[0], p->a2);
  } else if (strcmp(p->workload, "fanin") == 0) {
    for (uint32_t h : *p->keep) send_tag(ctx, h, T_GO);
  } else {
    send_tag(ctx, p->s.peer, T_GO);
  }
}

void driver_done(orvane_context *ctx, peer *p) {
  double s = seconds_since(p->start);
  double count = strcmp(p->workload, "ring") == 0 || strcmp(p->workload, "fairness") == 0
                     ? static_cast<double>(p->a2)
                 : strcmp(p->workload, "fanin") == 0 ? static_cast<double>(p->a1) * static_cast<double>(p->a2)
                                                     : static_cast<double>(p->a1);
  result(ctx, count / s);
}

int driver_cb(orvane_context *ctx, peer *p, int type) {
  switch (type) {
    case MTYPE_RESPONSE:
      driver_setup(ctx, p);
      break;
    case T_ACK:
      if (++p->acks == p->acks_wanted) driver_go(ctx, p);
      break;
    case T_DONE:
      driver_done(ctx, p);
      break;
    case T_READY:
      if (++p->n == p->a1) {
        long after = rss_bytes();
        result(ctx, static_cast<double>(after - p->rss_before) / static_cast<double>(p->a1));
      }
      break;
    default:
      break;
  }
  return 0;
}

int64_t int_of(const void *msg) {
  int64_t v;
  memcpy(&v, msg, sizeof(v));
  return v;
}

int actor_cb(orvane_context *ctx, peer *p, int type, uint32_t source, const void *msg, size_t sz) {
  if (type == T_SETUP && sz == sizeof(setup)) {
    memcpy(&p->s, msg, sizeof(setup));
    if (p->r == R_SPAWNER) {
      char self[16];
      snprintf(self, sizeof(self), ":%x", orvane_context_handle(ctx));
      orvane_command(ctx, "MONITOR", self);
    }
    send_tag(ctx, p->s.driver, T_ACK);
    return 0;
  }
  switch (p->r) {
    case R_PP:
      if (type == T_GO) {
        send_int(ctx, p->s.peer, 1);
      } else if (type == T_INT && sz == 8) {
        int64_t i = int_of(msg);
        if (p->s.count == 0) {
          send_int(ctx, source, i);
        } else if (i == p->s.count) {
          send_tag(ctx, p->s.driver, T_DONE);
        } else {
          send_int(ctx, p->s.peer, i + 1);
        }
      }
      break;
    case R_RING:
      if (type == T_INT && sz == 8) {
        int64_t k = int_of(msg);
        if (k > 0) {
          send_int(ctx, p->s.peer, k - 1);
        } else {
          send_tag(ctx, p->s.driver, T_DONE);
        }
      }
      break;
    case R_SENDER:
      if (type == T_GO || type == T_MORE) {
        int64_t batch = p->s.count - p->n < kFaninBatch ? p->s.count - p->n : kFaninBatch;
        for (int64_t i = 0; i < batch; i++) send_int(ctx, p->s.peer, p->n + i);
        p->n += batch;
        if (p->n < p->s.count) send_tag(ctx, orvane_context_handle(ctx), T_MORE);
      }
      break;
    case R_RECEIVER:
      if (type == T_INT && ++p->n == p->s.count) send_tag(ctx, p->s.driver, T_DONE);
      break;
    case R_SPAWNER:
      if (type == T_GO) {
        for (int64_t i = 0; i < p->s.count; i++) {
          if (!launch(ctx, "peerbench spawnee")) return 0;
        }
      } else if (type == MTYPE_EXIT && ++p->n == p->s.count) {
        send_tag(ctx, p->s.driver, T_DONE);
      }
      break;
    case R_SPAWNEE:
      // Its start: the first message it gets, sent by its own init.
      orvane_command(ctx, "EXIT", nullptr);
      break;
    default:
      break;
  }
  return 0;
}

int peer_cb(orvane_context *ctx, void *ud, int type, int, uint32_t source, const void *msg, size_t sz) {
  auto *p = static_cast<peer *>(ud);
  if (p->r == R_MAIN) return driver_cb(ctx, p, type);
  return actor_cb(ctx, p, type, source, msg, sz);
}

struct role_name {
  const char *name;
  role r;
};
constexpr role_name kRoles[] = {{"main", R_MAIN},         {"pp", R_PP},           {"ring", R_RING},
                                {"sender", R_SENDER},     {"receiver", R_RECEIVER}, {"spawner", R_SPAWNER},
                                {"spawnee", R_SPAWNEE},   {"idle", R_IDLE}};

}  // namespace

extern "C" void *peerbench_create(void) { return calloc(1, sizeof(peer)); }

extern "C" void peerbench_release(void *inst) {
  auto *p = static_cast<peer *>(inst);
  delete p->keep;
  free(p);
}

extern "C" int peerbench_init(void *inst, orvane_context *ctx, const char *parm) {
  auto *p = static_cast<peer *>(inst);
  if (parm == nullptr) return 1;
  size_t len = strcspn(parm, " ");
  bool found = false;
  for (const role_name &rn : kRoles) {
    if (strlen(rn.name) == len && strncmp(parm, rn.name, len) == 0) {
      p->r = rn.r;
      found = true;
    }
  }
  if (!found) return 1;
  orvane_callback(ctx, p, peer_cb);
  uint32_t self = orvane_context_handle(ctx);
  switch (p->r) {
    case R_MAIN: {
      const char *w = orvane_getenv("peer_workload");
      const char *args = orvane_getenv("peer_args");
      if (w == nullptr || args == nullptr) return 1;
      snprintf(p->workload, sizeof(p->workload), "%s", w);
      // Counts the workload needs, so that a wrong command line fails the
      // start (exit status 1) instead of printing a meaningless RESULT.
      int wanted = strcmp(w, "ring") == 0 || strcmp(w, "fanin") == 0 || strcmp(w, "fairness") == 0 ? 2 : 1;
      bool known = wanted == 2 || strcmp(w, "pingpong") == 0 || strcmp(w, "spawn") == 0 ||
                   strcmp(w, "spawnmem") == 0;
      int got = sscanf(args, "%ld %ld", &p->a1, &p->a2);
      if (!known || got < wanted || p->a1 < 1 || (wanted == 2 && p->a2 < 1)) {
        fprintf(stderr, "peerbench: bad workload \"%s %s\"\n", w, args);
        return 1;
      }
      p->keep = new std::vector<uint32_t>;
      orvane_command(ctx, "TIMEOUT", "0");
      break;
    }
    case R_SPAWNEE:
      send_tag(ctx, self, T_GO);
      break;
    case R_IDLE: {
      uint32_t driver = static_cast<uint32_t>(strtoul(parm + len + 2, nullptr, 16));
      send_tag(ctx, driver, T_READY);
      break;
    }
    default:
      break;
  }
  return 0;
}
