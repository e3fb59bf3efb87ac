// Lua services end to end: a runner service starts each test service in a
// real node; a test service passes when its start function completes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "e2e_node.h"

namespace {

const std::string kSrc = ORVANE_SOURCE_DIR;

// Tests that need a signal delivered inside a loop without library calls
// skip that part in the thread sanitizer build, which cannot deliver it.
#if defined(__SANITIZE_THREAD__)
const std::string kSanitizer = "sanitizer = \"thread\"\n";
#else
const std::string kSanitizer;
#endif

// Test services may write service files into the node's folder ("test_dir"),
// where the node finds them too.
std::string lua_config(const e2e::node &n, const std::string &tests) {
  return kSanitizer + "logger = \"" + n.path("log").string() + "\"\n" +
         "udp_port = " + std::to_string(e2e::free_udp_port()) + "\n" +
         "bootstrap = \"orlua bootstrap\"\n"
         "start = \"runner\"\n"
         "tests = \"" + tests + "\"\n"
         "test_dir = \"" + n.dir.string() + "\"\n"
         "luaservice = \"" + kSrc + "/service/?.lua;" + kSrc + "/test/luaservice/?.lua;" + n.dir.string() + "/?.lua\"\n"
         "lua_path = \"" + kSrc + "/lualib/?.lua;" + kSrc + "/test/luaservice/?.lua\"\n"
         "lualoader = \"" + kSrc + "/lualib/loader.lua\"\n";
}

// One node and one ctest per test service, so a failure names its service
// and the services run side by side.
class LuaService : public testing::TestWithParam<const char *> {};

TEST_P(LuaService, Passes) {
  e2e::node n;
  // A sanitizer build's allocator must give null for what it cannot
  // satisfy, as the node's does, rather than stop the process.
  setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
  setenv("TSAN_OPTIONS", "allocator_may_return_null=1", 1);
  n.start(lua_config(n, GetParam()));
  int status = n.wait(120);
  std::string log = n.log();
  EXPECT_EQ(0, status) << n.err() << log;
  EXPECT_NE(std::string::npos, log.find("lua services: 1 passed, 0 failed")) << log;
}

INSTANTIATE_TEST_SUITE_P(LuaServices, LuaService,
                         testing::Values("t_call", "t_time", "t_service", "t_pack", "t_socket",
                                         "t_memory", "t_api", "t_interrupt", "t_dispatch",
                                         "t_libraries", "t_monitor", "t_supervisor", "t_reload"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

TEST(LuaServices, CallTimeoutBoundsTheCallsThatNameNoDeadline) {
  e2e::node n;
  n.start(lua_config(n, "t_calldefault") + "call_timeout = 1\n");
  EXPECT_EQ(0, n.wait(60)) << n.err();
  EXPECT_NE(std::string::npos, n.log().find("lua services: 1 passed, 0 failed")) << n.log();
}

bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// SIGTERM or SIGINT: the shutdown hook runs to its end, calling a service
// that is still up, and what it logs is written; then the node stops with
// status 0 and says why as its last line, in daemon mode without its PID
// file.
TEST(LuaServices, ASignalStopsTheNodeInOrder) {
  struct Case {
    const char *what;
    int sig;
    const char *name;
    bool daemon;
    const char *stop_line;  // a daemon's standard error goes nowhere
  } cases[] = {
      {"SIGTERM", SIGTERM, "SIGTERM", false, "orvane: stopped by SIGTERM\n"},
      {"SIGINT", SIGINT, "SIGINT", false, "orvane: stopped by Ctrl-C (SIGINT)\n"},
      {"SIGTERM to a daemon", SIGTERM, "SIGTERM", true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e::node n;
    std::string pidfile = n.path("orvane.pid").string();
    n.start(lua_config(n, "") + "start = \"s_stopper\"\n" + (c.daemon ? "daemon = \"" + pidfile + "\"\n" : ""));
    pid_t pid = n.pid;
    if (c.daemon) {
      ASSERT_EQ(0, n.wait(30)) << n.err();  // the starting process, once the node runs detached
      pid = atoi(e2e::read_file(pidfile).c_str());
      ASSERT_GT(pid, 0);
    }
    bool ready = e2e::wait_for([&] { return n.log().find("stopper: ready") != std::string::npos; });
    if (ready) kill(pid, c.sig);
    if (c.daemon) {
      bool ended = e2e::wait_for([&] { return gone(pid); });
      if (!ended) kill(pid, SIGKILL);
      EXPECT_TRUE(ended);
      EXPECT_FALSE(e2e::fs::exists(pidfile));
    } else {
      EXPECT_EQ(0, n.wait(30)) << n.err();
    }
    ASSERT_TRUE(ready) << n.log();
    std::string log = n.log();
    size_t begun = log.find(std::string("Stopping the node: ") + c.name + "; services have 5 s to finish");
    size_t saved = log.find("stopper: saved the state");
    size_t finished = log.find("Stopping the node: every service has finished");
    EXPECT_NE(std::string::npos, begun) << log;
    EXPECT_LT(begun, saved) << log;
    EXPECT_NE(std::string::npos, finished) << log;
    EXPECT_LT(saved, finished) << log;
    if (c.stop_line) {
      EXPECT_TRUE(n.err().ends_with(c.stop_line)) << n.err();
    }
  }
}

// A hook that never finishes: a second signal stops the node at once, and
// so does the end of the grace period; either way the stop was cut short,
// and the exit status says so.
TEST(LuaServices, ASecondSignalOrTheEndOfTheGracePeriodStopsTheNode) {
  struct Case {
    const char *what;
    const char *config;
    bool second_signal;
    const char *logged;
  } cases[] = {
      {"a second signal", "shutdown_timeout = 600\n", true, "SIGTERM during the grace period stops it at once"},
      {"the grace period over", "shutdown_timeout = 1\n", false,
       "the grace period is over; still finishing: :"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e::node n;
    n.start(lua_config(n, "") + "start = \"s_stopper\"\nstopper_hook = \"hang\"\n" + c.config);
    ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("stopper: ready") != std::string::npos; })) << n.log();
    kill(n.pid, SIGTERM);
    ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("stopper: stopping (SIGTERM)") != std::string::npos; }))
        << n.log();
    if (c.second_signal) kill(n.pid, SIGTERM);
    EXPECT_EQ(1, n.wait(30)) << n.err();
    std::string log = n.log();
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    EXPECT_EQ(std::string::npos, log.find("stopper: saved")) << log;
    EXPECT_TRUE(n.err().ends_with("orvane: stopped by SIGTERM, exit status 1\n")) << n.err();
  }
}

// Abort stops the node even while a service is stuck in an endless loop.
TEST(LuaServices, AbortStopsANodeWithALoopingService) {
  e2e::node n;
  n.start(lua_config(n, "") + "start = \"s_abort\"\n");
  EXPECT_EQ(0, n.wait(60)) << n.err() << n.log();
  EXPECT_NE(std::string::npos, n.log().find("aborting with a service in a loop")) << n.log();
}

// Ctrl-C too, which stops the node as abort does.
TEST(LuaServices, CtrlCStopsANodeWithALoopingService) {
  e2e::node n;
  n.start(lua_config(n, "") + "start = \"s_abort\"\nwait_for_ctrl_c = true\n");
  ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("waiting with a service in a loop") != std::string::npos; }))
      << n.err() << n.log();
  kill(n.pid, SIGINT);
  EXPECT_EQ(0, n.wait(60)) << n.err() << n.log();
  EXPECT_TRUE(n.err().ends_with("orvane: stopped by Ctrl-C (SIGINT)\n")) << n.err();
}

TEST(LuaServices, AFailingTestIsReported) {
  e2e::node n;
  n.start(lua_config(n, "s_badstart"));
  EXPECT_EQ(0, n.wait(60)) << n.err();
  std::string log = n.log();
  EXPECT_NE(std::string::npos, log.find("FAIL s_badstart: ")) << log;
  EXPECT_NE(std::string::npos, log.find("start raised on purpose")) << log;
  EXPECT_NE(std::string::npos, log.find("lua services: 0 passed, 1 failed")) << log;
}

// The example keeps serving after its demonstration; "example_stop" makes
// it stop instead, and the console is left out so no fixed port is bound.
TEST(LuaServices, TheExampleRunsAndStopsTheNode) {
  e2e::node n;
  n.start(e2e::read_file(kSrc + "/examples/config") + "example_stop = true\nconsole = nil\n", e2e::kBuild);
  ASSERT_EQ(0, n.wait(60)) << n.err();
  std::string out = n.out();
  EXPECT_EQ(3, e2e::count_of(out, "main: counter total is")) << out;
  EXPECT_NE(std::string::npos, out.find("Hello, orvane! (the counter is at 60)")) << out;
  // The counter's error and stack trace come announced, then the failure.
  size_t announced = out.find("main: a bad call fails, as it should:");
  size_t trace = out.find("stack traceback:");
  size_t failed = out.find("main: the bad call failed with: ");
  EXPECT_LT(announced, trace) << out;
  EXPECT_LT(trace, failed) << out;
  EXPECT_NE(std::string::npos, out.find("attempt to add a 'number' with a 'string'", failed)) << out;
  EXPECT_NE(std::string::npos, out.find("main: half a second has passed")) << out;
  EXPECT_NE(std::string::npos, out.find("stopping the node")) << out;
  // main stopped the node: standard error ends with the one line that says
  // so. ABORT interrupts a service it finds inside a callback (the launcher,
  // now and then), and with the logger gone that report comes first.
  std::string err = n.err();
  size_t stop = err.rfind("orvane: stopped by service :");
  ASSERT_NE(std::string::npos, stop) << err;
  std::string last = err.substr(stop);
  const std::string abort_end = " (ABORT)\n";
  EXPECT_TRUE(last.size() > abort_end.size() &&
              last.compare(last.size() - abort_end.size(), abort_end.size(), abort_end) == 0)
      << err;
  EXPECT_EQ(1, e2e::count_of(last, "\n")) << err;
  if (stop > 0) {
    EXPECT_NE(std::string::npos, err.substr(0, stop).find("interrupted")) << err;
  }
}

// A loopback TCP listener on a port the kernel picks, held for the test.
struct held_port {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  held_port() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~held_port() { close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Serving, the example says where to try it (the ports the system chose
// here) and how to stop it; Ctrl-C then stops the node with one line.
TEST(LuaServices, TheExampleSaysHowToTryItAndStopsOnCtrlC) {
  int console_port = held_port().port;  // free a moment ago
  e2e::node n;
  n.start(e2e::read_file(kSrc + "/examples/config") + "console = \"" + std::to_string(console_port) +
              "\"\necho_address = \"127.0.0.1:0\"\nchat_address = \"127.0.0.1:0\"\nwebchat_address = \"127.0.0.1:0\"\n",
          e2e::kBuild);
  ASSERT_TRUE(e2e::wait_for([&] { return n.out().find("Ctrl-C stops the node.") != std::string::npos; }))
      << n.out() << n.err();
  std::string out = n.out();
  size_t banner = out.find("main: serving. Try it from another terminal:\n");
  ASSERT_NE(std::string::npos, banner) << out;
  // The banner's echo command names the real port: a line sent there
  // comes back.
  size_t nc = out.find("    nc 127.0.0.1 ", banner);
  ASSERT_NE(std::string::npos, nc) << out;
  int port = std::stoi(out.substr(nc + 17));
  EXPECT_NE(std::string::npos, out.find("echo: listening on 127.0.0.1:" + std::to_string(port))) << out;
  EXPECT_EQ("hello\n", e2e::echo_after_half_close(port, "hello\n"));
  EXPECT_NE(std::string::npos, out.find("the chat server: ", banner)) << out;
  EXPECT_NE(std::string::npos, out.find("    build/lua examples/client.lua 127.0.0.1 ", banner)) << out;
  size_t web = out.find("    http://127.0.0.1:", banner);
  ASSERT_NE(std::string::npos, web) << out;
  std::string url = out.substr(web + 4, out.find(' ', web + 4) - web - 4);
  EXPECT_NE(std::string::npos, out.find("webchat: listening on " + url + "\n")) << out;
  size_t console = out.find("    nc 127.0.0.1 " + std::to_string(console_port) + " ", banner);
  EXPECT_NE(std::string::npos, out.find("the admin console: type help", console)) << out;
  // The bootstrap explains its own end before the node logs it.
  size_t done = out.find("bootstrap: main is running; the bootstrap's work is done and it exits\n");
  EXPECT_NE(std::string::npos, done) << out;
  EXPECT_NE(std::string::npos, out.find(" KILL self\n", done)) << out;

  kill(n.pid, SIGINT);
  EXPECT_EQ(0, n.wait(30)) << n.err();
  EXPECT_EQ("orvane: stopped by Ctrl-C (SIGINT)\n", n.err());
}

// A second copy of the example finds its addresses taken: it must not go
// on "serving" with nothing bound, but say so and stop as failed.
TEST(LuaServices, TheExampleStopsWhenNoNetworkServiceCanStart) {
  held_port echo, chat, webchat;
  ASSERT_GT(echo.port, 0);
  ASSERT_GT(chat.port, 0);
  ASSERT_GT(webchat.port, 0);
  e2e::node n;
  n.start(e2e::read_file(kSrc + "/examples/config") + "console = nil\necho_address = \"" +
              echo.address() + "\"\nchat_address = \"" + chat.address() + "\"\nwebchat_address = \"" +
              webchat.address() + "\"\n",
          e2e::kBuild);
  ASSERT_EQ(1, n.wait(60)) << n.err() << n.out();
  std::string err = n.err();
  EXPECT_EQ(0u, err.find("Bootstrap error : ")) << err;
  EXPECT_NE(std::string::npos, err.find("no network service could start")) << err;
  EXPECT_NE(std::string::npos, err.find("\norvane: stopped by service :")) << err;
  EXPECT_NE(std::string::npos, err.find(" (ABORT), exit status 1\n")) << err;
  EXPECT_NE(std::string::npos, err.find("echo: ")) << err;
  EXPECT_NE(std::string::npos, err.find(echo.address())) << err;
  EXPECT_NE(std::string::npos, err.find(chat.address())) << err;
  EXPECT_NE(std::string::npos, err.find(webchat.address())) << err;
}

// A Lua bootstrap that cannot start, or cannot start its main service,
// leaves nothing to run: the node stops as failed, with the reason on
// standard error.
TEST(LuaServices, AFailedLuaStartStopsTheNodeWithStatusOne) {
  struct Case {
    const char *what;
    std::string config;  // after the working configuration, so it wins
    const char *reason;
  } cases[] = {
      {"lua_path misses the library", "lua_path = \"" + kSrc + "/nosuch/?.lua\"\n", "module 'orvane' not found"},
      {"luaservice misspelled", "luaservice = \"" + kSrc + "/servce/?.lua\"\n",
       "service 'bootstrap' not found"},
      {"lualoader wrong", "lualoader = \"" + kSrc + "/lualib/nosuch.lua\"\n", "nosuch.lua"},
      {"start names a missing service", "start = \"nosuch\"\n", "service 'nosuch' not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e::node n;
    n.start(lua_config(n, "") + c.config);
    EXPECT_EQ(1, n.wait(60)) << n.err();
    std::string err = n.err();
    EXPECT_EQ(0u, err.find("Bootstrap error : ")) << err;
    EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
    EXPECT_EQ(std::string::npos, err.find("stack traceback")) << err;
  }
}

}  // namespace
