// End-to-end tests of daemon mode: a real node detaches, holds its locked
// PID file while it runs, refuses a second node, and removes the file when
// it stops normally. The node waits (bootstrap "e2esvc wait") until the test
// creates the file "stop" in its folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;

std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until cond holds; the bound only keeps a broken node from hanging
// the test, it asserts nothing about speed.
bool eventually(const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-daemon-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "config")
        << "cpath = \"" << kBuild << "/cservice/?.so;" << kBuild << "/test-modules/?.so\"\n"
        << "logger = \"" << (dir_ / "log").string() << "\"\n"
        << "e2e_log = \"" << (dir_ / "log").string() << "\"\n"
        << "bootstrap = \"e2esvc wait\"\n"
        << "e2e_arg = \"" << (dir_ / "stop").string() << "\"\n"
        << "daemon = \"orvane.pid\"\n";  // relative: the daemon keeps its folder
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
    }
    fs::remove_all(dir_);
  }

  // Runs build/orvane in the test folder; returns its exit status and sets
  // `err` to what it wrote on standard error.
  int run(std::string &err) {
    fs::path errfile = dir_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      std::string exe = kBuild + "/orvane";
      execl(exe.c_str(), exe.c_str(), "config", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = -1;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    err = slurp(errfile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the node, which detaches; returns the daemon's pid from the file.
  pid_t start() {
    std::string err;
    EXPECT_EQ(0, run(err)) << err;  // the starting process leaves at once
    EXPECT_EQ("", err);
    EXPECT_TRUE(eventually([&] { return slurp(dir_ / "log").find("LAUNCH e2esvc wait") != std::string::npos; }))
        << slurp(dir_ / "log");
    daemon_ = atoi(slurp(pidfile()).c_str());
    return daemon_;
  }

  // Lets the daemon stop normally and waits until it has gone.
  bool stop() {
    std::ofstream(dir_ / "stop") << "";
    bool gone = eventually([&] { return kill(daemon_, 0) == -1 && errno == ESRCH; });
    if (gone) daemon_ = 0;
    return gone;
  }

  fs::path pidfile() const { return dir_ / "orvane.pid"; }

  bool locked() const {
    int fd = open(pidfile().c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }

  fs::path dir_;
  pid_t daemon_ = 0;
};

TEST_F(Daemon, RunsDetachedWithALockedPidFileAndRemovesItOnANormalStop) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::to_string(pid) + "\n", slurp(pidfile()));
  EXPECT_TRUE(locked());
  ASSERT_TRUE(stop());
  EXPECT_FALSE(fs::exists(pidfile()));
  EXPECT_NE(std::string::npos, slurp(dir_ / "log").find("e2esvc stop"));
}

TEST_F(Daemon, ASecondNodeIsRefusedWithoutDetaching) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  std::string err;
  EXPECT_EQ(1, run(err));
  EXPECT_EQ("Orvane is already running, pid = " + std::to_string(pid) + ".\n", err);
  EXPECT_EQ(std::to_string(pid) + "\n", slurp(pidfile()));  // untouched
  EXPECT_TRUE(locked());
  ASSERT_TRUE(stop());
}

TEST_F(Daemon, AFileLeftByACrashedNodeDoesNotStopTheStart) {
  pid_t first = start();
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);  // no normal stop: the file stays, the lock goes
  ASSERT_TRUE(eventually([&] { return kill(first, 0) == -1 && errno == ESRCH; }));
  daemon_ = 0;
  ASSERT_TRUE(fs::exists(pidfile()));
  fs::remove(dir_ / "log");

  pid_t second = start();
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::to_string(second) + "\n", slurp(pidfile()));
  ASSERT_TRUE(stop());
  EXPECT_FALSE(fs::exists(pidfile()));
}

}  // namespace
