// Lua services end to end: a runner service starts each test service in a
// real node; a test service passes when its start function completes.
#include <gtest/gtest.h>

#include <string>

#include "e2e_node.h"

namespace {

const std::string kSrc = ORVANE_SOURCE_DIR;

std::string lua_config(const e2e::node &n, const std::string &tests) {
  return "logger = \"" + n.path("log").string() + "\"\n" +
         "udp_port = " + std::to_string(e2e::free_udp_port()) + "\n" +
         "bootstrap = \"orlua bootstrap\"\n"
         "start = \"runner\"\n"
         "tests = \"" + tests + "\"\n"
         "luaservice = \"" + kSrc + "/service/?.lua;" + kSrc + "/test/luaservice/?.lua\"\n"
         "lua_path = \"" + kSrc + "/lualib/?.lua;" + kSrc + "/test/luaservice/?.lua\"\n"
         "lualoader = \"" + kSrc + "/lualib/loader.lua\"\n";
}

TEST(LuaServices, EveryTestServicePasses) {
  e2e::node n;
  // A sanitizer build's allocator must give null for what it cannot
  // satisfy, as the node's does, rather than stop the process.
  setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
  setenv("TSAN_OPTIONS", "allocator_may_return_null=1", 1);
  n.start(lua_config(n, "t_call t_time t_service t_pack t_socket t_memory"));
  int status = n.wait(120);
  std::string log = n.log();
  EXPECT_EQ(0, status) << n.err() << log;
  EXPECT_NE(std::string::npos, log.find("lua services: 6 passed, 0 failed")) << log;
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

TEST(LuaServices, ABootstrapThatCannotStartItsMainStopsTheNode) {
  e2e::node n;
  std::string config = lua_config(n, "");
  config += "start = nil\n";  // the default main is not on this search path
  n.start(config);
  EXPECT_EQ(0, n.wait(60)) << n.err();
  EXPECT_NE(std::string::npos, n.log().find("bootstrap: ")) << n.log();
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
  EXPECT_NE(std::string::npos, out.find("main: a bad call fails: false")) << out;
  EXPECT_NE(std::string::npos, out.find("main: half a second has passed")) << out;
  EXPECT_NE(std::string::npos, out.find("stopping the node")) << out;
}

TEST(LuaServices, ABootstrapScriptThatFailsToStartStopsTheNode) {
  e2e::node n;
  std::string config = lua_config(n, "");
  config += "lua_path = nil\n";  // the bootstrap cannot even find the library
  n.start(config);
  EXPECT_EQ(0, n.wait(60)) << n.err();
  EXPECT_NE(std::string::npos, n.err().find("Bootstrap error : ")) << n.err();
}

}  // namespace
