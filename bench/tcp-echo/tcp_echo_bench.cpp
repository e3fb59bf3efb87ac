// TCP echo over loopback: 64 connections, each sending 64 bytes and waiting
// for their echo before the next, for 5 seconds. The same load runs against
// a minimal single-threaded epoll echo server (the ceiling), against an
// echo server on the socket server, driven by one thread, and against the
// Lua echo service (examples/echo.lua) in a real node (build/orvane).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "socket_server.h"

namespace {

// Each connection has exactly one 64-byte message outstanding, so at most 64 round trips are in
// flight.
constexpr int CONNECTIONS = 64;
constexpr int MESSAGE = 64;
constexpr double SECONDS = 5.0;

using clock_type = std::chrono::steady_clock;

// Adds O_NONBLOCK to the existing flags instead of replacing them.
void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Port 0 lets bind pick a free port, which getsockname then reports.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct load_result {
  double round_trips_per_second;
  double p50_us;
  double p99_us;
};

// The load generator: one epoll loop over every connection.
load_result run_load(int port) {
  // received counts echo bytes gathered since the last complete message; sent is when the
  // outstanding message was written.
  struct conn {
    int fd;
    int received;
    clock_type::time_point sent;
  };
  std::vector<conn> conns(CONNECTIONS);
  int ep = epoll_create1(0);
  char message[MESSAGE];
  memset(message, 'e', sizeof(message));
  // connect runs while the socket is still blocking, so every connection is established before
  // timing starts; a failure exits with status 1.
  for (int i = 0; i < CONNECTIONS; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
      perror("connect");
      exit(1);
    }
    nodelay(fd);
    nonblocking(fd);
    conns[i] = conn{fd, 0, {}};
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The connection's index goes into the event, so a ready event maps straight to its conns
    // entry.
    ev.data.u32 = (uint32_t)i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<uint32_t> latencies_ns;
  // Reserving 4 << 20 (4,194,304) samples keeps reallocation out of the timed loop until that many
  // round trips have completed.
  latencies_ns.reserve(4 << 20);
  auto start = clock_type::now();
  auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(SECONDS));
  for (conn &c : conns) {
    c.sent = clock_type::now();
    if (write(c.fd, message, MESSAGE) != MESSAGE) exit(2);
  }
  epoll_event events[CONNECTIONS];
  bool running = true;
  while (running) {
    // The 1000 ms timeout lets the deadline be rechecked even when no echo arrives.
    int n = epoll_wait(ep, events, CONNECTIONS, 1000);
    auto now = clock_type::now();
    // Once the deadline has passed, echoes in this batch are still recorded but nothing new is
    // sent, and the loop ends after this pass; echoes still in flight are never read.
    if (now >= end) running = false;
    for (int i = 0; i < n; i++) {
      conn &c = conns[events[i].data.u32];
      char buf[MESSAGE * 4];
      ssize_t k = read(c.fd, buf, sizeof(buf));
      // Nothing read (EAGAIN, error or a closed peer) leaves the connection without a new send.
      if (k <= 0) continue;
      c.received += (int)k;
      if (c.received < MESSAGE) continue;
      // Subtracting keeps any surplus bytes; for example, reads of 40 and then 24 bytes give 40
      // (wait), then 64, then 0 with one sample recorded.
      c.received -= MESSAGE;
      // Latency runs from the write to this batch's wake-up time, which is shared by every event
      // in the batch.
      latencies_ns.push_back((uint32_t)std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent).count());
      if (running) {
        c.sent = now;
        if (write(c.fd, message, MESSAGE) != MESSAGE) exit(2);
      }
    }
  }
  // Elapsed time is measured after the loop, so it includes the final pass past the 5 s deadline.
  double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  for (conn &c : conns) close(c.fd);
  close(ep);
  std::sort(latencies_ns.begin(), latencies_ns.end());
  load_result r{};
  r.round_trips_per_second = latencies_ns.size() / elapsed;
  if (!latencies_ns.empty()) {
    // Nearest-rank percentiles: with 1000 samples these are indexes 500 and 990; with no samples
    // both stay 0 from r{}.
    r.p50_us = latencies_ns[latencies_ns.size() / 2] / 1000.0;
    r.p99_us = latencies_ns[latencies_ns.size() * 99 / 100] / 1000.0;
  }
  return r;
}

// --- the ceiling: the least an epoll echo server can do ---------------------------

struct plain_server {
  int listen_fd;
  int port;
  // An eventfd that main writes to so that the blocked server loop wakes up and returns.
  int stop_fd;
  std::thread thread;
};

// Registrations are level-triggered (EPOLLIN without EPOLLET), so a listener or socket with unread
// data is reported again on the next wait.
void plain_echo_loop(int listen_fd, int stop_fd) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  ev.data.fd = stop_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);
  epoll_event events[64];
  char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == stop_fd) {
        close(ep);
        return;
      }
      if (fd == listen_fd) {
        int c = accept(listen_fd, nullptr, nullptr);
        if (c < 0) continue;
        nonblocking(c);
        nodelay(c);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      // A read of 0 or an error closes the socket, which also drops it from the epoll set.
      ssize_t k = read(fd, buf, sizeof(buf));
      if (k <= 0) {
        close(fd);
        continue;
      }
      // Echoes of 64 bytes always fit the socket buffer of a client that
      // waits for them, so a short write cannot happen in this load.
      if (write(fd, buf, k) != k) close(fd);
    }
  }
}

load_result bench_plain() {
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = loopback(0);
  bind(listen_fd, (sockaddr *)&a, sizeof(a));
  listen(listen_fd, 128);
  socklen_t len = sizeof(a);
  getsockname(listen_fd, (sockaddr *)&a, &len);
  // Writing 1 to the eventfd counter makes it readable; the server is joined before either
  // descriptor is closed.
  int stop_fd = eventfd(0, 0);
  std::thread server(plain_echo_loop, listen_fd, stop_fd);
  load_result r = run_load(ntohs(a.sin_port));
  uint64_t one64 = 1;
  if (write(stop_fd, &one64, sizeof(one64)) != sizeof(one64)) exit(3);
  server.join();
  close(stop_fd);
  close(listen_fd);
  return r;
}

// --- the socket server, driven by one thread ---------------------------------------

void orvane_echo_loop(socket_server *ss) {
  socket_message m;
  for (;;) {
    // Returning on RES_EXIT is what lets bench_orvane's join complete after socket_server_exit.
    switch (socket_server_poll(ss, &m, nullptr)) {
      case RES_EXIT:
        return;
      case RES_ACCEPT:
        // On RES_ACCEPT, m.ud carries the new connection's id, as in peerecho's listener.
        socket_server_start(ss, 1, m.ud);
        socket_server_nodelay(ss, m.ud);
        break;
      case RES_DATA: {
        // The block read is handed back as the send buffer: no copy.
        socket_sendbuffer b{m.id, SENDBUF_MEMORY, m.data, (size_t)m.ud};
        socket_server_send(ss, &b);
        break;
      }
      default:
        break;
    }
  }
}

load_result bench_orvane() {
  socket_server *ss = socket_server_create(0, nullptr, nullptr);
  int lid = socket_server_listen(ss, 1, "127.0.0.1", 0, 128);
  socket_server_start(ss, 1, lid);
  socket_message m;
  // The listener must report RES_OPEN before its local port can be read; otherwise the process
  // exits with status 4.
  if (socket_server_poll(ss, &m, nullptr) != RES_OPEN) exit(4);
  int port = socket_server_local_address(ss, lid, nullptr, 0);
  std::thread server(orvane_echo_loop, ss);
  load_result r = run_load(port);
  // The order is exit, join, then release, so the poll thread is gone before ss is freed.
  socket_server_exit(ss);
  server.join();
  socket_server_release(ss);
  return r;
}

// The Lua echo service in a node of its own; its port is read from the log.
load_result bench_lua() {
  const std::string build = ORVANE_BUILD_DIR, src = ORVANE_SOURCE_DIR;
  char tmpl[] = "/tmp/orvane-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/config") << "cpath = \"" << build << "/cservice/?.so\"\n"
                                 << "logger = \"" << dir << "/log\"\n"
                                 << "bootstrap = \"orlua bootstrap\"\n"
                                 << "start = \"echo\"\n"
                                 << "echo_address = \"127.0.0.1:0\"\n"
                                 << "luaservice = \"" << src << "/service/?.lua;" << src << "/examples/?.lua\"\n"
                                 << "lua_path = \"" << src << "/lualib/?.lua\"\n"
                                 << "lualoader = \"" << src << "/lualib/loader.lua\"\n";
  // The child becomes the node; if exec fails, _exit(127) skips the parent's exit handlers and
  // stdio buffers.
  pid_t pid = fork();
  if (pid == 0) {
    std::string exe = build + "/orvane", config = dir + "/config";
    execl(exe.c_str(), exe.c_str(), config.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // With echo_address on port 0, the node picks the port itself, and the benchmark learns it from
  // the log line.
  const std::string mark = "echo: listening on 127.0.0.1:";
  int port = 0;
  // The log is polled up to 500 times, 10 ms apart, which is about 5 s.
  for (int i = 0; i < 500 && port == 0; i++) {
    std::ifstream in(dir + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    size_t at = ss.str().find(mark);
    if (at != std::string::npos) port = atoi(ss.str().c_str() + at + mark.size());
    else usleep(10000);
  }
  if (port == 0) {
    fprintf(stderr, "the Lua echo service did not start (see %s/log)\n", dir.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    exit(5);
  }
  load_result r = run_load(port);
  // SIGKILL stops the node at once, and waitpid reaps it before the files are removed.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::remove((dir + "/log").c_str());
  std::remove((dir + "/config").c_str());
  rmdir(dir.c_str());
  return r;
}

// ratio compares against the plain epoll rate, so the ceiling line itself prints 1.00.
void print(const char *name, const load_result &r, const load_result &ceiling) {
  printf("%-28s %10.0f round trips/s  p50 %7.1f us  p99 %7.1f us  ratio %.2f\n", name, r.round_trips_per_second,
         r.p50_us, r.p99_us, r.round_trips_per_second / ceiling.round_trips_per_second);
}

}  // namespace

int main() {
  printf("tcp echo: %d connections x %d bytes, %.0f s each, loopback, %u cores\n", CONNECTIONS, MESSAGE, SECONDS,
         std::thread::hardware_concurrency());
  // The three servers run one after another, so no two loads compete for the CPU.
  load_result plain = bench_plain();
  load_result orvane = bench_orvane();
  load_result lua = bench_lua();
  print("plain epoll echo (ceiling)", plain, plain);
  print("socket_server echo", orvane, plain);
  print("Lua echo service", lua, plain);
  printf("Lua echo / socket_server echo: %.2f\n", lua.round_trips_per_second / orvane.round_trips_per_second);
  return 0;
}
