// UDP receive rate of a service in a real node: starts build/orvane with the
// udprecv module as bootstrap, floods its UDP socket on loopback with 64-byte
// datagrams from one or two sender threads, and reports how many the service
// counted per second of its receive window, next to what was sent and lost.
// Before each node run the same flood goes to a plain blocking recv loop in
// the driver, as a reference for what the kernel and the machine deliver.
//
//   bench_udp [-t THREADS] [-s SECONDS] [-n MAX_PER_SENDER]
//
// THREADS: worker threads of the node (default 4); SECONDS: sending time of
// each run (default 3); MAX_PER_SENDER: datagrams each sender stops after
// (default 20,000,000). Each run starts a fresh node.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;
constexpr int DATAGRAM = 64;  // the size the udprecv module counts

struct options {
  int threads = 4;
  double seconds = 3.0;
  long max_per_sender = 20000000;
};

struct run_plan {
  int senders;
  bool blocking;
};

struct sender_result {
  long sent = 0;
  long would_block = 0;  // non-blocking sends refused with EAGAIN, retried
  long errors = 0;       // other failed sends (ENOBUFS, ECONNREFUSED, ...)
};

struct service_count {
  long long count = -1;
  long long first_ns = 0;
  long long last_ns = 0;
};

long long monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The kernel's count of datagrams dropped for a full receive buffer, for the
// whole network namespace ("Udp: ... RcvbufErrors ..." in /proc/net/snmp);
// -1 when it cannot be read.
long long udp_rcvbuf_errors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp: ", 0) != 0 || !std::getline(in, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return atoll(value.c_str());
    }
  }
  return -1;
}

// The driver's control socket: receives the service's announcement and its
// answers, with a short receive timeout so every wait is bounded.
struct control {
  int fd = -1;
  int port = 0;
};

bool control_open(control *c) {
  c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return false;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  timeval tv{0, 100000};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (bind(c->fd, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(c->fd, (sockaddr *)&a, &len) != 0) return false;
  c->port = ntohs(a.sin_port);
  return true;
}

// One datagram within the receive timeout, NUL-terminated; its length or -1.
ssize_t control_receive(const control &c, char *buf, size_t size, sockaddr_in *from) {
  socklen_t len = sizeof(*from);
  ssize_t n = recvfrom(c.fd, buf, size - 1, 0, (sockaddr *)from, &len);
  if (n >= 0) buf[n] = '\0';
  return n;
}

// Asks the service for its count, retrying while no answer comes (a command
// may be lost behind a full receive buffer like any datagram).
service_count ask_count(const control &c, const sockaddr_in &service) {
  service_count r;
  for (int attempt = 0; attempt < 20 && r.count < 0; attempt++) {
    sendto(c.fd, "report", 6, 0, (const sockaddr *)&service, sizeof(service));
    char buf[128];
    sockaddr_in from;
    while (control_receive(c, buf, sizeof(buf), &from) > 0) {
      if (sscanf(buf, "%lld %lld %lld", &r.count, &r.first_ns, &r.last_ns) == 3) break;
      r.count = -1;
    }
  }
  return r;
}

void send_loop(int fd, bool blocking, long max, long long deadline_ns, const std::atomic<bool> *go,
               sender_result *r) {
  char datagram[DATAGRAM];
  memset(datagram, 'd', sizeof(datagram));
  while (!go->load(std::memory_order_acquire)) {
  }
  // Reading the clock every datagram would cost as much as a send; every
  // 256th is precise enough for a run of seconds.
  for (long i = 0; r->sent < max; i++) {
    if ((i & 255) == 0 && monotonic_ns() >= deadline_ns) break;
    if (send(fd, datagram, sizeof(datagram), blocking ? 0 : MSG_DONTWAIT) == DATAGRAM) {
      r->sent++;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r->would_block++;
    } else {
      r->errors++;
    }
  }
}

pid_t start_node(const std::string &dir, const options &o, int reply_port) {
  std::string config = dir + "/config";
  std::ofstream(config) << "thread = " << o.threads << "\n"
                        << "cpath = \"" << kBuild << "/cservice/?.so;" << kBuild << "/bench-modules/?.so\"\n"
                        << "logger = \"" << dir << "/log\"\n"
                        << "bootstrap = \"udprecv\"\n"
                        << "udprecv_reply = " << reply_port << "\n";
  std::string out = dir + "/out";
  std::string node = kBuild + "/orvane";
  char *argv[] = {node.data(), config.data(), nullptr};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A node the driver no longer drives would wait for "stop" forever: it
    // goes when the driver goes, however the driver ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execv(node.c_str(), argv);
    _exit(127);
  }
  return pid;
}

// Waits up to limit_ms for the node to end; kills it when it does not.
// True when it ended by itself with status 0.
bool wait_node(pid_t pid, int limit_ms) {
  int status = 0;
  for (int waited = 0; waited < limit_ms; waited += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

struct flood_result {
  sender_result total;
  long long start_ns;
  long long end_ns;
};

// The senders of one plan, each on its own socket connected to `to`, for the
// configured time or count.
flood_result flood(const sockaddr_in &to, const options &o, const run_plan &plan) {
  std::vector<int> fds;
  for (int i = 0; i < plan.senders; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd, (const sockaddr *)&to, sizeof(to));
    fds.push_back(fd);
  }
  std::vector<sender_result> results(plan.senders);
  std::vector<std::thread> senders;
  std::atomic<bool> go{false};
  flood_result f;
  f.start_ns = monotonic_ns();
  long long deadline_ns = f.start_ns + static_cast<long long>(o.seconds * 1e9);
  for (int i = 0; i < plan.senders; i++) {
    senders.emplace_back(send_loop, fds[i], plan.blocking, o.max_per_sender, deadline_ns, &go, &results[i]);
  }
  go.store(true, std::memory_order_release);
  for (std::thread &t : senders) t.join();
  f.end_ns = monotonic_ns();
  for (int fd : fds) close(fd);
  for (const sender_result &r : results) {
    f.total.sent += r.sent;
    f.total.would_block += r.would_block;
    f.total.errors += r.errors;
  }
  return f;
}

void print_result(const char *receiver, const flood_result &f, const service_count &count, long long drops) {
  double send_s = (f.end_ns - f.start_ns) / 1e9;
  double window_s = (count.last_ns - count.first_ns) / 1e9;
  long sent = f.total.sent;
  printf("  %s\n", receiver);
  printf("    sent      %10ld in %.2f s = %8.0f /s  (would block %ld, errors %ld)\n", sent, send_s, sent / send_s,
         f.total.would_block, f.total.errors);
  if (count.count < 0) {
    printf("    received  ? (no answer)\n");
    return;
  }
  printf("    received  %10lld in %.2f s = %8.0f /s  (window: first to last datagram counted; the last "
         "%.1f ms after sending ended)\n",
         count.count, window_s, window_s > 0 ? count.count / window_s : 0.0, (count.last_ns - f.end_ns) / 1e6);
  printf("    lost      %10lld = %.1f %%  (kernel receive-buffer drops in this network namespace: %lld)\n",
         sent - count.count, sent ? 100.0 * (sent - count.count) / sent : 0.0, drops);
}

// The reference: one thread of the driver receiving on a plain socket with
// the same default buffer, counting as the service does.
void plain_receive(int fd, const std::atomic<bool> *done, service_count *count) {
  char buf[65536];
  count->count = 0;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n == DATAGRAM) {
      long long now = monotonic_ns();
      if (count->count++ == 0) count->first_ns = now;
      count->last_ns = now;
    } else if (n < 0 && done->load(std::memory_order_acquire)) {
      return;  // the receive timeout after the senders ended: drained
    }
  }
}

void run_plain(const options &o, const run_plan &plan) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
    perror("bench_udp: plain receiver");
    close(fd);
    return;
  }
  std::atomic<bool> done{false};
  service_count count;
  long long drops_before = udp_rcvbuf_errors();
  std::thread receiver(plain_receive, fd, &done, &count);
  flood_result f = flood(a, o, plan);
  done.store(true, std::memory_order_release);
  receiver.join();
  close(fd);
  print_result("plain recv loop (reference)", f, count, udp_rcvbuf_errors() - drops_before);
}

// One node, one flood. Returns false when the node could not be driven.
bool run_node(const std::string &dir, const options &o, const run_plan &plan) {
  control c;
  if (!control_open(&c)) {
    perror("bench_udp: control socket");
    return false;
  }
  pid_t node = start_node(dir, o, c.port);
  if (node < 0) {
    fprintf(stderr, "bench_udp: cannot start %s/orvane\n", kBuild.c_str());
    close(c.fd);
    return false;
  }
  // The service announces itself from its own socket: the source address of
  // that datagram is where to send.
  sockaddr_in service{};
  char buf[128];
  bool ready = false;
  for (int i = 0; i < 50 && !ready; i++) {
    ready = control_receive(c, buf, sizeof(buf), &service) > 0 && strcmp(buf, "udprecv ready") == 0;
  }
  if (!ready) {
    fprintf(stderr, "bench_udp: no announcement from the node (see %s/log and %s/out)\n", dir.c_str(),
            dir.c_str());
    wait_node(node, 0);
    close(c.fd);
    return false;
  }
  long long drops_before = udp_rcvbuf_errors();
  flood_result f = flood(service, o, plan);
  // The count settles once the service has worked through its queue; the
  // answer to "report" comes after every datagram received before it.
  service_count count = ask_count(c, service);
  for (int i = 0; i < 30; i++) {
    usleep(100000);
    service_count again = ask_count(c, service);
    if (again.count == count.count) break;
    count = again;
  }
  long long drops = udp_rcvbuf_errors() - drops_before;
  sendto(c.fd, "stop", 4, 0, (const sockaddr *)&service, sizeof(service));
  bool clean = wait_node(node, 5000);
  close(c.fd);
  char receiver[64];
  snprintf(receiver, sizeof(receiver), "udprecv service, node with %d worker threads", o.threads);
  print_result(receiver, f, count, drops);
  if (!clean) printf("    the node did not stop cleanly (see %s/log and %s/out)\n", dir.c_str(), dir.c_str());
  return count.count >= 0 && clean;
}

bool parse(int argc, char *argv[], options *o) {
  int c;
  while ((c = getopt(argc, argv, "t:s:n:")) != -1) {
    switch (c) {
      case 't':
        o->threads = atoi(optarg);
        break;
      case 's':
        o->seconds = atof(optarg);
        break;
      case 'n':
        o->max_per_sender = atol(optarg);
        break;
      default:
        return false;
    }
  }
  return optind == argc && o->threads > 0 && o->seconds > 0 && o->seconds <= 60 && o->max_per_sender > 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: bench_udp [-t THREADS] [-s SECONDS (0-60)] [-n MAX_PER_SENDER]\n");
    return 2;
  }
  char tmpl[] = "/tmp/orvane-udp-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  printf("udp receive: %d-byte datagrams over loopback to one service, %.0f s per run, at most %ld per sender\n",
         DATAGRAM, o.seconds, o.max_per_sender);
  bool ok = true;
  for (run_plan plan : {run_plan{1, true}, run_plan{2, true}, run_plan{2, false}}) {
    printf("%d sender%s, %s sends:\n", plan.senders, plan.senders > 1 ? "s" : "",
           plan.blocking ? "blocking" : "non-blocking");
    run_plain(o, plan);
    ok = run_node(dir, o, plan) && ok;
    fflush(stdout);
  }
  if (ok) {
    for (const char *f : {"/config", "/log", "/out"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
  return ok ? 0 : 1;
}
