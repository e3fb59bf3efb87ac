// End-to-end tests of the runtime services in a real node. Daemon mode: the
// node detaches, holds its locked PID file while it runs, refuses a second
// node, and removes the file when it stops normally (it waits, bootstrap
// "e2esvc wait", until the test creates the file "stop" in its folder).
// Harbor: remote sends reach a harbor service, which does not keep the node
// running.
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

// A node in its own temp folder, logging to the file "log" there.
class RuntimeNode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-runtime-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void configure(const std::string &more) {
    std::ofstream(dir_ / "config")
        << "cpath = \"" << kBuild << "/cservice/?.so;" << kBuild << "/test-modules/?.so\"\n"
        << "logger = \"" << (dir_ / "log").string() << "\"\n"
        << "e2e_log = \"" << (dir_ / "log").string() << "\"\n"
        << more;
  }
  std::string log() const { return slurp(dir_ / "log"); }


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
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    err = slurp(errfile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

class Daemon : public RuntimeNode {
 protected:
  void SetUp() override {
    RuntimeNode::SetUp();
    configure("bootstrap = \"e2esvc wait\"\ne2e_arg = \"" + (dir_ / "stop").string() +
              "\"\ndaemon = \"orvane.pid\"\n");  // relative: the daemon keeps its folder
  }
  void TearDown() override {
    if (daemon_ > 0) kill(daemon_, SIGKILL);
    RuntimeNode::TearDown();
  }

  // Starts the node, which detaches; returns the daemon's pid from the file.
  pid_t start() {
    std::string err;
    EXPECT_EQ(0, run(err)) << err;  // the starting process leaves at once
    EXPECT_EQ("", err);
    EXPECT_TRUE(eventually([&] { return log().find("LAUNCH e2esvc wait") != std::string::npos; }))
        << log();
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

  pid_t daemon_ = 0;
};

TEST_F(Daemon, RunsDetachedWithALockedPidFileAndRemovesItOnANormalStop) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::to_string(pid) + "\n", slurp(pidfile()));
  EXPECT_TRUE(locked());
  ASSERT_TRUE(stop());
  EXPECT_FALSE(fs::exists(pidfile()));
  EXPECT_NE(std::string::npos, log().find("e2esvc stop"));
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

// Only the lock says a node runs: a file naming any live process that
// holds no lock (init here) is overwritten.
TEST_F(Daemon, APidFileNamingALiveProcessWithoutTheLockDoesNotStopTheStart) {
  std::ofstream(pidfile()) << "1\n";
  pid_t pid = start();
  ASSERT_GT(pid, 1);
  EXPECT_EQ(std::to_string(pid) + "\n", slurp(pidfile()));
  ASSERT_TRUE(stop());
}

// A start that fails, before or after detaching, ends the starting process
// with status 1 and the reason on standard error, and leaves no PID file.
TEST_F(Daemon, AFailedStartExitsWithStatusOneAndLeavesNoPidFile) {
  struct Case {
    const char *what;
    std::string config;  // after the fixture's, so it wins
    std::string pidfile;
    std::string err;
  } cases[] = {
      {"a PID file in a missing folder", "daemon = \"missing/orvane.pid\"\n", "missing/orvane.pid",
       "Can't create pidfile [missing/orvane.pid].\n"},
      {"a log file that cannot be opened", "logger = \"/nonexistent/dir/log\"\n", "orvane.pid",
       "Can't launch logger service\n"},
      {"a bootstrap module that does not exist", "bootstrap = \"nosuchmod\"\n", "orvane.pid",
       "nosuchmod.so"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    configure("bootstrap = \"e2esvc wait\"\ndaemon = \"orvane.pid\"\n" + c.config);
    std::string err;
    EXPECT_EQ(1, run(err));
    EXPECT_NE(std::string::npos, err.find(c.err)) << err;
    EXPECT_FALSE(fs::exists(dir_ / c.pidfile));
  }
}

// The harbor service (test module "tharbor") gets what the bootstrap sends to
// node 2 and to a global name, with the sender's source and session; once the
// bootstrap and the logger have gone, the harbor service alone does not keep
// the node running.
using Harbor = RuntimeNode;

TEST_F(Harbor, RemoteSendsReachTheHarborServiceWhichDoesNotKeepTheNodeUp) {
  configure("harbor = 1\nbootstrap = \"tharbor boot\"\n");
  std::string err;
  ASSERT_EQ(0, run(err)) << err << log();
  std::string text = log();
  size_t at = text.find(" LAUNCH tharbor boot");
  ASSERT_NE(std::string::npos, at) << text;
  std::string boot = text.substr(text.rfind(':', at), 9);  // the reporting handle
  EXPECT_NE(std::string::npos,
            text.find("harbor got from " + boot + " session 1 to :02000001 type 0: to-handle\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("harbor got from " + boot + " session 42 to a-very-long-glob type 0: to-name\n"))
      << text;
}

}  // namespace
