// The Lua host in a node driven by this test: a Lua service killed while
// its worker runs it stops its loop at once and reads nothing more of the
// batch the worker holds (what it refuses reaches the callers as errors);
// one killed before it started says so to the launcher; one whose script
// cannot run refuses the rest of its batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core_fixture.h"
extern "C" {
#include "lcodecache.h"
}
#include "orvane_env.h"

namespace {

constexpr int kPings = 10;

// A node whose modules include the Lua host, its scripts from the tree.
void start_lua_node() {
  orvane_env_init();
  orvane_setenv("luaservice", ORVANE_SOURCE_DIR "/test/luaservice/?.lua");
  orvane_setenv("lua_path", ORVANE_SOURCE_DIR "/lualib/?.lua");
  orvane_setenv("lualoader", ORVANE_SOURCE_DIR "/lualib/loader.lua");
  luaL_initcodecache();
  start_core(1, kNodeModules);
}

TEST(LuaHost, AKilledServiceStopsItsLoopAndRefusesTheRestOfItsBatch) {
  start_lua_node();
  Inbox log, in;
  logger(&log);
  orvane_context *caller = recorder(&in);
  orvane_context *loop = orvane_context_new("orlua", "s_loop");
  ASSERT_NE(nullptr, loop);
  uint32_t v = orvane_context_handle(loop);
  drain();  // the script starts
  ASSERT_TRUE(in.got.empty());

  // One worker turn of weight 0 takes the loop and every ping behind it.
  orvane_send(caller, 0, v, MTYPE_TEXT, 0, const_cast<char *>("spin"), 4);
  for (int session = 1; session <= kPings; session++)
    orvane_send(caller, 0, v, MTYPE_TEXT, session, const_cast<char *>("ping"), 4);

  std::atomic<bool> done{false}, stopped_by_kill{true};
  char address[16];
  snprintf(address, sizeof(address), ":%x", v);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    orvane_command(caller, "KILL", address);
    for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A kill that left the loop running would hang the test: stop it the
    // old way (the worker still holds the context) and fail.
    while (!done) {
      stopped_by_kill = false;
      orvane_module_instance_signal(loop->mod, loop->instance, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  drain(0);
  done = true;
  killer.join();
  EXPECT_TRUE(stopped_by_kill);

  ASSERT_EQ(size_t(kPings), in.got.size());
  for (int i = 0; i < kPings; i++) {
    EXPECT_EQ(MTYPE_ERROR, in.got[i].type) << in.got[i].data;
    EXPECT_EQ(i + 1, in.got[i].session);
    EXPECT_EQ(v, in.got[i].source);
  }
  EXPECT_EQ(nullptr, orvane_handle_grab(v));
}

// Whoever waits for a service to start hears of it when the service is
// killed before its script ever ran.
TEST(LuaHost, AServiceKilledBeforeItStartedTellsTheLauncher) {
  start_lua_node();
  Inbox log, launcher;
  logger(&log);
  orvane_context *l = recorder(&launcher);
  orvane_handle_namehandle(orvane_context_handle(l), "launcher");
  uint32_t v = orvane_context_launch("orlua", "s_loop");
  ASSERT_NE(0u, v);
  ASSERT_EQ(1, orvane_handle_retire(v));
  drain();
  ASSERT_EQ(1u, launcher.got.size());
  EXPECT_EQ(MTYPE_ERROR, launcher.got[0].type);
  EXPECT_EQ(v, launcher.got[0].source);
  EXPECT_EQ("killed before it started", launcher.got[0].data);
}

// A service whose script cannot be run ends, and the requests its worker
// still delivers from the same batch fail as those left queued do.
TEST(LuaHost, RequestsToAServiceWhoseScriptCannotRunFail) {
  start_lua_node();
  Inbox log, in;
  logger(&log);
  orvane_context *caller = recorder(&in);
  uint32_t v = orvane_context_launch("orlua", "s_missing");  // its script is not found
  ASSERT_NE(0u, v);
  for (int session = 1; session <= 2; session++)  // one in the worker's batch, one left queued
    orvane_send(caller, 0, v, MTYPE_TEXT, session, const_cast<char *>("ping"), 4);
  drain(0);
  ASSERT_EQ(2u, in.got.size());
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(MTYPE_ERROR, in.got[i].type);
    EXPECT_EQ(i + 1, in.got[i].session);
  }
}

}  // namespace
