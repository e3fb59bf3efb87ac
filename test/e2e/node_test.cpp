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

namespace fs = std::filesystem;

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;
const std::string kCpath = kBuild + "/cservice/?.so;" + kBuild + "/test-modules/?.so";

std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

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

// Polls until cond holds or the deadline passes; never a timing assertion,
// only a bound on how long a broken node can keep the test waiting.
bool wait_for(const std::function<bool()> &cond, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// One node process in its own temp folder, killed if still running at the end.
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

  fs::path path(const std::string &name) const { return dir / name; }

  // Writes the configuration (cpath added) and starts the node with it.
  void start(const std::string &config, const std::string &cwd = "") {
    std::ofstream(path("config")) << "cpath = \"" << kCpath << "\"\ne2e_log = \""
                                  << path("log").string() << "\"\n"
                                  << config;
    pid = fork();
    ASSERT_GE(pid, 0);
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

  // Waits for the process to end; -1 when it had to be killed.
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
  std::string err() const { return read_file(path("stderr")); }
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
      {"bootstrap init fails", "bootstrap = \"e2esvc fail\"\n", nullptr,
       {"FAILED launch e2esvc", "Bootstrap error : e2esvc fail"}},
      {"bootstrap module missing", "bootstrap = \"nosuchmod some args\"\n", nullptr,
       {"Bootstrap error : nosuchmod some args"}},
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
  std::string config = read_file(std::string(ORVANE_SOURCE_DIR) + "/examples/config");
  n.start(config, kBuild);
  ASSERT_EQ(n.wait(), 0) << n.err();
  std::string out = read_file(n.path("stdout"));
  EXPECT_EQ(count_of(out, "ping: got 'pong "), 3) << out;
  EXPECT_NE(out.find("ping: pong has left after 3 rounds; stopping the node"), std::string::npos)
      << out;
}

}  // namespace
