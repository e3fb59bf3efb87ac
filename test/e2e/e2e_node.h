// A node process for end-to-end tests: its own temp folder, a generated
// configuration, standard output and error captured, killed if still
// running when the test ends.
#ifndef ORVANE_E2E_NODE_H
#define ORVANE_E2E_NODE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

inline const std::string kBuild = ORVANE_BUILD_DIR;
inline const std::string kCpath = kBuild + "/cservice/?.so;" + kBuild + "/test-modules/?.so";

inline std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Polls until cond holds or the deadline passes; never a timing assertion,
// only a bound on how long a broken node can keep the test waiting.
inline bool wait_for(const std::function<bool()> &cond, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A loopback port of the socket type (SOCK_DGRAM, SOCK_STREAM) that is
// free right now (bound, read back, released).
inline int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline int free_udp_port() { return free_port(SOCK_DGRAM); }

// Deterministic bytes of every value, so that any loss or reordering shows.
inline std::string pattern(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = char(rng() & 0xff);
  return s;
}

// A blocking loopback connection to port, reads bounded by a timeout (a
// broken node fails the test instead of hanging it); -1 when refused.
inline int connect_loopback(int port, int timeout_s = 30) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// What an echo server sends back to a client that writes `data`, ends its
// stream (shutdown for writing, as nc -N and many batch clients do) and
// reads until the server's end of stream.
inline std::string echo_after_half_close(int port, const std::string &data) {
  int fd = connect_loopback(port);
  if (fd < 0) return "(refused)";
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::string back;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) back.append(buf, size_t(n));
  writer.join();
  close(fd);
  return back;
}

inline long rss_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Whether process pid has signal sig in one of the signal sets of its
// status: "SigCgt" (a handler is installed), "SigIgn" (ignored).
inline bool in_signal_set(pid_t pid, const std::string &set, int sig) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(set + ":");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + set.size() + 1), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// Memory bounds are checked on the node's own allocator only: a sanitizer's
// allocator keeps freed blocks in quarantine, so there the resident size
// follows the traffic rather than what the node holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif

// Sends on fd without ever reading until the server stops taking bytes (no
// progress for two seconds), the connection fails, or `cap` bytes have
// gone; returns the bytes sent.
inline size_t send_without_reading(int fd, size_t cap, const std::string &block) {
  size_t sent = 0;
  int idle_ms = 0;
  while (sent < cap && idle_ms < 2000) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) {
      idle_ms += 100;
      continue;
    }
    ssize_t k = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && errno != EAGAIN) break;
    if (k > 0) {
      sent += size_t(k);
      idle_ms = 0;
    }
  }
  return sent;
}

struct node {
  fs::path dir;
  pid_t pid = -1;
  int status = -1;
  bool ignore_interrupt = false;  // start it with SIGINT ignored, as `node &` in a script does

  node() {
    char tmpl[] = "/tmp/orvane-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~node() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  node(const node &) = delete;
  node &operator=(const node &) = delete;

  fs::path path(const std::string &name) const { return dir / name; }

  // Writes the configuration (cpath first, so the config may override it)
  // and starts the node with it, in `cwd` or the node's folder.
  void start(const std::string &config, const std::string &cwd = "") {
    std::ofstream(path("config")) << "cpath = \"" << kCpath << "\"\n" << config;
    pid = fork();
    if (pid == 0) {
      if (chdir(cwd.empty() ? dir.c_str() : cwd.c_str()) != 0) _exit(126);
      int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (ignore_interrupt) signal(SIGINT, SIG_IGN);
      std::string exe = kBuild + "/orvane";
      execl(exe.c_str(), exe.c_str(), path("config").c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
  }

  // Waits for the process to end: its exit status, 128 + signal, or -1
  // when it was still running after `seconds` (it is killed then).
  int wait(int seconds = 30) {
    bool ended = wait_for(
        [&] {
          int st;
          if (waitpid(pid, &st, WNOHANG) != pid) return false;
          status = st;
          pid = -1;
          return true;
        },
        seconds);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string log() const { return read_file(path("log")); }
  std::string out() const { return read_file(path("stdout")); }
  std::string err() const { return read_file(path("stderr")); }
};

}  // namespace e2e

#endif
