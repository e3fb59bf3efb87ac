// Watches (WATCH, UNWATCH): the notice a watcher gets when the watched
// service ends, the same for every kind of end, and at once for a service
// that is not there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core_fixture.h"

namespace {

// Formats a handle as a colon followed by eight lowercase hex digits, so 0x02000001 becomes
// ":02000001"; the nine characters plus the terminator fit in the 16-byte buffer.
std::string address(uint32_t handle) {
  char buf[16];
  snprintf(buf, sizeof(buf), ":%08x", handle);
  return buf;
}

// The fixture's own context is the watcher in every test, and the services being watched are extra
// recorders.
struct Watch : LoggedNode {
  // Watches `addr` from the recording service; the watch's session.
  int watch(const std::string &addr) { return atoi(orvane_command(ctx, "WATCH", addr.c_str())); }
  // The notices received since the last look.
  std::vector<Received> notices() {
    reports(&log);
    std::vector<Received> got;
    // Only MTYPE_EXIT messages count as watch notices, and any other traffic is dropped.
    for (const Received &r : in.got) {
      if (r.type == MTYPE_EXIT) got.push_back(r);
    }
    // Clearing the inbox means each call returns only what arrived since the previous call, which
    // lets a second call prove that no notice was repeated.
    in.got.clear();
    return got;
  }
};

TEST_F(Watch, AWatcherHearsOnceHowTheServiceEnded) {
  struct Case {
    const char *what;
    std::function<void(orvane_context *watcher, orvane_context *target)> end;
    const char *notice;
  } cases[] = {
      {"EXIT", [](orvane_context *, orvane_context *t) { orvane_command(t, "EXIT", nullptr); }, "exit"},
      {"EXIT with an error", [](orvane_context *, orvane_context *t) { orvane_command(t, "EXIT", "it broke"); },
       "error it broke"},
      {"KILL",
       [](orvane_context *w, orvane_context *t) {
         // The watcher kills the target by address, whereas the other two cases have the target
         // end itself.
         orvane_command(w, "KILL", address(orvane_context_handle(t)).c_str());
       },
       "killed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses a new target, so ending one case's service cannot leak into the next.
    Inbox target_inbox;
    orvane_context *target = recorder(&target_inbox);
    uint32_t handle = orvane_context_handle(target);
    int first = watch(address(handle));
    int second = watch(address(handle));
    // Two watches on the same service must get distinct sessions so that their notices can be told
    // apart.
    EXPECT_NE(first, second);
    c.end(ctx, target);
    std::vector<Received> got = notices();
    ASSERT_EQ(2u, got.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(handle, got[i].source);
      // The notices come back in the order the watches were taken.
      EXPECT_EQ(i == 0 ? first : second, got[i].session);
      EXPECT_EQ(c.notice, got[i].data);
    }
    EXPECT_TRUE(notices().empty());
  }
}

TEST_F(Watch, AServiceThatIsNotThereIsReportedGoneAtOnce) {
  Inbox dead_inbox;
  uint32_t dead = orvane_context_handle(recorder(&dead_inbox));
  // The kill comes first so that dead names a handle that existed but is no longer live.
  orvane_command(ctx, "KILL", address(dead).c_str());
  reports(&log);
  struct Case {
    std::string addr;
    uint32_t source;
    const char *notice;
  } cases[] = {
      {address(dead), dead, "gone no such service"},
      {".nobody", 0, "gone no such service"},
      {"global", 0, "gone no such service"},
      {":0", 0, "gone no such service"},
      {":02000001", 0x02000001, "gone the service is on another node, which only a harbor service reaches"},
  };
  for (const Case &c : cases) {
    int session = watch(c.addr);
    std::vector<Received> got = notices();
    ASSERT_EQ(1u, got.size()) << c.addr;
    // A handle address echoes that handle as the source, while names and ":0" give source 0.
    EXPECT_EQ(c.source, got[0].source) << c.addr;
    EXPECT_EQ(session, got[0].session) << c.addr;
    EXPECT_EQ(c.notice, got[0].data) << c.addr;
  }
}

TEST_F(Watch, AWatchTakenBackGetsNoNotice) {
  Inbox target_inbox;
  orvane_context *target = recorder(&target_inbox);
  std::string addr = address(orvane_context_handle(target));
  int taken_back = watch(addr);
  int kept = watch(addr);
  // A successful UNWATCH returns null.
  EXPECT_EQ(nullptr, orvane_command(ctx, "UNWATCH", std::to_string(taken_back).c_str()));
  orvane_command(target, "EXIT", nullptr);
  std::vector<Received> got = notices();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kept, got[0].session);
}

}  // namespace
