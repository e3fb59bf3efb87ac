// The native echo example answers every byte in order, to several clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e_node.h"

namespace {

// A port that was free a moment ago (the kernel's pick for port 0).
int free_port() {
  // Binding port 0 lets the kernel pick a free port and getsockname reads it back; closing
  // releases it, so the node binds it later, and another process could take it in between.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(EchoExample, EchoesEveryByteInOrderToManyClients) {
  e2e::node n;
  int port = free_port();
  n.start("thread = 4\nlogger = \"" + n.path("log").string() + "\"\nbootstrap = \"echo 127.0.0.1:" +
          std::to_string(port) + "\"\n");
  // Clients connect only once the log shows the echo service launched; until then the port may
  // refuse them.
  ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("LAUNCH echo") != std::string::npos; })) << n.err();

  std::vector<std::thread> clients;
  // Each thread writes only its own element. Using int rather than vector<bool> keeps those
  // elements separate, since packed bits would make neighbouring writes race.
  std::vector<int> ok(16, 0);
  for (int c = 0; c < 16; c++) {
    clients.emplace_back([&, c] {
      int fd = e2e::connect_loopback(port, 10);
      if (fd < 0) return;
      std::string sent, got;
      for (int i = 0; i < 200; i++) sent += "client " + std::to_string(c) + " line " + std::to_string(i) + "\n";
      size_t off = 0;
      char buf[4096];
      // The client writes at most 1000 bytes, then reads once, so neither side's socket buffer
      // fills. After all is sent only reads remain, and a silent server ends the loop at the
      // 10-second receive timeout.
      while (got.size() < sent.size()) {
        if (off < sent.size()) {
          ssize_t w = write(fd, sent.data() + off, std::min<size_t>(1000, sent.size() - off));
          if (w <= 0) break;
          off += size_t(w);
        }
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, size_t(r));
      }
      close(fd);
      ok[c] = got == sent;
    });
  }
  for (auto &t : clients) t.join();
  for (int c = 0; c < 16; c++) EXPECT_TRUE(ok[c]) << "client " << c;
  // count_of counts every occurrence of "closed" anywhere in the log, so this expects exactly 16
  // such mentions.
  EXPECT_TRUE(e2e::wait_for([&] { return e2e::count_of(n.log(), "closed") == 16; })) << n.log();
}

// A node running the native echo on a port that was free a moment ago.
struct echo_node : e2e::node {
  int port = free_port();
  void boot() {
    start("thread = 4\nlogger = \"" + path("log").string() + "\"\nbootstrap = \"echo 127.0.0.1:" +
          std::to_string(port) + "\"\n");
    ASSERT_TRUE(e2e::wait_for([&] { return log().find("LAUNCH echo") != std::string::npos; })) << err();
  }
};

TEST(EchoExample, AClientThatEndsItsStreamGetsEveryByte) {
  echo_node n;
  n.boot();
  // The sizes are 1, 204800 and 8388608 bytes, and each size also seeds its pattern.
  for (size_t size : {size_t(1), size_t(200) << 10, size_t(8) << 20}) {
    std::string data = e2e::pattern(uint32_t(size), size);
    std::string back = e2e::echo_after_half_close(n.port, data);
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(data == back) << size << " bytes";
  }
}

TEST(EchoExample, AClientThatNeverReadsIsNotReadFurther) {
  echo_node n;
  n.boot();
  long before = e2e::rss_kib(n.pid);
  int fd = e2e::connect_loopback(n.port);
  ASSERT_GE(fd, 0);
  constexpr size_t kCap = 1u << 30;
  size_t sent = e2e::send_without_reading(fd, kCap, e2e::pattern(7, 64 << 10));
  EXPECT_LT(sent, kCap) << "the server never stopped reading";
  if (e2e::kCheckRss) {
    long after = e2e::rss_kib(n.pid);
    // rss_kib reports KiB, so the growth bound is 128 MiB.
    EXPECT_LT(after - before, 128 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  }
  // Others are still served.
  std::string data = e2e::pattern(8, 1000);
  // The stuck client's fd is still open here, so this checks that another client is served
  // meanwhile.
  EXPECT_TRUE(e2e::echo_after_half_close(n.port, data) == data);
  close(fd);
}

}  // namespace
