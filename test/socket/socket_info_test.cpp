// Socket statistics: which sockets are listed, and what each entry says.
#include <map>

#include "socket_test_harness.h"

namespace {

std::map<int, socket_info> snapshot(socket_driver &d) {
  std::map<int, socket_info> out;
  socket_info *si = socket_server_info(d.ss);
  int previous = 1 << 30;
  for (socket_info *p = si; p; p = p->next) {
    EXPECT_LT(p->id, previous);  // from the highest slot down
    previous = p->id;
    out[p->id] = *p;
  }
  socket_info_release(si);
  return out;
}

TEST(SocketInfo, EmptyServerListsNothing) {
  socket_driver d;
  EXPECT_EQ(socket_server_info(d.ss), nullptr);
  socket_info_release(nullptr);
}

TEST(SocketInfo, ListsStartedSocketsOnly) {
  socket_driver d(1234);
  // Not listed: a listener not started, an accepted socket not started, a
  // connect in progress and a half-closed socket.
  int pending = socket_server_listen(d.ss, 2, "127.0.0.1", 0, 8);
  int port;
  int lid = started_listener(d, 2, &port);
  int peer_a, peer_b, peer_c;
  int unstarted = accepted_connection(d, port, 3, &peer_a, 0, false);
  int started = accepted_connection(d, port, 3, &peer_b);
  int closing = accepted_connection(d, port, 3, &peer_c, 4096);

  int outside_port;
  int outside = peer_socket(AF_INET, SOCK_STREAM, &outside_port);
  int connecting = socket_server_connect(d.ss, 4, "127.0.0.1", outside_port);

  for (size_t off = 0; off < (8u << 20); off += 65536) {
    socket_sendbuffer b = memory_buffer(closing, pattern(off, 65536));
    socket_server_send(d.ss, &b);
  }
  socket_server_close(d.ss, 3, closing);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int bound = socket_server_bind(d.ss, 5, sv[0]);
  int udp_plain = socket_server_udp(d.ss, 6, nullptr, 0);
  int udp_dest = socket_server_udp(d.ss, 6, nullptr, 0);
  socket_server_udp_connect(d.ss, udp_dest, "127.0.0.1", 9);
  ASSERT_EQ(write(peer_b, "abc", 3), 3);
  // After the barrier every request above is handled; the connect's
  // completion is only seen at the next wait, so it is still in progress.
  std::vector<polled> seen = d.sync();
  bool connected_already = false;
  for (const polled &r : seen) connected_already |= r.type == RES_OPEN && r.id == connecting;
  d.until(RES_DATA, started);

  std::map<int, socket_info> info = snapshot(d);
  EXPECT_EQ(info.count(pending), 0u);
  EXPECT_EQ(info.count(unstarted), 0u);
  EXPECT_EQ(info.count(closing), 0u);
  if (!connected_already) {
    EXPECT_EQ(info.count(connecting), 0u);
  }

  ASSERT_EQ(info.count(lid), 1u);
  EXPECT_EQ(info[lid].type, SOCKINFO_LISTEN);
  EXPECT_EQ(info[lid].opaque, 2u);
  EXPECT_EQ(info[lid].read, 3u);  // accepted connections
  EXPECT_EQ(std::string(info[lid].name), "127.0.0.1:" + std::to_string(port));

  ASSERT_EQ(info.count(started), 1u);
  EXPECT_EQ(info[started].type, SOCKINFO_TCP);
  EXPECT_EQ(info[started].opaque, 3u);
  EXPECT_EQ(info[started].read, 3u);
  EXPECT_EQ(info[started].rtime, 1234u);
  EXPECT_EQ(info[started].reading, 1);
  EXPECT_EQ(info[started].writing, 0);
  EXPECT_EQ(info[started].wbuffer, 0);
  EXPECT_EQ(std::string(info[started].name), "127.0.0.1:" + std::to_string(local_port(peer_b)));

  ASSERT_EQ(info.count(bound), 1u);
  EXPECT_EQ(info[bound].type, SOCKINFO_BIND);
  EXPECT_STREQ(info[bound].name, "");

  ASSERT_EQ(info.count(udp_plain), 1u);
  EXPECT_EQ(info[udp_plain].type, SOCKINFO_UDP);
  EXPECT_STREQ(info[udp_plain].name, "");
  ASSERT_EQ(info.count(udp_dest), 1u);
  EXPECT_STREQ(info[udp_dest].name, "127.0.0.1:9");

  // The connect completes at the next wait and is listed from then on.
  d.until(RES_OPEN, connecting);
  info = snapshot(d);
  ASSERT_EQ(info.count(connecting), 1u);
  EXPECT_EQ(info[connecting].type, SOCKINFO_TCP);
  EXPECT_EQ(info[connecting].opaque, 4u);

  // Sending stamps the write counters with the server's time.
  socket_server_updatetime(d.ss, 5678);
  socket_sendbuffer b = memory_buffer(started, "12345");
  socket_server_send(d.ss, &b);
  info = snapshot(d);
  EXPECT_EQ(info[started].write, 5u);
  EXPECT_EQ(info[started].wtime, 5678u);

  for (int fd : {peer_a, peer_b, peer_c, outside, sv[0], sv[1]}) close(fd);
}

// The local address of a listener and of both kinds of connection, as the
// kernel has it; nothing for a socket that is not open.
TEST(SocketInfo, LocalAddressOfOpenSockets) {
  socket_driver d;
  int port, peer;
  int lid = started_listener(d, 2, &port);
  char text[128];
  EXPECT_EQ(socket_server_local_address(d.ss, lid, text, sizeof(text)), port);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(port));
  int accepted = accepted_connection(d, port, 3, &peer);
  EXPECT_EQ(socket_server_local_address(d.ss, accepted, nullptr, 0), port);
  int cid = socket_server_connect(d.ss, 4, "127.0.0.1", port);
  d.until(RES_OPEN, cid);
  int local = socket_server_local_address(d.ss, cid, text, sizeof(text));
  EXPECT_GT(local, 0);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(local));
  socket_server_close(d.ss, 3, accepted);
  d.until(RES_CLOSE, accepted);
  EXPECT_EQ(socket_server_local_address(d.ss, accepted, text, sizeof(text)), -1);
  EXPECT_EQ(socket_server_local_address(d.ss, NEVER_VALID_ID, text, sizeof(text)), -1);
  close(peer);
}

}  // namespace
