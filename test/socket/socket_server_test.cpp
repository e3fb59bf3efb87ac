// TCP through the socket server, driven step by step from the test thread.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <map>

#include "socket_test_harness.h"

// Name lookups of this process pass through here: the name below is held
// until the test lets it go (or a few seconds pass), then is not found, so
// a test can look at what the server does while a lookup is slow.
namespace {
constexpr const char *SLOW_NAME = "slow.lookup.test";
std::mutex lookup_mu;
std::condition_variable lookup_cv;
bool lookup_held = false;     // a lookup of SLOW_NAME is waiting
bool lookup_released = false;  // the test let it go
bool lookup_timed_out = false;
}  // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
  using real_fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
  static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || strcmp(node, SLOW_NAME) != 0) return real(node, service, hints, res);
  std::unique_lock<std::mutex> g(lookup_mu);
  lookup_held = true;
  lookup_cv.notify_all();
  if (!lookup_cv.wait_for(g, std::chrono::seconds(3), [] { return lookup_released; })) lookup_timed_out = true;
  lookup_held = false;
  return EAI_NONAME;
}

namespace {

// A socket that is gone refuses sends (and frees the block handed over).
void expect_gone(socket_driver &d, int id) {
  socket_sendbuffer b = memory_buffer(id, "late");
  EXPECT_EQ(socket_server_send(d.ss, &b), -1);
}

TEST(SocketServer, IdsStartAtOneAndFollowEachOther) {
  socket_driver d;
  EXPECT_EQ(socket_server_udp(d.ss, 1, nullptr, 0), 1);
  EXPECT_EQ(socket_server_udp(d.ss, 1, nullptr, 0), 2);
  EXPECT_EQ(socket_server_udp(d.ss, 1, nullptr, 0), 3);
  EXPECT_TRUE(d.sync().empty());
}

TEST(SocketServer, ListenAcceptReadEchoClose) {
  socket_driver d;
  int port;
  int lid = started_listener(d, 2, &port);

  int peer = peer_connect(port);
  polled a = d.until(RES_ACCEPT);
  EXPECT_EQ(a.id, lid);
  EXPECT_EQ(a.opaque, 2u);
  EXPECT_EQ(a.text, "127.0.0.1:" + std::to_string(local_port(peer)));
  int cid = a.ud;
  EXPECT_NE(cid, lid);

  // Nothing is read before the start request.
  ASSERT_EQ(write(peer, "early", 5), 5);
  socket_server_start(d.ss, 3, cid);
  polled o = d.until(RES_OPEN, cid);
  EXPECT_EQ(o.opaque, 3u);
  EXPECT_EQ(o.text, "start");
  polled r = d.until(RES_DATA, cid);
  EXPECT_EQ(r.opaque, 3u);
  EXPECT_EQ(r.bytes, "early");
  EXPECT_EQ(r.ud, 5);

  socket_sendbuffer echo = memory_buffer(cid, r.bytes);
  EXPECT_EQ(socket_server_send(d.ss, &echo), 0);
  EXPECT_EQ(read_exact(peer, 5), "early");

  close(peer);
  polled c = d.until(RES_CLOSE, cid);
  EXPECT_EQ(c.opaque, 3u);
  expect_gone(d, cid);
}

TEST(SocketServer, StartingAConnectedSocketTransfersIt) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  socket_server_start(d.ss, 4, cid);
  polled t = d.until(RES_OPEN, cid);
  EXPECT_EQ(t.text, "transfer");
  EXPECT_EQ(t.opaque, 4u);
  ASSERT_EQ(write(peer, "x", 1), 1);
  EXPECT_EQ(d.until(RES_DATA, cid).opaque, 4u);
  close(peer);
}

TEST(SocketServer, ConnectReportsPeerAddressWithoutPort) {
  const struct {
    int family;
    const char *host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    socket_driver d;
    int port;
    int lfd = peer_socket(c.family, SOCK_STREAM, &port);
    int id = socket_server_connect(d.ss, 7, c.host, port);
    ASSERT_GT(id, 0);
    polled o = d.until(RES_OPEN, id);
    EXPECT_EQ(o.opaque, 7u);
    EXPECT_EQ(o.text, c.host);
    int peer = with_timeout(accept(lfd, nullptr, nullptr));
    socket_sendbuffer hello = memory_buffer(id, "hi");
    EXPECT_EQ(socket_server_send(d.ss, &hello), 0);
    EXPECT_EQ(read_exact(peer, 2), "hi");
    close(peer);
    close(lfd);
  }
}

TEST(SocketServer, ConnectFailureReportsSystemText) {
  socket_driver d;
  int port;
  int lfd = peer_socket(AF_INET, SOCK_STREAM, &port);
  close(lfd);  // nothing listens there now
  int id = socket_server_connect(d.ss, 7, "127.0.0.1", port);
  polled e = d.until(RES_ERROR, id);
  EXPECT_EQ(e.opaque, 7u);
  EXPECT_EQ(e.text, strerror(ECONNREFUSED));
  expect_gone(d, id);
}

// A name that takes long to resolve holds up only the caller that asked:
// the socket thread keeps moving data meanwhile, and the lookup's failure
// reaches the owner with the resolver's text.
TEST(SocketServer, ASlowLookupDoesNotStopTheSocketThread) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  int slow_id = -1;
  std::thread caller([&] { slow_id = socket_server_connect(d.ss, 9, SLOW_NAME, 80); });
  {
    // Whoever runs the lookup, it has started (or the caller has posted).
    std::unique_lock<std::mutex> g(lookup_mu);
    lookup_cv.wait_for(g, std::chrono::seconds(1), [] { return lookup_held; });
  }
  ASSERT_EQ(write(peer, "ping", 4), 4);
  polled data = d.until(RES_DATA, cid);
  EXPECT_EQ(data.bytes, "ping");
  {
    std::lock_guard<std::mutex> g(lookup_mu);
    EXPECT_FALSE(lookup_timed_out) << "data waited for the lookup";
    lookup_released = true;
  }
  lookup_cv.notify_all();
  caller.join();
  ASSERT_GT(slow_id, 0);
  polled e = d.until(RES_ERROR, slow_id);
  EXPECT_EQ(e.opaque, 9u);
  EXPECT_EQ(e.text, gai_strerror(EAI_NONAME));
  expect_gone(d, slow_id);
  close(peer);
}

// A listen that fails says why, in the resolver's or the system's words.
TEST(SocketServer, ListenFailuresSayWhy) {
  socket_driver d;
  int port;
  int taken = peer_socket(AF_INET, SOCK_STREAM, &port);
  const struct {
    const char *host;
    int port;
    std::string reason;
  } cases[] = {
      {"127.0.0.1", port, strerror(EADDRINUSE)},
      {"no..such..host", 0, gai_strerror(EAI_NONAME)},  // refused by the resolver without a query
      {"192.0.2.1", 0, strerror(EADDRNOTAVAIL)},         // an address of no interface here
      {"127.0.0.1", 70000, "invalid port"},
      {"127.0.0.1", -1, "invalid port"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    const char *reason = nullptr;
    EXPECT_EQ(socket_server_listen_reason(d.ss, 2, c.host, c.port, 8, &reason), -1);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(socket_server_listen(d.ss, 2, c.host, c.port, 8), -1);
  }
  close(taken);
}

// The control pipe may get any descriptor number: one above what a
// descriptor set holds still carries requests.
TEST(SocketServer, ControlPipeAboveDescriptorSetSize) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit " << rl.rlim_max << " too low";
  rl.rlim_cur = FD_SETSIZE + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  std::vector<int> low;
  for (int fd; (fd = dup(0)) >= 0 && fd < FD_SETSIZE + 8;) low.push_back(fd);
  {
    socket_driver d;
    for (int fd : low) close(fd);
    int port, peer;
    started_listener(d, 2, &port);
    int cid = accepted_connection(d, port, 3, &peer);
    ASSERT_EQ(write(peer, "high", 4), 4);
    EXPECT_EQ(d.until(RES_DATA, cid).bytes, "high");
    close(peer);
  }
}

TEST(SocketServer, SendsBeforeTheConnectCompletesArriveInOrder) {
  socket_driver d;
  int port;
  int lfd = peer_socket(AF_INET, SOCK_STREAM, &port);
  int id = socket_server_connect(d.ss, 7, "127.0.0.1", port);
  // Posted while the slot is only reserved: counted, queued, lowered again.
  for (const char *part : {"one,", "two,", "three"}) {
    socket_sendbuffer b = memory_buffer(id, part);
    EXPECT_EQ(socket_server_send(d.ss, &b), 0);
  }
  d.until(RES_OPEN, id);
  int peer = with_timeout(accept(lfd, nullptr, nullptr));
  EXPECT_EQ(read_while_stepping(d, peer, 13), "one,two,three");
  // Once the queue drains the direct path is open again: this send reaches
  // the peer with no further step of the server.
  std::string more = "direct";
  socket_sendbuffer raw{id, SENDBUF_RAWPTR, more.data(), more.size()};
  EXPECT_EQ(socket_server_send(d.ss, &raw), 0);
  ASSERT_TRUE(readable(peer, 5000));
  EXPECT_EQ(read_exact(peer, 6), "direct");
  close(peer);
  close(lfd);
}

TEST(SocketServer, PeerResetGivesErrorAndClosesTheSocket) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(peer);  // sends a reset
  polled e = d.until(RES_ERROR, cid);
  EXPECT_EQ(e.opaque, 3u);
  EXPECT_EQ(e.text, strerror(ECONNRESET));
  expect_gone(d, cid);
}

TEST(SocketServer, RequestsForUnknownIds) {
  socket_driver d;
  socket_server_start(d.ss, 9, 12345);
  polled e = d.step();
  EXPECT_EQ(e.type, RES_ERROR);
  EXPECT_EQ(e.id, 12345);
  EXPECT_EQ(e.opaque, 9u);
  EXPECT_EQ(e.text, "invalid socket");
  // Pause and option requests for unknown ids produce nothing; a close
  // answers the requester with the id asked for.
  socket_server_pause(d.ss, 9, 12345);
  socket_server_nodelay(d.ss, 12345);
  EXPECT_TRUE(d.sync().empty());
  socket_server_close(d.ss, 9, 12345);
  polled c = d.step();
  EXPECT_EQ(c.type, RES_CLOSE);
  EXPECT_EQ(c.id, 12345);
  EXPECT_EQ(c.opaque, 9u);
}

TEST(SocketServer, CloseDropsTheSocketsWaitingReadiness) {
  socket_driver d;
  int port, peer, peer1, peer2;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  int o1 = accepted_connection(d, port, 3, &peer1);
  int o2 = accepted_connection(d, port, 3, &peer2);
  auto input = [](int fd, const char *text) { ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text)); };
  // Two events of one batch: the second is handled after a look at the
  // empty pipe, which leaves the pipe unwatched until the next wait.
  input(peer1, "a");
  input(peer2, "b");
  d.until(RES_DATA);
  d.until(RES_DATA);
  socket_reports();
  // The next wait returns o1's input, the socket's input and the close
  // request together; the request is handled right after the first event,
  // and the socket's readiness behind it is then stale.
  input(peer1, "c");
  input(peer, "unread");
  socket_server_close(d.ss, 4, cid);
  polled first = d.step();
  EXPECT_EQ(first.type, RES_DATA);
  EXPECT_EQ(first.id, o1);
  polled c = d.step();
  EXPECT_EQ(c.type, RES_CLOSE);
  EXPECT_EQ(c.id, cid);
  input(peer1, "d");
  polled next = d.step();
  EXPECT_EQ(next.id, o1);
  EXPECT_EQ(next.bytes, "d");
  EXPECT_TRUE(socket_reports().empty());  // no "invalid socket" for the stale event
  (void)o2;
  for (int fd : {peer, peer1, peer2}) close(fd);
}

// Fills the server's queue for a peer that does not read: `total` bytes of
// the pattern in `chunk`-sized sends. Returns the results seen meanwhile.
std::vector<polled> fill(socket_driver &d, int id, size_t total, size_t chunk) {
  std::vector<polled> seen;
  for (size_t off = 0; off < total; off += chunk) {
    socket_sendbuffer b = memory_buffer(id, pattern(off, std::min(chunk, total - off)));
    EXPECT_EQ(socket_server_send(d.ss, &b), 0);
  }
  for (const polled &r : d.sync()) seen.push_back(r);
  return seen;
}

bool has_close(const std::vector<polled> &v) {
  for (const polled &r : v)
    if (r.type == RES_CLOSE) return true;
  return false;
}

constexpr size_t BIG = 8u << 20;  // beyond what the kernel buffers on loopback

TEST(SocketServer, GracefulCloseDeliversEveryQueuedByteThenCloses) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer, 4096);
  EXPECT_FALSE(has_close(fill(d, cid, BIG, 65536)));

  socket_server_close(d.ss, 4, cid);
  // The kernel's own end of stream after the read shutdown must not end the
  // socket while data waits for the peer.
  EXPECT_FALSE(has_close(d.sync()));
  socket_sendbuffer after = memory_buffer(cid, "after close");
  EXPECT_EQ(socket_server_send(d.ss, &after), 0);  // still valid; discarded

  bool clean = false;
  std::string got;
  std::thread reader([&] { got = read_to_end(peer, &clean); });
  polled c = d.until(RES_CLOSE, cid);
  EXPECT_EQ(c.opaque, 3u);  // to the owner, when the data is out
  reader.join();
  EXPECT_TRUE(clean);
  ASSERT_EQ(got.size(), BIG);
  EXPECT_TRUE(got == pattern(0, BIG));
  close(peer);
}

TEST(SocketServer, GracefulCloseWithNothingPendingAnswersAtOnce) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  socket_server_close(d.ss, 4, cid);
  polled c = d.step();
  EXPECT_EQ(c.type, RES_CLOSE);
  EXPECT_EQ(c.id, cid);
  EXPECT_EQ(c.opaque, 4u);  // to the requester
  bool clean = false;
  EXPECT_EQ(read_to_end(peer, &clean), "");
  EXPECT_TRUE(clean);
  close(peer);
}

// A peer that sends its request, ends its stream (shutdown for writing) and
// reads to the end gets every byte: what was queued when its end came, and,
// for an owner that asked for half-open sockets, what the owner writes
// afterwards. An owner that did not ask hears of the close once its queue
// has gone out.
TEST(SocketServer, PeerEndOfStreamKeepsEveryQueuedByte) {
  for (bool halfopen : {false, true}) {
    SCOPED_TRACE(halfopen ? "half open" : "closing by itself");
    socket_driver d;
    int port, peer;
    started_listener(d, 2, &port);
    int cid = accepted_connection(d, port, 3, &peer, 4096, false);
    if (halfopen) socket_server_halfopen(d.ss, cid);
    socket_server_start(d.ss, 3, cid);
    d.until(RES_OPEN, cid);
    EXPECT_FALSE(has_close(fill(d, cid, BIG / 2, 65536)));
    ASSERT_EQ(write(peer, "request", 7), 7);
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    std::vector<polled> seen;
    EXPECT_EQ(d.until(RES_DATA, cid, &seen).bytes, "request");
    if (halfopen) {
      polled eof = d.until(RES_EOF, cid, &seen);
      EXPECT_EQ(eof.opaque, 3u);
      // Written after the peer's end: still delivered.
      EXPECT_FALSE(has_close(fill(d, cid, BIG, 65536)));
      socket_server_close(d.ss, 3, cid);
    }
    for (const polled &r : d.sync()) seen.push_back(r);
    EXPECT_FALSE(has_close(seen)) << "closed before the queue went out";
    bool clean = false;
    std::string got;
    std::thread reader([&] { got = read_to_end(peer, &clean); });
    polled c = d.until(RES_CLOSE, cid);
    EXPECT_EQ(c.opaque, 3u);
    reader.join();
    EXPECT_TRUE(clean);
    size_t want = halfopen ? BIG / 2 + BIG : BIG / 2;
    ASSERT_EQ(got.size(), want);
    EXPECT_TRUE(got.substr(0, BIG / 2) == pattern(0, BIG / 2));
    close(peer);
  }
}

// An owner that asked for a half-open socket and has nothing queued still
// hears of the peer's end, not a close: it may have an answer to write.
TEST(SocketServer, PeerEndOfStreamOnAnIdleHalfOpenSocket) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer, 0, false);
  socket_server_halfopen(d.ss, cid);
  socket_server_start(d.ss, 3, cid);
  d.until(RES_OPEN, cid);
  ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
  polled eof = d.step();
  EXPECT_EQ(eof.type, RES_EOF);
  EXPECT_EQ(eof.id, cid);
  socket_sendbuffer answer = memory_buffer(cid, "answer");
  EXPECT_EQ(socket_server_send(d.ss, &answer), 0);
  socket_server_close(d.ss, 3, cid);
  d.until(RES_CLOSE, cid);
  bool clean = false;
  EXPECT_EQ(read_to_end(peer, &clean), "answer");
  EXPECT_TRUE(clean);
  close(peer);
}

TEST(SocketServer, ForcedCloseDiscardsPendingData) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer, 4096);
  fill(d, cid, BIG, 65536);
  socket_server_shutdown(d.ss, 4, cid);
  polled c = d.step();
  EXPECT_EQ(c.type, RES_CLOSE);
  EXPECT_EQ(c.id, cid);
  EXPECT_EQ(c.opaque, 4u);
  std::string got = read_to_end(peer);
  EXPECT_LT(got.size(), BIG);
  EXPECT_TRUE(got == pattern(0, got.size()));
  close(peer);
}

TEST(SocketServer, ReleaseFreesQueuesAndDirectRemainders) {
  socket_driver d;
  int port, peer1, peer2;
  started_listener(d, 2, &port);
  int queued = accepted_connection(d, port, 3, &peer1, 4096);
  int direct = accepted_connection(d, port, 3, &peer2, 4096);
  fill(d, queued, BIG, 65536);
  // One big direct write stops short; its remainder waits for a flush that
  // never comes before the release.
  socket_sendbuffer b = memory_buffer(direct, pattern(0, BIG));
  EXPECT_EQ(socket_server_send(d.ss, &b), 0);
  close(peer1);
  close(peer2);
}  // the driver releases the server; the sanitizer build checks for leaks

TEST(SocketServer, SizeWarningsAndDrainedNotice) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer, 4096);
  std::vector<polled> warnings;
  size_t sent = 0;
  while (warnings.size() < 2 && sent < (64u << 20)) {
    socket_sendbuffer b = memory_buffer(cid, pattern(sent, 65536));
    ASSERT_EQ(socket_server_send(d.ss, &b), 0);
    sent += 65536;
    for (const polled &r : d.sync()) {
      ASSERT_EQ(r.type, RES_WARNING);
      EXPECT_EQ(r.opaque, 3u);
      warnings.push_back(r);
    }
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_GE(warnings[0].ud, 1024);
  EXPECT_GE(warnings[1].ud, 2048);
  EXPECT_LT(warnings[0].ud, warnings[1].ud);

  std::string got;
  std::thread reader([&] { got = read_exact(peer, sent); });
  polled drained = d.until(RES_WARNING, cid);
  EXPECT_EQ(drained.ud, 0);
  reader.join();
  EXPECT_TRUE(got == pattern(0, sent));
  close(peer);
}

// A bound descriptor is never written by the flush, so its queue grows by
// exactly what is sent and the thresholds show exactly.
TEST(SocketServer, WarningThresholdsCountQueuedKibibytes) {
  socket_driver d;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int bid = socket_server_bind(d.ss, 5, sv[0]);
  polled o = d.step();
  EXPECT_EQ(o.type, RES_OPEN);
  EXPECT_EQ(o.text, "binding");

  const struct {
    size_t bytes;
    int warning;  // expected ud, or -1 for none
  } steps[] = {
      {1048575, -1}, {2, 1025}, {1048574, -1}, {1, 2048}, {1048576, -1}, {1048576, 4096},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.bytes);
    socket_sendbuffer b = memory_buffer(bid, std::string(s.bytes, 'q'));
    ASSERT_EQ(socket_server_send(d.ss, &b), 0);
    std::vector<polled> seen = d.sync();
    if (s.warning < 0) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].type, RES_WARNING);
      EXPECT_EQ(seen[0].ud, s.warning);
      EXPECT_EQ(seen[0].id, bid);
      EXPECT_EQ(seen[0].opaque, 5u);
    }
  }
  socket_server_shutdown(d.ss, 6, bid);
  EXPECT_EQ(d.step().type, RES_CLOSE);
  // The server never closes a descriptor it was handed.
  EXPECT_NE(fcntl(sv[0], F_GETFD), -1);
  close(sv[0]);
  close(sv[1]);
}

TEST(SocketServer, FirstWarningAtExactlyOneMebibyte) {
  socket_driver d;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int bid = socket_server_bind(d.ss, 5, sv[0]);
  d.step();
  std::vector<int> uds;
  for (int i = 0; i < 32; i++) {
    socket_sendbuffer b = memory_buffer(bid, std::string(65536, 'q'));
    ASSERT_EQ(socket_server_send(d.ss, &b), 0);
    for (const polled &r : d.sync()) uds.push_back(i * 1000000 + r.ud);
  }
  // The 16th send reaches 1 MiB, the 32nd 2 MiB.
  EXPECT_EQ(uds, (std::vector<int>{15 * 1000000 + 1024, 31 * 1000000 + 2048}));
  close(sv[0]);
  close(sv[1]);
}

// Numbered records of varying length that say who sent them: thread,
// sequence number, length, then filler.
std::string record(int t, int seq) {
  size_t len = 16 + (size_t)((seq * 7919 + t * 104729) % 12000);
  std::string r(len, (char)('a' + t));
  snprintf(r.data(), 16, "%d:%06d:%06zu", t, seq, len);
  r[15] = '|';
  return r;
}

constexpr int SENDERS = 4;
constexpr int RECORDS = 300;

// Each sender thread sends its records, half as blocks handed over and half
// as bytes that stay its own; the last thread sends at low priority.
// `before_record` runs in the sending thread before each record.
std::vector<std::thread> start_senders(socket_driver &d, int id, std::function<void(int, int)> before_record) {
  std::vector<std::thread> senders;
  for (int t = 0; t < SENDERS; t++) {
    senders.emplace_back([&d, id, t, before_record] {
      for (int s = 0; s < RECORDS; s++) {
        before_record(t, s);
        std::string r = record(t, s);
        socket_sendbuffer b = s % 2 == 0 ? memory_buffer(id, r) : socket_sendbuffer{id, SENDBUF_RAWPTR, r.data(), r.size()};
        int rc = t == SENDERS - 1 ? socket_server_send_lowpriority(d.ss, &b) : socket_server_send(d.ss, &b);
        EXPECT_TRUE(rc == 0 || rc == -1);  // -1 only once the socket is gone
      }
    });
  }
  return senders;
}

// Parses what arrived: every record whole, each thread's records in order
// from its first. Returns how many records of each thread arrived.
std::vector<int> check_records(const std::string &got) {
  std::vector<int> next(SENDERS, 0);
  size_t off = 0;
  while (off < got.size()) {
    int t, seq;
    size_t len;
    if (sscanf(got.c_str() + off, "%d:%d:%zu|", &t, &seq, &len) != 3 || t < 0 || t >= SENDERS) {
      ADD_FAILURE() << "no record header at " << off;
      break;
    }
    if (seq != next[t]) {
      ADD_FAILURE() << "thread " << t << ": record " << seq << " where " << next[t] << " was due";
      break;
    }
    if (got.compare(off, len, record(t, seq)) != 0) {
      ADD_FAILURE() << "record " << t << ":" << seq << " not whole";
      break;
    }
    next[t]++;
    off += len;
  }
  return next;
}

// Several threads send numbered records, some through the direct path that
// stops short against a slow reader, one at low priority. Each record must
// arrive whole and each thread's records in the order they were sent.
TEST(SocketServer, ConcurrentSendersKeepEachStreamInOrder) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer, 8192);
  size_t expected = 0;
  for (int t = 0; t < SENDERS; t++)
    for (int s = 0; s < RECORDS; s++) expected += record(t, s).size();

  std::string got;
  std::atomic<bool> start_reading{false};
  std::thread reader([&] {
    while (!start_reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got = read_exact(peer, expected);
    close(peer);  // ends the test's poll loop
  });
  std::vector<std::thread> senders = start_senders(d, cid, [&](int, int s) {
    if (s == RECORDS / 4) start_reading.store(true);
  });
  std::thread joiner([&] {
    for (auto &s : senders) s.join();
    start_reading.store(true);
  });
  d.until(RES_CLOSE, cid);  // the reader closes after the last byte
  joiner.join();
  reader.join();
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(check_records(got), std::vector<int>(SENDERS, RECORDS));
}

// A graceful close from one sender while the others keep sending: the close
// cuts each stream between whole records, and everything the closing thread
// sent before it arrives.
TEST(SocketServer, GracefulCloseAmidConcurrentSendsCutsBetweenRecords) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer, 8192);
  std::string got;
  bool clean = false;
  std::atomic<bool> closed{false};
  // The peer reads only once the close is asked for, so data is still
  // queued then and the close has to drain it.
  std::thread reader([&] {
    while (!closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got = read_to_end(peer, &clean);
  });
  std::vector<std::thread> senders = start_senders(d, cid, [&](int t, int s) {
    if (t == 0 && s == RECORDS - 50) {
      socket_server_close(d.ss, 4, cid);
      closed.store(true);
    }
  });
  // To the owner once the queue is out; to the requester when the kernel
  // had taken everything by the time the close was handled.
  polled c = d.until(RES_CLOSE, cid);
  EXPECT_TRUE(c.opaque == 3u || c.opaque == 4u);
  for (auto &s : senders) s.join();
  d.sync();  // sends posted after the close are handled (and released) too
  reader.join();
  EXPECT_TRUE(clean);
  std::vector<int> arrived = check_records(got);
  EXPECT_GE(arrived[0], RECORDS - 50);
  close(peer);
}

TEST(SocketServer, ReadSizeAdaptsToTraffic) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  // Bytes written at once, then the sizes of the reads they come in.
  const struct {
    size_t send;
    std::vector<int> reads;
  } steps[] = {
      {64, {64}},       // fills 64: the next read is 128
      {100, {100}},     // fits 128
      {64, {64}},       // exactly half of 128: keeps 128
      {100, {100}},     // still 128
      {63, {63}},       // below half: back to 64
      {100, {64, 36}},  // 64 filled (128), then 36 of 128 (64)
      {10, {10}},       // never below 64
      {100, {64, 36}},  // still 64
      {600, {64, 128, 256, 152}},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.send);
    std::string bytes(s.send, 'r');
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    std::vector<int> reads;
    size_t total = 0;
    while (total < s.send) {
      polled r = d.until(RES_DATA, cid);
      reads.push_back(r.ud);
      total += r.ud;
    }
    EXPECT_EQ(reads, s.reads);
  }
  close(peer);
}

// User objects for the release checks: a counted wrapper around bytes.
struct counted_object {
  std::string bytes;
};
std::atomic<int> objects_freed{0};
const void *object_buffer(const void *o) { return static_cast<const counted_object *>(o)->bytes.data(); }
size_t object_size(const void *o) { return static_cast<const counted_object *>(o)->bytes.size(); }
void object_free(void *o) {
  delete static_cast<counted_object *>(o);
  objects_freed.fetch_add(1);
}
socket_object_interface object_interface{object_buffer, object_size, object_free};

enum class kind { memory, object, memory_object, raw };

socket_sendbuffer make_buffer(kind k, int id, const std::string &bytes, std::string *raw) {
  switch (k) {
    case kind::memory:
      return memory_buffer(id, bytes);
    case kind::object:
      return socket_sendbuffer{id, SENDBUF_OBJECT, new counted_object{bytes}, 0};
    case kind::memory_object:
      return socket_sendbuffer{id, SENDBUF_MEMORY, new counted_object{bytes}, SZ_USER_OBJECT};
    case kind::raw:
      *raw = bytes;
      return socket_sendbuffer{id, SENDBUF_RAWPTR, raw->data(), raw->size()};
  }
  return {};
}

TEST(SocketServer, DiscardedSendsReleaseEachBufferKind) {
  socket_driver d;
  socket_server_userobject(d.ss, &object_interface);
  int port, peer;
  int pending_listener = socket_server_listen(d.ss, 2, "127.0.0.1", 0, 8);
  int lid = started_listener(d, 2, &port);
  int unstarted = accepted_connection(d, port, 3, &peer, 0, false);
  const struct {
    const char *what;
    int id;
    int result;
  } targets[] = {
      {"listener not started", pending_listener, 0},
      {"listener", lid, 0},
      {"accepted, not started", unstarted, 0},
      {"unknown id", 4242, -1},
  };
  for (const auto &t : targets) {
    for (kind k : {kind::memory, kind::object, kind::memory_object, kind::raw}) {
      SCOPED_TRACE(std::string(t.what) + " kind " + std::to_string((int)k));
      objects_freed.store(0);
      std::string raw;
      socket_sendbuffer b = make_buffer(k, t.id, "dropped", &raw);
      EXPECT_EQ(socket_server_send(d.ss, &b), t.result);
      EXPECT_TRUE(d.sync().empty());
      bool object = k == kind::object || k == kind::memory_object;
      EXPECT_EQ(objects_freed.load(), object ? 1 : 0);
      if (k == kind::raw) {
        EXPECT_EQ(raw, "dropped");
      }
      std::vector<std::string> expected_reports;
      if (t.id == pending_listener || t.id == lid)
        expected_reports.push_back("socket-server: write to listen fd " + std::to_string(t.id) + ".");
      EXPECT_EQ(socket_reports(), expected_reports);
    }
  }
  // What was sent before the start never reaches the peer.
  socket_server_start(d.ss, 3, unstarted);
  d.until(RES_OPEN, unstarted);
  std::string raw;
  socket_sendbuffer b = make_buffer(kind::object, unstarted, "kept", &raw);
  EXPECT_EQ(socket_server_send(d.ss, &b), 0);
  EXPECT_EQ(read_exact(peer, 4), "kept");
  EXPECT_FALSE(readable(peer, 50));
  close(peer);
}

TEST(SocketServer, UnsupportedBuffersAreRefusedAndStayTheCallers) {
  socket_driver d;
  int port, peer;
  started_listener(d, 2, &port);
  int cid = accepted_connection(d, port, 3, &peer);
  // A user object before any interface is installed, and an unknown kind:
  // neither can be released by the server, so neither is taken, and the
  // result says so apart from a send to a closed socket (taken and dropped).
  counted_object obj{"x"};
  const uint8_t to[SOCKET_UDP_IPV4_SIZE] = {SOCKET_UDP_IPV4, 0, 9, 127, 0, 0, 1};
  for (socket_sendbuffer b : {socket_sendbuffer{cid, SENDBUF_OBJECT, &obj, 0}, socket_sendbuffer{cid, 7, "x", 1}}) {
    SCOPED_TRACE(b.type);
    EXPECT_EQ(socket_server_send(d.ss, &b), SOCKET_SEND_REFUSED);
    EXPECT_EQ(socket_server_send_lowpriority(d.ss, &b), SOCKET_SEND_REFUSED);
    EXPECT_EQ(socket_server_udp_send(d.ss, reinterpret_cast<const char *>(to), &b), SOCKET_SEND_REFUSED);
  }
  EXPECT_TRUE(d.sync().empty());
  EXPECT_FALSE(readable(peer, 50));
  close(peer);
}

// With no descriptor left, accept fails with EMFILE: the listener's owner
// hears it and the listener keeps listening. Runs in a child process whose
// descriptor limit can be lowered without touching the test runner.
TEST(SocketServer, AcceptWithoutDescriptorsReportsAndKeepsListening) {
  int report_pipe[2];
  ASSERT_EQ(pipe(report_pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    close(report_pipe[0]);
    socket_server *ss = socket_server_create(0, record_report, nullptr);
    int lid = socket_server_listen(ss, 2, "127.0.0.1", 0, 8);
    socket_server_start(ss, 2, lid);
    socket_message m;
    if (socket_server_poll(ss, &m, nullptr) != RES_OPEN) _exit(10);
    int port = socket_server_local_address(ss, lid, nullptr, 0);
    // Ends the quiet watch below with an exit request: a plain thread, as
    // the sanitizers' checks of C++ objects need descriptors of their own.
    static std::atomic<bool> watching{false};
    pthread_t stopper;
    pthread_create(
        &stopper, nullptr,
        [](void *server) -> void * {
          while (!watching.load()) usleep(1000);
          usleep(300 * 1000);
          socket_server_exit(static_cast<socket_server *>(server));
          return nullptr;
        },
        ss);
    // Use up every descriptor below a limit just above the highest in use.
    int highest = dup(report_pipe[1]);
    rlimit rl{(rlim_t)highest + 1, (rlim_t)highest + 1};
    close(highest);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(11);
    std::vector<int> filler;
    for (int fd; (fd = dup(report_pipe[1])) >= 0;) filler.push_back(fd);
    if (write(report_pipe[1], &port, sizeof(port)) != sizeof(port)) _exit(12);
    int type = socket_server_poll(ss, &m, nullptr);
    if (type != RES_ERROR) _exit(13);
    if (m.id != lid || m.opaque != 2 || strcmp(m.data, strerror(EMFILE)) != 0) _exit(14);
    // Said once: while the connection still cannot be taken, the listener
    // neither reports again nor keeps the loop busy.
    watching.store(true);
    int reports = 0;
    while ((type = socket_server_poll(ss, &m, nullptr)) != RES_EXIT) reports++;
    pthread_join(stopper, nullptr);
    if (reports != 0) _exit(16);
    // Room again: the waiting connection is accepted by the same listener.
    for (int i = 0; i < 2 && !filler.empty(); i++) {
      close(filler.back());
      filler.pop_back();
    }
    type = socket_server_poll(ss, &m, nullptr);
    if (type != RES_ACCEPT || m.id != lid) _exit(15);
    _exit(0);
  }
  close(report_pipe[1]);
  int port = 0;
  ASSERT_EQ(read(report_pipe[0], &port, sizeof(port)), (ssize_t)sizeof(port));
  close(report_pipe[0]);
  int peer = peer_connect(port);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(peer);
  ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
