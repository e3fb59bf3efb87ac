// UDP through the socket server: creation, destinations, the address
// encoding, and receiving one datagram per step.
#include <netdb.h>

#include "socket_test_harness.h"

namespace {

// The 7- or 19-byte encoding of a loopback address.
std::string encode(int family, int port) {
  std::string e;
  uint16_t p = htons((uint16_t)port);
  if (family == AF_INET) {
    in_addr a{htonl(INADDR_LOOPBACK)};
    e.push_back(1);
    e.append((const char *)&p, 2);
    e.append((const char *)&a, 4);
  } else {
    e.push_back(2);
    e.append((const char *)&p, 2);
    e.append((const char *)&in6addr_loopback, 16);
  }
  return e;
}

std::string receive(int fd, int *from_port = nullptr) {
  char buf[2048];
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&a, &len);
  if (n < 0) return "<nothing>";
  if (from_port)
    *from_port = ntohs(a.ss_family == AF_INET ? ((sockaddr_in *)&a)->sin_port : ((sockaddr_in6 *)&a)->sin6_port);
  return std::string(buf, n);
}

void send_to(int fd, int family, int port, const std::string &bytes) {
  sockaddr_storage a;
  socklen_t len = loopback(family, port, &a);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, len), (ssize_t)bytes.size());
}

struct udp_case {
  int family;
  const char *host;
};
const udp_case families[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};

TEST(SocketUdp, ExplicitDestinationsAndSenderEncoding) {
  for (const auto &c : families) {
    SCOPED_TRACE(c.host);
    socket_driver d;
    int peer_port;
    int peer = peer_socket(c.family, SOCK_DGRAM, &peer_port);
    // IPv4 may be unbound (the system picks the port at the first send).
    int id = c.family == AF_INET ? socket_server_udp(d.ss, 8, nullptr, 0) : socket_server_udp(d.ss, 8, c.host, 0);
    ASSERT_GT(id, 0);
    d.sync();
    std::string to = encode(c.family, peer_port);
    socket_sendbuffer b = memory_buffer(id, "ping");
    EXPECT_EQ(socket_server_udp_send(d.ss, to.data(), &b), 0);
    int server_port = 0;
    EXPECT_EQ(receive(peer, &server_port), "ping");

    send_to(peer, c.family, server_port, "pong!");
    polled r = d.until(RES_UDP, id);
    EXPECT_EQ(r.opaque, 8u);
    EXPECT_EQ(r.ud, 5);
    EXPECT_EQ(r.bytes.substr(0, 5), "pong!");
    EXPECT_EQ(r.bytes.substr(5), to);  // the sender, in the same encoding

    // The other family's address is refused on the direct path, silently.
    std::string other = encode(c.family == AF_INET ? AF_INET6 : AF_INET, peer_port);
    socket_sendbuffer o = memory_buffer(id, "x");
    EXPECT_EQ(socket_server_udp_send(d.ss, other.data(), &o), -1);
    close(peer);
  }
}

TEST(SocketUdp, BoundOnAnAddressWithSystemPort) {
  socket_driver d;
  int peer_port;
  int peer = peer_socket(AF_INET, SOCK_DGRAM, &peer_port);
  int id = socket_server_udp(d.ss, 8, "127.0.0.1", 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(socket_server_udp_connect(d.ss, id, "127.0.0.1", peer_port), 0);
  d.sync();
  socket_sendbuffer b = memory_buffer(id, "hello");
  EXPECT_EQ(socket_server_send(d.ss, &b), 0);  // to the default destination, directly
  int server_port = 0;
  ASSERT_TRUE(readable(peer, 5000));
  EXPECT_EQ(receive(peer, &server_port), "hello");
  EXPECT_GT(server_port, 0);
  // Low priority sends always travel through the socket thread.
  std::string raw = "queued";
  socket_sendbuffer q{id, SENDBUF_RAWPTR, raw.data(), raw.size()};
  EXPECT_EQ(socket_server_send_lowpriority(d.ss, &q), 0);
  raw.assign("XXXXXX");  // the server made its own copy
  d.sync();
  EXPECT_EQ(receive(peer), "queued");
  close(peer);
}

TEST(SocketUdp, SendWithoutAnyDestination) {
  socket_driver d;
  int id = socket_server_udp(d.ss, 8, nullptr, 0);
  d.sync();
  // Directly: refused with -1 (the block is released).
  socket_sendbuffer b = memory_buffer(id, "lost");
  EXPECT_EQ(socket_server_send(d.ss, &b), -1);
  // Through the queue: dropped by the socket thread as a type mismatch.
  socket_sendbuffer q = memory_buffer(id, "lost");
  EXPECT_EQ(socket_server_send_lowpriority(d.ss, &q), 0);
  EXPECT_TRUE(d.sync().empty());
  EXPECT_EQ(socket_reports(), (std::vector<std::string>{"socket-server : set udp (1) address first.",
                                                        "socket-server: udp socket (1) type mistach."}));
}

TEST(SocketUdp, AddressEncodingWithBadFirstByte) {
  socket_driver d;
  int id = socket_server_udp(d.ss, 8, nullptr, 0);
  d.sync();
  for (char first : {0, 3}) {
    SCOPED_TRACE((int)first);
    std::string address(19, '\0');
    address[0] = first;
    socket_sendbuffer b = memory_buffer(id, "x");
    EXPECT_EQ(socket_server_udp_send(d.ss, address.data(), &b), -1);
  }
  // The sender of a result whose encoding is damaged is not given out.
  char block[8] = {'d', 'a', 't', 'a', 5, 0, 0, 0};
  socket_message m{id, 8, 4, block};
  int addrsz = -7;
  EXPECT_EQ(socket_server_udp_address(d.ss, &m, &addrsz), nullptr);
  EXPECT_EQ(addrsz, -7);
  block[4] = 1;
  EXPECT_EQ(socket_server_udp_address(d.ss, &m, &addrsz), block + 4);
  EXPECT_EQ(addrsz, 7);
}

TEST(SocketUdp, DestinationOfTheOtherFamilyIsRefusedAndTheOldOneStands) {
  socket_driver d;
  int peer_port;
  int peer = peer_socket(AF_INET, SOCK_DGRAM, &peer_port);
  int id = socket_server_udp(d.ss, 8, nullptr, 0);
  EXPECT_EQ(socket_server_udp_connect(d.ss, id, "127.0.0.1", peer_port), 0);
  d.sync();
  EXPECT_EQ(socket_server_udp_connect(d.ss, id, "::1", peer_port), 0);
  polled e = d.step();
  EXPECT_EQ(e.type, RES_ERROR);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.opaque, 8u);
  EXPECT_EQ(e.text, "protocol mismatch");
  // The refused change no longer holds sends off the direct path: this one
  // reaches the old destination with no step of the server.
  socket_sendbuffer b = memory_buffer(id, "still here");
  EXPECT_EQ(socket_server_send(d.ss, &b), 0);
  ASSERT_TRUE(readable(peer, 5000));
  EXPECT_EQ(receive(peer), "still here");
  close(peer);
}

TEST(SocketUdp, DestinationThatDoesNotResolveLeavesTheDirectPathOpen) {
  socket_driver d;
  int peer_port;
  int peer = peer_socket(AF_INET, SOCK_DGRAM, &peer_port);
  int id = socket_server_udp(d.ss, 8, nullptr, 0);
  EXPECT_EQ(socket_server_udp_connect(d.ss, id, "127.0.0.1", peer_port), 0);
  d.sync();
  // A numeric-only lookup of a malformed address fails without any network.
  EXPECT_EQ(socket_server_udp_connect(d.ss, id, "127.0.0.1", -5), -1);
  socket_sendbuffer b = memory_buffer(id, "direct");
  EXPECT_EQ(socket_server_send(d.ss, &b), 0);
  ASSERT_TRUE(readable(peer, 5000));
  EXPECT_EQ(receive(peer), "direct");
  EXPECT_EQ(socket_server_udp_connect(d.ss, 4242, "127.0.0.1", peer_port), -1);  // unknown id
  close(peer);
}

// While a destination change is on its way, sends take the queue; there an
// address of the other family is reported and dropped, the others go out.
TEST(SocketUdp, SendsQueuedBehindADestinationChange) {
  socket_driver d;
  int peer_port;
  int peer = peer_socket(AF_INET, SOCK_DGRAM, &peer_port);
  int id = socket_server_udp(d.ss, 8, nullptr, 0);
  d.sync();
  socket_reports();
  EXPECT_EQ(socket_server_udp_connect(d.ss, id, "127.0.0.1", peer_port), 0);
  std::string to4 = encode(AF_INET, peer_port), to6 = encode(AF_INET6, peer_port);
  socket_sendbuffer b4 = memory_buffer(id, "queued v4");
  socket_sendbuffer b6 = memory_buffer(id, "queued v6");
  EXPECT_EQ(socket_server_udp_send(d.ss, to4.data(), &b4), 0);
  EXPECT_EQ(socket_server_udp_send(d.ss, to6.data(), &b6), 0);
  EXPECT_FALSE(readable(peer, 50));  // nothing went directly
  d.sync();
  EXPECT_EQ(receive(peer), "queued v4");
  EXPECT_FALSE(readable(peer, 50));
  EXPECT_EQ(socket_reports(), std::vector<std::string>{"socket-server: udp socket (" + std::to_string(id) +
                                                       ") type mistach."});
  close(peer);
}

TEST(SocketUdp, BurstIsDrainedOneDatagramPerStep) {
  socket_driver d;
  int peer_port;
  int peer = peer_socket(AF_INET, SOCK_DGRAM, &peer_port);
  int id = socket_server_udp(d.ss, 8, "127.0.0.1", 0);
  d.sync();
  std::string to = encode(AF_INET, peer_port);
  socket_sendbuffer b = memory_buffer(id, "hi");
  ASSERT_EQ(socket_server_udp_send(d.ss, to.data(), &b), 0);
  int server_port = 0;
  receive(peer, &server_port);

  constexpr int N = 20;
  for (int i = 0; i < N; i++) send_to(peer, AF_INET, server_port, "datagram " + std::to_string(i));
  for (int i = 0; i < N; i++) {
    polled r = d.step();
    ASSERT_EQ(r.type, RES_UDP);
    EXPECT_EQ(r.bytes.substr(0, r.ud), "datagram " + std::to_string(i));
    // All were waiting already: only the first step had to wait for events.
    if (i > 0) {
      EXPECT_FALSE(r.waited);
    }
  }
  EXPECT_TRUE(d.sync().empty());
  close(peer);
}

// A socket that cannot be made, or a destination that cannot be set, comes
// back with the reason: the system's or the resolver's.
TEST(SocketUdp, FailuresSayWhy) {
  socket_driver d;
  int port;
  int taken = peer_socket(AF_INET, SOCK_DGRAM, &port);
  struct {
    const char *host;
    int port;
    std::string reason;
  } cases[] = {
      {"127.0.0.1", port, strerror(EADDRINUSE)},
      {"no..such..host", 0, gai_strerror(EAI_NONAME)},
      {"127.0.0.1", 70000, "invalid port"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    const char *reason = nullptr;
    EXPECT_EQ(socket_server_udp_reason(d.ss, 8, c.host, c.port, &reason), -1);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason, c.reason);
  }
  int id = socket_server_udp(d.ss, 8, nullptr, 0);
  d.sync();
  const char *reason = nullptr;
  EXPECT_EQ(socket_server_udp_connect_reason(d.ss, id, "no..such..host", 9, &reason), -1);
  EXPECT_EQ(std::string(reason ? reason : ""), gai_strerror(EAI_NONAME));
  EXPECT_EQ(socket_server_udp_connect_reason(d.ss, NEVER_VALID_ID, "127.0.0.1", 9, &reason), -1);
  EXPECT_EQ(std::string(reason ? reason : ""), "invalid socket");
  close(taken);
}

}  // namespace
