#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "orvane_daemon.h"

namespace fs = std::filesystem;

namespace {

std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, n);
  }
  return out;
}

// What one start in daemon mode did: the exit status of the process that
// called daemon_init (it waits until the node has started or failed),
// everything the process and its detached child wrote to standard error,
// and the detached child's pid when it started.
struct Start {
  int status = -1;
  std::string err;
  int daemon_pid = 0;
};

// What the detached child does after daemon_init: start (daemon_started),
// or fail before that as a node whose logger cannot be launched does.
enum class Then { start, fail };

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-daemon-XXXXXX";
    dir_ = mkdtemp(tmpl);
    pidfile_ = (dir_ / "orvane.pid").string();
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  void write_pidfile(const std::string &text) { std::ofstream(pidfile_) << text; }
  std::string pidfile_text() {
    std::ifstream in(pidfile_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs daemon_init in a child; with `own_pid`, the child first writes its
  // own id into the PID file. A started daemon reports its pid on a pipe
  // and then waits until stop(); `before_started` runs in the detached
  // child before it says it has started.
  Start start(Then then = Then::start, bool own_pid = false,
              const std::function<void()> &before_started = [] {}) {
    int err[2], report[2], control[2];
    EXPECT_EQ(0, pipe(err));
    EXPECT_EQ(0, pipe(report));
    EXPECT_EQ(0, pipe(control));
    pid_t child = fork();
    if (child == 0) {
      close(err[0]);
      close(report[0]);
      close(control[1]);
      dup2(err[1], 2);
      close(err[1]);
      if (own_pid) {
        FILE *f = fopen(pidfile_.c_str(), "w");
        fprintf(f, "%d\n", getpid());
        fclose(f);
      }
      int r = daemon_init(pidfile_.c_str());
      if (r != 0) _exit(r);
      if (then == Then::fail) {
        fprintf(stderr, "Can't launch logger service\n");
        _exit(3);
      }
      before_started();
      if (daemon_started() != 0) _exit(2);
      std::string pid = std::to_string(getpid()) + "\n";
      if (write(report[1], pid.data(), pid.size()) < 0) _exit(2);
      char c;
      while (read(control[0], &c, 1) > 0) {
      }
      daemon_exit(pidfile_.c_str());
      if (write(report[1], "gone\n", 5) < 0) _exit(2);
      _exit(0);
    }
    close(err[1]);
    close(report[1]);
    close(control[0]);
    Start s;
    EXPECT_EQ(child, waitpid(child, &s.status, 0));
    s.status = WIFEXITED(s.status) ? WEXITSTATUS(s.status) : -1;
    s.err = read_fd(err[0]);  // EOF once the child has exited and any daemon redirected
    close(err[0]);
    report_ = report[0];
    control_ = control[1];
    char buf[32];
    ssize_t n = read(report_, buf, sizeof(buf) - 1);
    if (n > 0) {
      buf[n] = 0;
      s.daemon_pid = atoi(buf);
    }
    return s;
  }

  // Lets the daemon stop normally; returns what it said after daemon_exit.
  std::string stop() {
    if (control_ < 0) return "";
    close(control_);
    control_ = -1;
    std::string rest = read_fd(report_);
    close(report_);
    return rest;
  }

  static bool locked(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }

  fs::path dir_;
  std::string pidfile_;
  int report_ = -1;
  int control_ = -1;
};

TEST_F(Daemon, DetachesWritesAndLocksThePidFileAndRemovesItOnANormalStop) {
  Start s = start();
  EXPECT_EQ(0, s.status);  // the starting process leaves once the node has started
  EXPECT_EQ("", s.err);
  ASSERT_GT(s.daemon_pid, 0);
  EXPECT_NE(getpid(), getsid(s.daemon_pid));  // a session of its own, no terminal
  EXPECT_EQ(std::to_string(s.daemon_pid) + "\n", pidfile_text());
  EXPECT_TRUE(locked(pidfile_));
  EXPECT_EQ("gone\n", stop());
  EXPECT_FALSE(fs::exists(pidfile_));
}

// Only the lock tells whether a node runs: a file that nobody holds is
// overwritten, whichever process its number names, a live one included.
TEST_F(Daemon, APidFileNobodyHoldsDoesNotStopTheStart) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"a process that has ended", std::to_string(dead) + "\n"},
      {"a live process (init)", "1\n"},
      {"a live process (this test)", std::to_string(getpid()) + "\n"},
      {"zero", "0\n"},
      {"no number", "orvane\n"},
      {"nothing", ""},
      {"an id beyond any process, longer than ours", "4194305\n77\n"},
  };
  for (const Case &c : cases) {
    write_pidfile(c.text);
    Start s = start();
    EXPECT_EQ(0, s.status) << c.what;
    EXPECT_EQ("", s.err) << c.what;
    ASSERT_GT(s.daemon_pid, 0) << c.what;
    // Overwritten with nothing of the old text left behind.
    EXPECT_EQ(std::to_string(s.daemon_pid) + "\n", pidfile_text()) << c.what;
    EXPECT_EQ("gone\n", stop()) << c.what;
  }
}

TEST_F(Daemon, APidFileWithTheStartingProcessOwnIdDoesNotStopTheStart) {
  Start s = start(Then::start, true);
  EXPECT_EQ(0, s.status);
  EXPECT_EQ("", s.err);
  ASSERT_GT(s.daemon_pid, 0);
  EXPECT_EQ(std::to_string(s.daemon_pid) + "\n", pidfile_text());
}

// This test process holds the lock, standing for the running node.
TEST_F(Daemon, TheLockHolderRefusesASecondNodeWithoutDetaching) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {std::to_string(getpid()) + "\n",
       "Orvane is already running, pid = " + std::to_string(getpid()) + ".\n"},
      {"0\n", "Can't lock and read pidfile.\n"},
      {"", "Can't lock and read pidfile.\n"},
  };
  for (const Case &c : cases) {
    write_pidfile(c.text);
    int fd = open(pidfile_.c_str(), O_RDONLY);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    Start s = start();
    close(fd);
    EXPECT_EQ(1, s.status);  // daemon_init returned in the starting process itself
    EXPECT_EQ(c.err, s.err);
    EXPECT_EQ(0, s.daemon_pid);
    EXPECT_EQ(c.text, pidfile_text());
    stop();
  }
}

TEST_F(Daemon, APidFileThatCannotBeCreatedFailsTheStart) {
  pidfile_ = (dir_ / "missing" / "orvane.pid").string();
  Start s = start();
  EXPECT_EQ(1, s.status);
  EXPECT_EQ("Can't create pidfile [" + pidfile_ + "].\n", s.err);
  EXPECT_EQ(0, s.daemon_pid);
}

// A node that fails before it has started: the starting process exits with
// its status, its reason reached standard error, no PID file is left.
TEST_F(Daemon, AStartThatFailsAfterDetachingIsReportedAndLeavesNoPidFile) {
  Start s = start(Then::fail);
  EXPECT_EQ(3, s.status);
  EXPECT_EQ("Can't launch logger service\n", s.err);
  EXPECT_EQ(0, s.daemon_pid);
  EXPECT_FALSE(fs::exists(pidfile_));
}

// A program the node runs does not inherit the lock: once the node has
// gone, however it ended, the next one may start while the program runs on.
TEST_F(Daemon, ProgramsTheNodeRunsDoNotKeepTheLock) {
  int pid_pipe[2];
  ASSERT_EQ(0, pipe(pid_pipe));
  Start s = start(Then::start, false, [&] {
    pid_t p = fork();
    if (p == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);  // the test reads the node's standard error to its end
      execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
      _exit(127);
    }
    if (write(pid_pipe[1], &p, sizeof p) < 0) _exit(2);
  });
  close(pid_pipe[1]);
  pid_t program = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof program), read(pid_pipe[0], &program, sizeof program));
  close(pid_pipe[0]);
  ASSERT_GT(s.daemon_pid, 0);
  kill(s.daemon_pid, SIGKILL);  // no normal stop: the file stays
  // Bounded well below the program's 30 s, so an inherited lock fails.
  bool released = false;
  for (int i = 0; i < 500 && !released; i++) {
    released = !locked(pidfile_);
    if (!released) usleep(20000);
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(0, kill(program, 0));  // the program still runs
  EXPECT_TRUE(fs::exists(pidfile_));
  kill(program, SIGKILL);  // it holds the test's pipes too
}

}  // namespace
