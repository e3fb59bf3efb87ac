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

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a bound on a broken server, not a timing check
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(EchoExample, EchoesEveryByteInOrderToManyClients) {
  e2e::node n;
  int port = free_port();
  n.start("thread = 4\nlogger = \"" + n.path("log").string() + "\"\nbootstrap = \"echo 127.0.0.1:" +
          std::to_string(port) + "\"\n");
  ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("LAUNCH echo") != std::string::npos; })) << n.err();

  std::vector<std::thread> clients;
  std::vector<int> ok(16, 0);
  for (int c = 0; c < 16; c++) {
    clients.emplace_back([&, c] {
      int fd = connect_to(port);
      if (fd < 0) return;
      std::string sent, got;
      for (int i = 0; i < 200; i++) sent += "client " + std::to_string(c) + " line " + std::to_string(i) + "\n";
      size_t off = 0;
      char buf[4096];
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
  EXPECT_TRUE(e2e::wait_for([&] { return e2e::count_of(n.log(), "closed") == 16; })) << n.log();
}

}  // namespace
