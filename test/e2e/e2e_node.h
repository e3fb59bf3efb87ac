// A node process for end-to-end tests: its own temp folder, a generated
// configuration, standard output and error captured, killed if still
// running when the test ends.
#ifndef ORVANE_E2E_NODE_H
#define ORVANE_E2E_NODE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

struct node {
  fs::path dir;
  pid_t pid = -1;
  int status = -1;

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
