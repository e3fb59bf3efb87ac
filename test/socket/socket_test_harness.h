// Drives a socket server from the test thread: one poll step at a time,
// under a watchdog that posts an exit request when a step waits too long, so
// a missing result fails the test instead of hanging it. Also plain blocking
// peer sockets on the loopback interface.
#ifndef ORVANE_SOCKET_TEST_HARNESS_H
#define ORVANE_SOCKET_TEST_HARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket_server.h"

// A result copied out of the server: texts point into the server only until
// the next step, and data blocks are released here.
struct polled {
  int type = RES_NONE;
  int id = 0;
  uintptr_t opaque = 0;
  int ud = 0;
  bool has_text = false;
  std::string text;   // RES_OPEN, RES_ACCEPT, RES_ERROR
  std::string bytes;  // RES_DATA; RES_UDP: datagram followed by the sender encoding
  bool waited = false;
};

// Owner tag of the barrier request; never used for a real socket.
constexpr uintptr_t BARRIER_OPAQUE = 0xB0B;
// An id no test ever reserves (slot 65535 with the highest tag).
constexpr int NEVER_VALID_ID = 0x7FFFFFFF;

// The server's reports, recorded in order for the tests to read; the
// server calls this from the socket thread and from posting threads alike.
struct report_log {
  std::mutex mu;
  std::vector<std::string> lines;
};
inline report_log &socket_log() {
  static report_log log;
  return log;
}
inline void record_report(void *, const char *text) {
  report_log &log = socket_log();
  std::lock_guard<std::mutex> g(log.mu);
  log.lines.push_back(text);
}
// The reports made since the previous call.
inline std::vector<std::string> socket_reports() {
  report_log &log = socket_log();
  std::lock_guard<std::mutex> g(log.mu);
  std::vector<std::string> lines;
  lines.swap(log.lines);
  return lines;
}

class socket_driver {
 public:
  explicit socket_driver(uint64_t time = 0) : ss(socket_server_create(time, record_report, nullptr)) {
    watchdog_ = std::thread([this] { watch(); });
  }
  ~socket_driver() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    socket_server_release(ss);
  }
  socket_driver(const socket_driver &) = delete;
  socket_driver &operator=(const socket_driver &) = delete;

  socket_server *ss;

  polled step(int seconds = 20) {
    {
      std::lock_guard<std::mutex> g(mu_);
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      armed_ = true;
      fired_ = false;
    }
    socket_message m{};
    int more = 1;
    int type = socket_server_poll(ss, &m, &more);
    bool fired;
    {
      std::lock_guard<std::mutex> g(mu_);
      armed_ = false;
      fired = fired_;
    }
    polled r;
    r.type = type;
    r.id = m.id;
    r.opaque = m.opaque;
    r.ud = m.ud;
    r.waited = more == 0;
    if (type == RES_EXIT && fired) ADD_FAILURE() << "no result within " << seconds << " s";
    if (type == RES_DATA) {
      r.bytes.assign(m.data, m.ud);
      free(m.data);
    } else if (type == RES_UDP) {
      int addrsz = 0;
      EXPECT_NE(socket_server_udp_address(ss, &m, &addrsz), nullptr);
      r.bytes.assign(m.data, m.ud + addrsz);
      free(m.data);
    } else if ((type == RES_OPEN || type == RES_ACCEPT || type == RES_ERROR) && m.data) {
      r.has_text = true;
      r.text = m.data;
    }
    return r;
  }

  // Steps until a result of `type` (for `id`, unless -1) arrives; what comes
  // before it is appended to `seen` when given.
  polled until(int type, int id = -1, std::vector<polled> *seen = nullptr) {
    for (;;) {
      polled r = step();
      if (r.type == type && (id == -1 || r.id == id)) return r;
      if (r.type == RES_EXIT || r.type == -1) {
        ADD_FAILURE() << "step ended with " << r.type << " while waiting for " << type;
        return r;
      }
      if (seen) seen->push_back(r);
    }
  }

  // Lets the socket thread handle every request posted so far: a start for
  // an id that is never valid answers with an error, and requests are
  // handled in pipe order. Returns the results that came before it.
  std::vector<polled> sync() {
    socket_server_start(ss, BARRIER_OPAQUE, NEVER_VALID_ID);
    std::vector<polled> seen;
    polled r = until(RES_ERROR, NEVER_VALID_ID, &seen);
    EXPECT_EQ(r.opaque, BARRIER_OPAQUE);
    return seen;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> g(mu_);
    while (!quit_) {
      cv_.wait_for(g, std::chrono::milliseconds(20));
      if (armed_ && !fired_ && std::chrono::steady_clock::now() > deadline_) {
        fired_ = true;
        socket_server_exit(ss);
      }
    }
  }

  std::thread watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool fired_ = false;
  bool quit_ = false;
};

// --- plain peer sockets ----------------------------------------------------------

// Blocking reads of peers give up after a while instead of hanging a test.
inline int with_timeout(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

inline int local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr *)&a, &len);
  return ntohs(a.ss_family == AF_INET ? ((sockaddr_in *)&a)->sin_port : ((sockaddr_in6 *)&a)->sin6_port);
}

inline socklen_t loopback(int family, int port, sockaddr_storage *a) {
  memset(a, 0, sizeof(*a));
  if (family == AF_INET) {
    auto *v4 = (sockaddr_in *)a;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(*v4);
  }
  auto *v6 = (sockaddr_in6 *)a;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_addr = in6addr_loopback;
  return sizeof(*v6);
}

// A socket of `type` bound to the loopback address on a port the kernel picks.
inline int peer_socket(int family, int type, int *port) {
  int fd = with_timeout(socket(family, type, 0));
  sockaddr_storage a;
  socklen_t len = loopback(family, 0, &a);
  EXPECT_EQ(bind(fd, (sockaddr *)&a, len), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(fd, 64), 0);
  }
  *port = local_port(fd);
  return fd;
}

// A blocking connection; rcvbuf > 0 shrinks its receive buffer first, so a
// peer that does not read stalls the sender quickly.
inline int peer_connect(int port, int family = AF_INET, int rcvbuf = 0) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_storage a;
  socklen_t len = loopback(family, port, &a);
  EXPECT_EQ(connect(fd, (sockaddr *)&a, len), 0) << strerror(errno);
  return with_timeout(fd);
}

// Reads until end of stream (or an error); returns what arrived.
inline std::string read_to_end(int fd, bool *clean_end = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (clean_end) *clean_end = n == 0;
    return out;
  }
}

inline std::string read_exact(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t k = read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (k <= 0) break;
    out.append(buf, k);
  }
  return out;
}

// Reads n bytes from a peer while the test thread keeps stepping the server
// (its flushes are what sends the bytes); other results go to `seen`.
inline std::string read_while_stepping(socket_driver &d, int fd, size_t n, std::vector<polled> *seen = nullptr) {
  std::string got;
  std::thread reader([&] {
    got = read_exact(fd, n);
    socket_server_start(d.ss, BARRIER_OPAQUE, NEVER_VALID_ID);  // wakes the stepping thread
  });
  d.until(RES_ERROR, NEVER_VALID_ID, seen);
  reader.join();
  return got;
}

// Whether fd has input within ms milliseconds.
inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

inline socket_sendbuffer memory_buffer(int id, const std::string &bytes) {
  void *block = malloc(bytes.size() ? bytes.size() : 1);
  memcpy(block, bytes.data(), bytes.size());
  return socket_sendbuffer{id, SENDBUF_MEMORY, block, bytes.size()};
}

// A listener of the server, started for `owner`; returns its id and port.
inline int started_listener(socket_driver &d, uintptr_t owner, int *port, const char *host = "127.0.0.1") {
  int id = socket_server_listen(d.ss, owner, host, 0, 64);
  EXPECT_GT(id, 0);
  socket_server_start(d.ss, owner, id);
  polled r = d.until(RES_OPEN, id);
  EXPECT_EQ(r.text, "start");
  *port = socket_server_local_address(d.ss, id, nullptr, 0);
  EXPECT_GT(*port, 0);
  return id;
}

// An accepted connection, started for `owner`, and its peer descriptor.
inline int accepted_connection(socket_driver &d, int port, uintptr_t owner, int *peer, int rcvbuf = 0,
                               bool start = true) {
  *peer = peer_connect(port, AF_INET, rcvbuf);
  polled r = d.until(RES_ACCEPT);
  int id = r.ud;
  if (start) {
    socket_server_start(d.ss, owner, id);
    polled o = d.until(RES_OPEN, id);
    EXPECT_EQ(o.text, "start");
    EXPECT_EQ(o.opaque, owner);
  }
  return id;
}

// Bytes that tell their own offset, so a reordering or a gap shows.
inline std::string pattern(size_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((offset + i) * 131 % 251);
  return s;
}

#endif
