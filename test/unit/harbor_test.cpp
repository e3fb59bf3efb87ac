#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core_fixture.h"
#include "orvane.h"
#include "orvane_harbor.h"

namespace {

TEST(Harbor, HandlesWithOtherHarborBitsAreRemote) {
  struct Case {
    int harbor;
    uint32_t handle;
    int remote;
  } cases[] = {
      {1, 0x01000005, 0}, {1, 0x02000005, 1}, {1, 0x00000005, 0}, {1, 0xFF000001, 1},
      {0, 0x00000005, 0}, {0, 0x01000005, 1}, {0, 0x80000000, 1}, {255, 0xFF000005, 0},
      {256, 0x00000005, 0}, {256, 0x01000005, 1},  // only the low 8 bits of the id count
  };
  for (const Case &c : cases) {
    orvane_harbor_init(c.harbor);
    EXPECT_EQ(c.remote, orvane_harbor_message_isremote(c.handle))
        << "harbor " << c.harbor << " handle " << std::hex << c.handle;
  }
}

// One message the harbor service (a "tsvc" service that registers itself)
// received: its record copied out, with the message's own fields.
struct Arrival {
  int type;
  int session;
  uint32_t source;
  size_t sz;
  remote_message record;
};
std::vector<Arrival> arrivals;

int harbor_cb(orvane_context *, void *, int type, int session, uint32_t source, const void *msg,
              size_t sz) {
  Arrival a{type, session, source, sz, {}};
  if (msg && sz == sizeof(remote_message)) memcpy(&a.record, msg, sz);
  arrivals.push_back(a);
  return 0;  // the node frees the record; its message is ours
}

int harbor_init(void *, orvane_context *ctx, const char *) {
  orvane_callback(ctx, nullptr, harbor_cb);
  orvane_harbor_start(ctx);
  return 0;
}

// A node with harbor id `harbor`, a logger and a sending service.
class HarborBridge : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    start_core(GetParam());
    logger(&logged_);
    sender_ = recorder(&sent_);
    from_ = orvane_context_handle(sender_);
    logged();
  }

  std::vector<std::string> logged() { return ::reports(&logged_); }

  orvane_context *start_harbor() {
    tsvc()->init = harbor_init;
    orvane_context *h = orvane_context_new("tsvc", "harbor");
    tsvc()->init = nullptr;
    return h;
  }

  // The records the harbor service received, each with the session of its
  // message; checks that each came as MTYPE_SYSTEM from the sender.
  std::vector<std::pair<remote_message, int>> received() {
    drain();
    std::vector<std::pair<remote_message, int>> out;
    for (const Arrival &a : arrivals) {
      EXPECT_EQ(MTYPE_SYSTEM, a.type);
      EXPECT_EQ(sizeof(remote_message), a.sz);
      EXPECT_EQ(from_, a.source);
      out.emplace_back(a.record, a.session);
    }
    arrivals.clear();
    return out;
  }

  // The text the message must have, read back; frees it.
  static std::string take(remote_message &m) {
    std::string s(static_cast<char *>(m.message), m.sz);
    free(m.message);
    return s;
  }

  Inbox logged_, sent_;
  orvane_context *sender_ = nullptr;
  uint32_t from_ = 0;
};

TEST_P(HarborBridge, RemoteSendsReachTheHarborServiceWithSourceAndSession) {
  int live = orvane_context_total();
  ASSERT_NE(nullptr, start_harbor());
  EXPECT_EQ(live, orvane_context_total());  // the harbor does not keep the node running

  uint32_t remote = uint32_t(GetParam() + 1) << 24 | 7;
  EXPECT_EQ(5, orvane_send(sender_, 0, remote, 0, 5, const_cast<char *>("hello"), 5));
  const char *longname = "abcdefghijklmnopqrst";  // 20 characters
  int s = orvane_sendname(sender_, 0, longname, 9 | MTAG_ALLOCSESSION, 0, const_cast<char *>("xy"), 2);
  EXPECT_GT(s, 0);
  char *own = static_cast<char *>(malloc(3));
  memcpy(own, "abc", 3);
  EXPECT_EQ(0, orvane_sendname(sender_, 0, "peer", 1 | MTAG_DONTCOPY, 0, own, 3));

  auto got = received();
  ASSERT_EQ(3u, got.size());
  remote_message &byhandle = got[0].first, &byname = got[1].first, &short_name = got[2].first;
  EXPECT_EQ(5, got[0].second);
  EXPECT_EQ(remote, byhandle.destination.handle);
  EXPECT_EQ(0, byhandle.type);
  EXPECT_EQ("hello", take(byhandle));

  EXPECT_EQ(s, got[1].second);
  EXPECT_EQ(0u, byname.destination.handle);
  EXPECT_EQ(0, memcmp(byname.destination.name, "abcdefghijklmnop", 16));  // no terminator
  EXPECT_EQ(9, byname.type);
  EXPECT_EQ("xy", take(byname));

  EXPECT_EQ(0, got[2].second);
  EXPECT_EQ(0u, short_name.destination.handle);
  EXPECT_EQ(0, memcmp(short_name.destination.name, "peer\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(1, short_name.type);
  EXPECT_EQ(own, short_name.message);  // handed over, not copied
  EXPECT_EQ("abc", take(short_name));

  EXPECT_TRUE(sent_.got.empty());  // nothing came back to the sender
}

TEST_P(HarborBridge, AHandleOfThisNodeStaysLocal) {
  ASSERT_NE(nullptr, start_harbor());
  EXPECT_EQ(0, orvane_send(sender_, 0, from_, 0, 0, const_cast<char *>("me"), 2));
  EXPECT_TRUE(received().empty());
  ASSERT_EQ(1u, sent_.got.size());
  EXPECT_EQ("me", sent_.got[0].data);
}

// What cannot be handed over is freed whole (the address sanitizer build
// checks that nothing leaks) and reported; the send fails, and a request is
// answered with an error for its session, so that no caller waits for ever.
TEST_P(HarborBridge, WhatCannotBeHandedOverIsFreedReportedAndAnswered) {
  uint32_t remote = uint32_t(GetParam() + 1) << 24 | 1;
  char r[9];
  snprintf(r, sizeof(r), "%08x", remote);
  std::string from = std::string(":") + [this] {
    char h[9];
    snprintf(h, sizeof(h), "%08x", from_);
    return std::string(h);
  }();
  const std::string none = "no harbor service is running on this node (start one, or address a local service)";
  const std::string reserved = "types 4 (system) and 5 (harbor) cannot be sent to another node";

  EXPECT_EQ(-1, orvane_send(sender_, 0, remote, 0, 3, const_cast<char *>("0123456789"), 10));
  char *own = static_cast<char *>(malloc(4));
  EXPECT_EQ(-1, orvane_sendname(sender_, 0, "a-long-global-name", 2 | MTAG_DONTCOPY, 0, own, 4));
  EXPECT_EQ(-1, orvane_sendname(sender_, 0, "ghost", 10, 4, const_cast<char *>("?"), 1));
  EXPECT_EQ(-1, orvane_send(sender_, 0, remote, MTYPE_RESPONSE, 5, nullptr, 0));  // an answer: none back
  EXPECT_EQ(-1, orvane_send(nullptr, 0, remote, 0, 7, nullptr, 0));  // from the node: nobody to answer
  EXPECT_EQ(std::vector<std::string>({
                "Drop message from " + from + " to :" + r + " (type 0, 10 bytes): " + none,
                "Drop message from " + from + " to global name a-long-global-na (type 2, 4 bytes): " + none,
                "Drop message from " + from + " to global name ghost (type 10, 1 bytes): " + none,
                "Drop message from " + from + " to :" + r + " (type 1, 0 bytes): " + none,
                std::string("Drop message from :00000000 to :") + r + " (type 0, 0 bytes): " + none,
            }),
            logged());
  ASSERT_EQ(2u, sent_.got.size());
  EXPECT_EQ(3, sent_.got[0].session);
  EXPECT_EQ(remote, sent_.got[0].source);
  EXPECT_EQ(4, sent_.got[1].session);
  EXPECT_EQ(0u, sent_.got[1].source);  // a name has no handle to answer from
  for (const Received &e : sent_.got) {
    EXPECT_EQ(MTYPE_ERROR, e.type);
    EXPECT_EQ(none, e.data);
  }
  sent_.got.clear();

  ASSERT_NE(nullptr, start_harbor());
  logged();  // its launch
  EXPECT_EQ(-1, orvane_send(sender_, 0, remote, MTYPE_SYSTEM, 0, const_cast<char *>("x"), 1));
  EXPECT_EQ(-1, orvane_send(sender_, 0, remote, MTYPE_HARBOR, 6, nullptr, 0));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(std::vector<std::string>({
                "Drop message from " + from + " to :" + r + " (type 4, 1 bytes): " + reserved,
                "Drop message from " + from + " to :" + r + " (type 5, 0 bytes): " + reserved,
            }),
            logged());
  ASSERT_EQ(1u, sent_.got.size());
  EXPECT_EQ(6, sent_.got[0].session);
  EXPECT_EQ(reserved, sent_.got[0].data);
}

TEST_P(HarborBridge, ExitDropsTheHarborServiceAndItsLastReference) {
  orvane_context *h = start_harbor();
  ASSERT_NE(nullptr, h);
  uint32_t handle = orvane_context_handle(h);
  orvane_handle_retire(handle);  // killed: the bridge still holds it
  EXPECT_EQ(0, tsvc()->released);
  orvane_harbor_exit();
  EXPECT_EQ(1, tsvc()->released);
  orvane_harbor_exit();  // nothing left to drop
  logged();
  EXPECT_EQ(-1, orvane_send(sender_, 0, 0x05000001, 0, 0, nullptr, 0));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(1u, logged().size());
}

// Harbor ids 1 and 0 (with 0 every handle with harbor bits is remote), and
// one beyond 1 to show the test does not depend on it.
INSTANTIATE_TEST_SUITE_P(Ids, HarborBridge, ::testing::Values(1, 0, 2));

}  // namespace
