// The socket bridge: results of the node's socket server delivered to
// services as MTYPE_SOCKET messages. The test thread plays the socket
// thread (orvane_socket_poll) and a worker (drain).
#include "core_fixture.h"
#include "orvane_socket.h"
#include "socket_test_harness.h"

namespace {

// One socket event as the service received it.
struct event_seen {
  int type = 0;
  int id = 0;
  int ud = 0;
  char *buffer = nullptr;
  std::string text;
  uint32_t source = 0;
  int session = 0;
};

struct SocketBridge : LoggedNode {
  void SetUp() override {
    LoggedNode::SetUp();
    orvane_socket_init();
  }
  void TearDown() override { orvane_socket_free(); }

  // Steps the socket thread until the service has one more event.
  event_seen next_event(int *poll_result = nullptr) {
    size_t before = in.got.size();
    for (int i = 0; i < 100 && in.got.size() == before; i++) {
      int r = orvane_socket_poll();
      if (poll_result) *poll_result = r;
      drain();
    }
    EXPECT_EQ(in.got.size(), before + 1);
    event_seen e;
    if (in.got.size() <= before) return e;
    const Received &r = in.got[before];
    EXPECT_EQ(r.type, MTYPE_SOCKET);
    EXPECT_GE(r.data.size(), sizeof(orvane_socket_message));
    orvane_socket_message sm;
    memcpy(&sm, r.data.data(), sizeof(sm));
    e.type = sm.type;
    e.id = sm.id;
    e.ud = sm.ud;
    e.buffer = sm.buffer;
    e.text = r.data.substr(sizeof(sm));
    e.source = r.source;
    e.session = r.session;
    return e;
  }

  int listen_port(int id) { return orvane_socket_local_address(id, nullptr, 0); }
};

TEST_F(SocketBridge, EventsReachTheOwningService) {
  int lid = orvane_socket_listen(ctx, "127.0.0.1", 0, 8);
  ASSERT_GT(lid, 0);
  orvane_socket_start(ctx, lid);
  event_seen start = next_event();
  EXPECT_EQ(start.type, SOCKET_EVENT_CONNECT);
  EXPECT_EQ(start.id, lid);
  EXPECT_EQ(start.text, "start");
  EXPECT_EQ(start.buffer, nullptr);
  EXPECT_EQ(start.source, 0u);
  EXPECT_EQ(start.session, 0);

  int peer = peer_connect(listen_port(lid));
  event_seen acc = next_event();
  EXPECT_EQ(acc.type, SOCKET_EVENT_ACCEPT);
  EXPECT_EQ(acc.id, lid);
  EXPECT_EQ(acc.text, "127.0.0.1:" + std::to_string(local_port(peer)));
  int cid = acc.ud;
  orvane_socket_start(ctx, cid);
  EXPECT_EQ(next_event().type, SOCKET_EVENT_CONNECT);

  ASSERT_EQ(write(peer, "payload", 7), 7);
  event_seen data = next_event();
  EXPECT_EQ(data.type, SOCKET_EVENT_DATA);
  EXPECT_EQ(data.id, cid);
  EXPECT_EQ(data.ud, 7);
  EXPECT_EQ(data.text, "");  // no text behind the record
  ASSERT_NE(data.buffer, nullptr);
  EXPECT_EQ(std::string(data.buffer, data.ud), "payload");
  free(data.buffer);  // the data block belongs to the service

  std::string reply = "reply";
  socket_sendbuffer raw{cid, SENDBUF_RAWPTR, reply.data(), reply.size()};
  EXPECT_EQ(orvane_socket_sendbuffer(ctx, &raw), 0);
  EXPECT_EQ(read_exact(peer, 5), "reply");

  orvane_socket_close(ctx, cid);
  event_seen closed = next_event();
  EXPECT_EQ(closed.type, SOCKET_EVENT_CLOSE);
  EXPECT_EQ(closed.id, cid);
  close(peer);
}

TEST_F(SocketBridge, ErrorsCarryTheirText) {
  orvane_socket_start(ctx, 4242);
  event_seen e = next_event();
  EXPECT_EQ(e.type, SOCKET_EVENT_ERROR);
  EXPECT_EQ(e.id, 4242);
  EXPECT_EQ(e.text, "invalid socket");  // without a terminating NUL
}

TEST_F(SocketBridge, DatagramsCarryTheirSender) {
  int peer_port;
  int peer = peer_socket(AF_INET, SOCK_DGRAM, &peer_port);
  int id = orvane_socket_udp(ctx, "127.0.0.1", 0);
  ASSERT_GT(id, 0);
  ASSERT_EQ(orvane_socket_udp_connect(ctx, id, "127.0.0.1", peer_port), 0);
  // The start barrier: its error event says the requests before it are done.
  orvane_socket_start(ctx, 4242);
  EXPECT_EQ(next_event().type, SOCKET_EVENT_ERROR);
  socket_sendbuffer b = memory_buffer(id, "to peer");
  EXPECT_EQ(orvane_socket_sendbuffer(ctx, &b), 0);
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ASSERT_EQ(recvfrom(peer, buf, sizeof(buf), 0, (sockaddr *)&from, &len), 7);

  for (const char *d : {"one", "two"}) ASSERT_EQ(sendto(peer, d, 3, 0, (sockaddr *)&from, len), 3);
  int first = 0, second = 0;
  event_seen u1 = next_event(&first);
  event_seen u2 = next_event(&second);
  EXPECT_EQ(first, 1);    // waited for the batch
  EXPECT_EQ(second, -1);  // same batch, no wait
  for (event_seen *u : {&u1, &u2}) {
    orvane_socket_message sm{u->type, u->id, u->ud, u->buffer};
    EXPECT_EQ(sm.type, SOCKET_EVENT_UDP);
    int addrsz = 0;
    const char *sender = orvane_socket_udp_address(&sm, &addrsz);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(addrsz, 7);
    EXPECT_EQ(sender, u->buffer + u->ud);
    EXPECT_EQ(sender[0], 1);
    uint16_t port;
    memcpy(&port, sender + 1, 2);
    EXPECT_EQ(ntohs(port), peer_port);
    // Reply to the sender as given.
    socket_sendbuffer r = memory_buffer(id, "back");
    EXPECT_EQ(orvane_socket_udp_sendbuffer(ctx, sender, &r), 0);
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 4);
    free(u->buffer);
  }
  orvane_socket_message not_udp{SOCKET_EVENT_CLOSE, id, 0, nullptr};
  int addrsz = -1;
  EXPECT_EQ(orvane_socket_udp_address(&not_udp, &addrsz), nullptr);
  EXPECT_EQ(addrsz, -1);
  close(peer);
}

TEST_F(SocketBridge, EventsForAServiceThatIsGoneAreDropped) {
  Inbox other_inbox;
  orvane_context *other = recorder(&other_inbox);
  uint32_t other_handle = orvane_context_handle(other);
  int lid = orvane_socket_listen(other, "127.0.0.1", 0, 8);
  orvane_socket_start(other, lid);
  orvane_socket_poll();
  drain();
  ASSERT_EQ(other_inbox.got.size(), 1u);
  int port = listen_port(lid);
  int peer = peer_connect(port);
  orvane_socket_poll();  // the accept
  drain();
  ASSERT_EQ(other_inbox.got.size(), 2u);
  orvane_socket_message acc;
  memcpy(&acc, other_inbox.got[1].data.data(), sizeof(acc));
  orvane_socket_start(other, acc.ud);
  orvane_socket_poll();
  drain();
  orvane_handle_retire(other_handle);
  drain();
  // Data for the departed owner: the block is released by the bridge (the
  // address sanitizer build checks that nothing leaks) and the socket stays.
  ASSERT_EQ(write(peer, "orphan", 6), 6);
  EXPECT_EQ(orvane_socket_poll(), 1);
  drain();
  EXPECT_TRUE(in.got.empty());
  socket_info *si = orvane_socket_info();
  bool listed = false;
  for (socket_info *p = si; p; p = p->next) listed |= p->id == acc.ud;
  socket_info_release(si);
  EXPECT_TRUE(listed);
  close(peer);
}

TEST_F(SocketBridge, ExitEndsTheSocketThreadsLoop) {
  orvane_socket_exit();
  EXPECT_EQ(orvane_socket_poll(), 0);
  drain();
  EXPECT_TRUE(in.got.empty());
}

// A service module built against orvane_socket.h alone: an echo server.
TEST_F(SocketBridge, ModuleEchoService) {
  orvane_context *echo = orvane_context_new("sockecho", "0");
  ASSERT_NE(echo, nullptr);
  uint32_t handle = orvane_context_handle(echo);
  int port = -1;
  for (int i = 0; i < 100 && port < 0; i++) {  // until its listener has started
    orvane_socket_poll();
    drain();
    socket_info *si = orvane_socket_info();
    for (socket_info *p = si; p; p = p->next)
      if (p->type == SOCKINFO_LISTEN && p->opaque == handle) port = orvane_socket_local_address(p->id, nullptr, 0);
    socket_info_release(si);
  }
  ASSERT_GT(port, 0);
  int peer = peer_connect(port);
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    ASSERT_EQ(write(peer, "echo me", 7), 7);
    got = read_exact(peer, 7);
    done.store(true);
    orvane_socket_start(ctx, 4242);  // an event that wakes the stepping thread
  });
  while (!done.load()) {
    orvane_socket_poll();
    drain();
  }
  reader.join();
  EXPECT_EQ(got, "echo me");
  close(peer);
}

TEST(SocketBridgeWithoutServer, RequestsFailAndTheLoopEnds) {
  start_core(1);
  Inbox inbox;
  orvane_context *ctx = recorder(&inbox);
  // No orvane_socket_init: as after a failed creation.
  EXPECT_EQ(orvane_socket_poll(), 0);
  EXPECT_EQ(orvane_socket_listen(ctx, "127.0.0.1", 0, 8), -1);
  socket_sendbuffer b = memory_buffer(1, "x");
  EXPECT_EQ(orvane_socket_sendbuffer(ctx, &b), -1);
  EXPECT_EQ(orvane_socket_info(), nullptr);
  orvane_socket_updatetime();
  orvane_socket_exit();
  orvane_socket_free();
}

}  // namespace
