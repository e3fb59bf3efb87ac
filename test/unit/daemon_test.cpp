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
// called daemon_init (0 when it detached), everything the process and its
// detached child wrote to standard error, and the detached child's pid when
// daemon_init succeeded there.
struct Start {
  int status = -1;
  std::string err;
  int daemon_pid = 0;
};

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
  // own id into the PID file. A detached daemon reports its pid on a pipe
  // and then waits until stop().
  Start start(bool own_pid = false) {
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
  EXPECT_EQ(0, s.status);  // the starting process leaves; its child goes on
  EXPECT_EQ("", s.err);
  ASSERT_GT(s.daemon_pid, 0);
  EXPECT_EQ(std::to_string(s.daemon_pid) + "\n", pidfile_text());
  EXPECT_TRUE(locked(pidfile_));
  EXPECT_EQ("gone\n", stop());
  EXPECT_FALSE(fs::exists(pidfile_));
}

TEST_F(Daemon, AStalePidFileDoesNotStopTheStart) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"a process that has ended", std::to_string(dead) + "\n"},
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
  Start s = start(true);
  EXPECT_EQ(0, s.status);
  EXPECT_EQ("", s.err);
  ASSERT_GT(s.daemon_pid, 0);
  EXPECT_EQ(std::to_string(s.daemon_pid) + "\n", pidfile_text());
}

TEST_F(Daemon, ARunningNodeRefusesASecondOneWithoutDetaching) {
  // This test process stands for the running node.
  std::string running = std::to_string(getpid()) + "\n";
  write_pidfile(running);
  Start s = start();
  EXPECT_EQ(1, s.status);  // daemon_init returned in the starting process itself
  EXPECT_EQ("Orvane is already running, pid = " + std::to_string(getpid()) + ".\n", s.err);
  EXPECT_EQ(0, s.daemon_pid);
  EXPECT_EQ(running, pidfile_text());
}

TEST_F(Daemon, ALockHolderWinsOverALaterStart) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"0\n", "Can't lock pidfile, lock is held by pid 0.\n"},
      {"", "Can't lock and read pidfile.\n"},
  };
  for (const Case &c : cases) {
    write_pidfile(c.text);
    int fd = open(pidfile_.c_str(), O_RDONLY);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    Start s = start();
    close(fd);
    EXPECT_EQ(0, s.status);  // detached before the lock was tried
    EXPECT_EQ(c.err, s.err);
    EXPECT_EQ(0, s.daemon_pid);  // the detached child gave up
    EXPECT_EQ(c.text, pidfile_text());
    stop();
  }
}

TEST_F(Daemon, APidFileThatCannotBeCreatedIsReported) {
  pidfile_ = (dir_ / "missing" / "orvane.pid").string();
  Start s = start();
  EXPECT_EQ("Can't create pidfile [" + pidfile_ + "].\n", s.err);
  EXPECT_EQ(0, s.daemon_pid);
}

}  // namespace
