// End-to-end tests of the running node: start-up, stop, start-up failures,
// the hang-up relay, reserved services and the endless-loop monitor. Each
// test starts build/orvane with a configuration in a fresh temp folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_node.h"

namespace fs = std::filesystem;

namespace {

using e2e::count_of;
using e2e::kBuild;
using e2e::read_file;
using e2e::wait_for;

// "YYYY-MM-DD HH:MM:SS.cc :xxxxxxxx text": digits where the template has 9,
// hexadecimal digits where it has h, the template's own characters elsewhere.
bool stamped_line(const std::string &l) {
  const std::string form = "9999-99-99 99:99:99.99 :hhhhhhhh ";
  if (l.size() <= form.size() || l[form.size()] == ' ') return false;
  for (size_t i = 0; i < form.size(); i++) {
    char c = l[i];
    bool ok = form[i] == '9'   ? (c >= '0' && c <= '9')
              : form[i] == 'h' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                               : c == form[i];
    if (!ok) return false;
  }
  return true;
}

// The test services learn from "e2e_log" where the log file is.
struct node : e2e::node {
  void start(const std::string &config, const std::string &cwd = "") {
    e2e::node::start("e2e_log = \"" + path("log").string() + "\"\n" + config, cwd);
  }
};

TEST(Node, StopsWithExitZeroWhenTheLastServiceExits) {
  // The bootstrap line: first word the module, second its argument (empty
  // when absent), further words ignored.
  const std::pair<std::string, std::string> cases[] = {
      {"e2esvc lastexit", "LAUNCH e2esvc lastexit\n"},
      {"e2esvc lastexit more words", "LAUNCH e2esvc lastexit\n"},
      {"e2esvc", "LAUNCH e2esvc \n"},
  };
  for (const auto &[bootstrap, launch] : cases) {
    SCOPED_TRACE(bootstrap);
    node n;
    n.start("logger = \"" + n.path("log").string() + "\"\nbootstrap = \"" + bootstrap + "\"\n");
    ASSERT_EQ(n.wait(), 0) << n.err();
    // The last line; reports made once the logger is gone come before it.
    EXPECT_TRUE(n.err().ends_with("\norvane: stopped as its last service ended\n")) << n.err();
    std::string log = n.log();
    EXPECT_NE(log.find(launch), std::string::npos) << log;
    EXPECT_NE(log.find("e2esvc lastexit\n"), std::string::npos) << log;
    // Every line: local date and time with centiseconds, source handle, text.
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(stamped_line(l)) << l;
  }
}

struct startup_failure {
  const char *name;
  std::string config;      // besides cpath and the log file
  const char *stderr_has;  // what standard error must hold, or null
  std::vector<std::string> logged;  // texts the logger must have written
};

TEST(Node, StartupFailuresExitWithStatusOne) {
  const std::vector<startup_failure> cases = {
      {"logger module missing", "logservice = \"nosuch\"\n", "Can't launch nosuch service\n", {}},
      {"log file cannot be opened", "logger = \"/nonexistent/dir/log\"\n",
       "Can't launch logger service\n", {}},
      {"bootstrap init fails", "bootstrap = \"e2esvc fail\"\n", "Bootstrap error : e2esvc fail\n",
       {"FAILED launch e2esvc", "Bootstrap error : e2esvc fail"}},
      {"bootstrap module missing", "bootstrap = \"nosuchmod some args\"\n",
       "Bootstrap error : nosuchmod some args\n", {"Bootstrap error : nosuchmod some args"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    std::string config = c.config;
    if (config.find("logger =") == std::string::npos)
      config += "logger = \"" + n.path("log").string() + "\"\n";
    n.start(config);
    ASSERT_EQ(n.wait(), 1);
    if (c.stderr_has) {
      EXPECT_NE(n.err().find(c.stderr_has), std::string::npos) << n.err();
    }
    for (const auto &text : c.logged) {
      EXPECT_NE(n.log().find(text), std::string::npos) << n.log();
    }
  }
}

// Starts a node whose bootstrap waits for the file "stop" and whose logger
// is `logservice` writing to "log".
void start_waiting_node(node &n, const std::string &logservice) {
  n.start("logservice = \"" + logservice + "\"\nlogger = \"" + n.path("log").string() +
          "\"\nbootstrap = \"e2esvc wait\"\ne2e_arg = \"" + n.path("stop").string() + "\"\n");
  ASSERT_TRUE(wait_for([&] { return n.log().find("LAUNCH e2esvc wait") != std::string::npos; }))
      << n.log() << n.err();
}

TEST(Node, HangupReachesTheLoggerOnceForEachSignal) {
  node n;
  start_waiting_node(n, "huplog");
  for (int i = 1; i <= 2; i++) {
    kill(n.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return count_of(n.log(), "hup ") == i; })) << n.log();
  }
  std::ofstream(n.path("stop")) << "";
  ASSERT_EQ(n.wait(), 0) << n.err();
  std::string log = n.log();
  // Source 0, session 0, no payload; exactly one notice per signal.
  EXPECT_EQ(count_of(log, "hup 0 0 0\n"), 2) << log;
  EXPECT_EQ(count_of(log, "hup "), 2) << log;
}

TEST(Node, LoggerReopensItsFileOnHangup) {
  node n;
  start_waiting_node(n, "logger");
  fs::rename(n.path("log"), n.path("log.1"));
  kill(n.pid, SIGHUP);
  ASSERT_TRUE(wait_for([&] { return fs::exists(n.path("log")); }));
  std::ofstream(n.path("stop")) << "";
  ASSERT_EQ(n.wait(), 0) << n.err();
  std::string rotated = read_file(n.path("log.1"));
  EXPECT_NE(rotated.find("LAUNCH e2esvc wait"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("e2esvc stop"), std::string::npos) << rotated;
  EXPECT_NE(n.log().find("e2esvc stop"), std::string::npos) << n.log();
}

TEST(Node, ReservedServiceDoesNotKeepTheNodeRunning) {
  node n;
  n.start("logger = \"" + n.path("log").string() + "\"\nbootstrap = \"e2esvc reserve\"\n");
  ASSERT_EQ(n.wait(), 0) << n.err();
  EXPECT_NE(n.log().find("e2esvc reserved"), std::string::npos) << n.log();
}

TEST(Node, EndlessLoopIsReportedAndFlagged) {
  node n;
  n.start("thread = 2\nlogger = \"" + n.path("log").string() +
          "\"\nbootstrap = \"e2esvc endless\"\ne2e_arg = \"11\"\n");
  ASSERT_EQ(n.wait(60), 0) << n.err();
  std::string log = n.log();
  size_t launch = log.find(" LAUNCH e2esvc endless");
  ASSERT_TRUE(launch != std::string::npos && launch >= 9) << log;
  std::string handle = log.substr(launch - 8, 8);  // the source field of that line
  std::string report = "A message from [ :00000000 ] to [ :" + handle +
                       " ] maybe in an endless loop (version = ";
  EXPECT_NE(log.find(report), std::string::npos) << log;
  // Flagged once: the first STAT endless reads 1 and clears it.
  EXPECT_NE(log.find("endless 1 0"), std::string::npos) << log;
}

TEST(Node, ExampleRunsToTheEnd) {
  node n;
  std::string config = read_file(std::string(ORVANE_SOURCE_DIR) + "/examples/native.config");
  n.start(config, kBuild);
  ASSERT_EQ(n.wait(), 0) << n.err();
  std::string out = read_file(n.path("stdout"));
  EXPECT_EQ(count_of(out, "ping: got 'pong "), 3) << out;
  EXPECT_NE(out.find("ping: pong has left after 3 rounds; stopping the node"), std::string::npos)
      << out;
}

// CPU seconds process pid has used so far.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(comm_end + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; i++) {  // up to field 13; utime and stime follow
  }
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A node that cannot stop (a native callback that spins for a minute)
// still ends at the second Ctrl-C, by that signal, once the first has set
// the node stopping its services.
TEST(Node, ASecondCtrlCEndsANodeThatCannotStop) {
  node n;
  n.start("logger = \"" + n.path("log").string() + "\"\nbootstrap = \"e2esvc endless\"\ne2e_arg = \"60\"\n");
  // An idle node uses next to no processor time: this one spins.
  ASSERT_TRUE(wait_for([&] { return cpu_seconds(n.pid) >= 0.3; })) << n.err();
  kill(n.pid, SIGINT);
  // The second goes once the node is stopping its services: one sent
  // before that only cuts the orderly stop's wait short.
  ASSERT_TRUE(wait_for([&] { return n.log().find("Stopping the node: every service has finished") != std::string::npos; }))
      << n.log();
  EXPECT_EQ(-1, n.wait(1)) << "stopped though a callback still runs";
  kill(n.pid, SIGINT);
  EXPECT_EQ(128 + SIGINT, n.wait(30)) << n.err();
}

// Shells start background commands with SIGINT ignored, so that Ctrl-C
// reaches only the foreground job: the node keeps that choice.
TEST(Node, AnInterruptIgnoredAtStartStaysIgnored) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started with SIGINT ignored" : "started with SIGINT as default");
    node n;
    n.ignore_interrupt = ignored;
    // Waits for a file that never comes: the node runs until killed.
    n.start("logger = \"" + n.path("log").string() + "\"\nbootstrap = \"e2esvc wait\"\ne2e_arg = \"" +
            n.path("never").string() + "\"\n");
    ASSERT_TRUE(wait_for([&] { return n.log().find("LAUNCH e2esvc wait") != std::string::npos; })) << n.err();
    EXPECT_EQ(ignored, e2e::in_signal_set(n.pid, "SigIgn", SIGINT));
    EXPECT_EQ(!ignored, e2e::in_signal_set(n.pid, "SigCgt", SIGINT));
  }
}

}  // namespace
