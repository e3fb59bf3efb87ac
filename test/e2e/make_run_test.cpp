// `make run` at a terminal, as a user runs it: Ctrl-C reaches the node
// alone, which stops and says why, and make ends with the node's status
// rather than reporting an interrupt; Ctrl-Z stops the whole job and a
// continued job serves on. The build itself is not redone (-o node).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_node.h"

namespace {

const std::string kSrc = ORVANE_SOURCE_DIR;

// The processes whose /proc/PID/stat matches `which` (given the parent,
// the session).
std::vector<pid_t> processes(const std::function<bool(long parent, long session)> &which) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto &entry : e2e::fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (!isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = e2e::read_file(entry.path() / "stat");
    size_t comm_end = stat.rfind(')');
    if (comm_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(comm_end + 1));
    std::string state;
    long parent, group, session;
    if (fields >> state >> parent >> group >> session && which(parent, session))
      found.push_back(std::stoi(name));
  }
  return found;
}

// Every process of session sid: make, run-node and the node, which may run
// in a process group of its own.
void kill_session(pid_t sid) {
  for (pid_t pid : processes([&](long, long session) { return session == sid; })) kill(pid, SIGKILL);
}

// In the child: make run with CONFIG, not as a part of the make that may
// be running these tests.
[[noreturn]] void exec_make_run(const std::string &config) {
  unsetenv("MAKEFLAGS");
  unsetenv("MFLAGS");
  unsetenv("MAKELEVEL");
  std::string build = "BUILD=" + e2e::kBuild, cfg = "CONFIG=" + config;
  execlp("make", "make", "--no-print-directory", "-C", kSrc.c_str(), build.c_str(), cfg.c_str(), "-o",
         "node", "run", static_cast<char *>(nullptr));
  _exit(127);
}

// make run in a terminal of its own (a new session on a pseudo-terminal),
// reading everything it writes there.
struct make_run {
  int tty = -1;
  pid_t pid = -1;
  std::string screen;

  explicit make_run(const std::string &config) {
    pid = forkpty(&tty, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // As a shell starts a foreground job: SIGINT as default (these tests
      // may run in a background job, which ignores it).
      signal(SIGINT, SIG_DFL);
      exec_make_run(config);
    }
  }
  ~make_run() {
    if (pid > 0) {
      kill_session(pid);
      waitpid(pid, nullptr, 0);
    }
    if (tty >= 0) close(tty);
  }
  make_run(const make_run &) = delete;
  make_run &operator=(const make_run &) = delete;

  // Appends what the terminal shows within ms: 1 when something came, 0
  // when nothing did, -1 once every process has closed the terminal.
  int read_some(int ms) {
    pollfd p{tty, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    char buf[4096];
    ssize_t n = read(tty, buf, sizeof(buf));
    if (n <= 0) return -1;
    screen.append(buf, size_t(n));
    return 1;
  }
  bool shows(const std::string &text, int seconds = 60) {
    e2e::wait_for([&] { return read_some(20) < 0 || screen.find(text) != std::string::npos; }, seconds);
    return screen.find(text) != std::string::npos;
  }
  void type(const char *keys) { ASSERT_EQ(ssize_t(strlen(keys)), write(tty, keys, strlen(keys))); }
  // make's wait status once it has ended (or stopped, with WUNTRACED), or
  // -1 after `seconds`.
  int wait(int options = 0, int seconds = 30) {
    int status = -1;
    e2e::wait_for(
        [&] {
          read_some(20);
          return waitpid(pid, &status, options | WNOHANG) == pid;
        },
        seconds);
    if (status != -1 && !WIFSTOPPED(status)) pid = -1;
    while (read_some(20) > 0) {
    }
    return status;
  }
};

std::string example_config(const e2e::node &dir) {
  std::string path = dir.path("config").string();
  std::ofstream(path) << e2e::read_file(kSrc + "/examples/config")
                      << "console = nil\necho_address = \"127.0.0.1:0\"\nchat_address = \"127.0.0.1:0\"\n"
                      << "webchat_address = \"127.0.0.1:0\"\n";
  return path;
}

TEST(MakeRun, CtrlCStopsTheNodeAloneAndMakeEndsWithStatusZero) {
  e2e::node dir;
  make_run run(example_config(dir));
  ASSERT_TRUE(run.shows("Ctrl-C stops the node.")) << run.screen;
  run.type("\x03");
  int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << run.screen;
  EXPECT_EQ(0, WEXITSTATUS(status)) << run.screen;
  EXPECT_NE(std::string::npos, run.screen.find("orvane: stopped by Ctrl-C (SIGINT)\r\n")) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("make: ***")) << run.screen;  // no "Interrupt"
}

TEST(MakeRun, CtrlZStopsTheJobAndTheContinuedJobServesOn) {
  e2e::node dir;
  make_run run(example_config(dir));
  ASSERT_TRUE(run.shows("Ctrl-C stops the node.")) << run.screen;
  run.type("\x1a");
  int status = run.wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(status)) << status << run.screen;
  kill(-run.pid, SIGCONT);  // what the shell's fg does
  // Serving again, in the terminal's foreground: Ctrl-C reaches the node.
  size_t banner = run.screen.find("    nc 127.0.0.1 ");
  ASSERT_NE(std::string::npos, banner) << run.screen;
  int port = std::stoi(run.screen.substr(banner + 17));
  EXPECT_EQ("again\n", e2e::echo_after_half_close(port, "again\n"));
  run.type("\x03");
  status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << run.screen;
  EXPECT_EQ(0, WEXITSTATUS(status)) << run.screen;
  EXPECT_NE(std::string::npos, run.screen.find("orvane: stopped by Ctrl-C (SIGINT)\r\n")) << run.screen;
}

// Without a terminal (a script's `make run &`, say) the node takes
// run-node's place as make's child, and keeps SIGINT ignored when it came
// so: a background command of a script is not for Ctrl-C.
TEST(MakeRun, WithoutATerminalTheNodeReplacesRunNodeAndKeepsAnIgnoredSigint) {
  e2e::node dir;
  std::string config = example_config(dir), out = dir.path("out").string();
  pid_t make = fork();
  if (make == 0) {
    setsid();  // a session without a terminal
    signal(SIGINT, SIG_IGN);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    exec_make_run(config);
  }
  struct ender {
    pid_t make;
    ~ender() {
      kill_session(make);
      waitpid(make, nullptr, 0);
    }
  } end_session{make};
  ASSERT_TRUE(e2e::wait_for([&] { return e2e::read_file(out).find("Ctrl-C stops the node.") != std::string::npos; }))
      << e2e::read_file(out);
  std::vector<pid_t> children = processes([&](long parent, long) { return parent == make; });
  ASSERT_EQ(1u, children.size());
  std::error_code ec;
  EXPECT_EQ(e2e::fs::canonical(e2e::kBuild + "/orvane"),
            e2e::fs::read_symlink("/proc/" + std::to_string(children[0]) + "/exe", ec));
  EXPECT_TRUE(e2e::in_signal_set(children[0], "SigIgn", SIGINT));
}

}  // namespace
