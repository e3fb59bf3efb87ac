// The Lua socket library end to end: the example echo and chat servers and
// the admin console in a real node, driven by real clients on loopback
// (many at once, abrupt ones, one that never reads), and UDP round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_node.h"

namespace {

const std::string kSrc = ORVANE_SOURCE_DIR;

// A blocking loopback connection with a receive timeout (a broken node
// fails the test instead of hanging it) and a read buffer for lines.
struct conn {
  int fd = -1;
  std::string buf;

  explicit conn(int port) : fd(e2e::connect_loopback(port)) {}
  ~conn() {
    if (fd >= 0) close(fd);
  }
  conn(const conn &) = delete;
  conn &operator=(const conn &) = delete;

  bool send_all(const std::string &data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return true;
  }
  bool read_exact(size_t n, std::string *out) {
    while (buf.size() < n)
      if (!fill()) return false;
    *out = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }
  bool read_line(std::string *out) {
    size_t at;
    while ((at = buf.find('\n')) == std::string::npos)
      if (!fill()) return false;
    *out = buf.substr(0, at);
    buf.erase(0, at + 1);
    return true;
  }
  // Lines up to the console's "OK" or "ERROR ..." line, which ends `last`.
  std::string command(const std::string &cmd, std::string *last) {
    send_all(cmd + "\n");
    std::string out, line;
    while (read_line(&line)) {
      if (line == "OK" || line.rfind("ERROR", 0) == 0) {
        *last = line;
        return out;
      }
      out += line + "\n";
    }
    *last = "(connection lost)";
    return out;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
    fd = -1;
  }
};

using e2e::kCheckRss;
using e2e::pattern;
using e2e::rss_kib;

// A node running s_servers: echo, chat, the console, a UDP echo.
struct servers : e2e::node {
  int echo = -1, chat = -1, console = -1, udp = -1;
  std::string echo_handle, chat_handle;

  void boot(const std::string &extra = "") {
    udp = e2e::free_udp_port();
    start("logger = \"" + path("log").string() + "\"\n" +
          "logpath = \"" + dir.string() + "\"\n"
          "bootstrap = \"orlua bootstrap\"\n"
          "start = \"s_servers\"\n"
          "console = \"127.0.0.1:0\"\n"
          "udp_port = " + std::to_string(udp) + "\n" +
          "luaservice = \"" + kSrc + "/service/?.lua;" + kSrc + "/examples/?.lua;" + kSrc + "/test/luaservice/?.lua\"\n" +
          "lua_path = \"" + kSrc + "/lualib/?.lua\"\n" +
          "lualoader = \"" + kSrc + "/lualib/loader.lua\"\n" + extra);
    ASSERT_TRUE(e2e::wait_for([&] { return log().find("servers: ready") != std::string::npos; })) << log();
    echo = port_of("echo: listening on 127.0.0.1:", &echo_handle);
    chat = port_of("chat: listening on 127.0.0.1:", &chat_handle);
    console = port_of("console: listening on 127.0.0.1:");
    ASSERT_GT(echo, 0);
    ASSERT_GT(chat, 0);
    ASSERT_GT(console, 0);
  }

  // The port after `what` in the log, and the handle of the line's service.
  int port_of(const std::string &what, std::string *handle = nullptr) {
    std::string l = log();
    size_t at = l.find(what);
    if (at == std::string::npos) return -1;
    if (handle) {
      size_t h = l.rfind(" :", at);
      *handle = l.substr(h + 1, 9);
    }
    return std::stoi(l.substr(at + what.size()));
  }

  // The console's list of sockets owned by `handle` of type `type`.
  int sockets_of(const std::string &handle, const std::string &type) {
    conn c(console);
    std::string banner, last;
    if (c.fd < 0 || !c.read_line(&banner)) return -1;
    std::string info = c.command("info", &last);
    return e2e::count_of(info, " " + type + " owner " + handle + " ");
  }
};

TEST(LuaSockets, EchoServesManyConcurrentClientsByteForByte) {
  servers n;
  n.boot();
  constexpr int kClients = 64;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      conn c(n.echo);
      if (c.fd < 0) return;
      std::mt19937 rng{uint32_t(i)};
      if (i % 8 == 0) {
        // A bulk client: 4 MiB written by one thread while this one reads.
        std::string data = pattern(uint32_t(i), 4 << 20);
        std::thread writer([&] { c.send_all(data); });
        std::string back;
        bool ok = c.read_exact(data.size(), &back) && back == data;
        writer.join();
        if (ok) good++;
        return;
      }
      for (int round = 0; round < 100; round++) {
        std::string data = pattern(uint32_t(i * 1000 + round), 1 + rng() % 8192);
        std::string back;
        if (!c.send_all(data) || !c.read_exact(data.size(), &back) || back != data) return;
      }
      good++;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(kClients, good.load()) << n.log();
  // Every connection ended: the echo service holds none of them any more.
  EXPECT_TRUE(e2e::wait_for([&] { return n.sockets_of(n.echo_handle, "tcp") == 0; })) << n.log();
}

TEST(LuaSockets, EchoAnswersEveryByteToAClientThatEndsItsStream) {
  servers n;
  n.boot();
  for (size_t size : {size_t(1), size_t(200) << 10, size_t(8) << 20}) {
    std::string data = pattern(uint32_t(size), size);
    std::string back = e2e::echo_after_half_close(n.echo, data);
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(data == back) << size << " bytes";
  }
  EXPECT_TRUE(e2e::wait_for([&] { return n.sockets_of(n.echo_handle, "tcp") == 0; })) << n.log();
}

TEST(LuaSockets, ClientsThatDisconnectAbruptlyLeaveTheServerServing) {
  servers n;
  n.boot();
  for (int i = 0; i < 48; i++) {
    conn c(n.echo);
    ASSERT_GE(c.fd, 0);
    switch (i % 4) {
      case 0: break;                                            // connect, close
      case 1: c.send_all(pattern(uint32_t(i), 1000)); break;   // send, close unread
      case 2: c.send_all(pattern(uint32_t(i), 512 << 10)); c.reset(); break;  // reset mid-echo
      case 3: c.reset(); break;                                // reset at once
    }
  }
  // Chat clients leaving in the middle of a line.
  for (int i = 0; i < 8; i++) {
    conn c(n.chat);
    std::string welcome;
    ASSERT_TRUE(c.read_line(&welcome));
    c.send_all("half a line");
    if (i % 2) c.reset();
  }
  conn c(n.echo);
  std::string back;
  ASSERT_TRUE(c.send_all("still here"));
  ASSERT_TRUE(c.read_exact(10, &back));
  EXPECT_EQ("still here", back);
  EXPECT_TRUE(e2e::wait_for([&] { return n.sockets_of(n.echo_handle, "tcp") == 1; })) << n.log();
}

TEST(LuaSockets, AClientThatNeverReadsKeepsTheEchoServerBounded) {
  servers n;
  n.boot();
  long before = rss_kib(n.pid);
  conn c(n.echo);
  ASSERT_GE(c.fd, 0);
  // Send without ever reading until the node stops taking bytes (no
  // progress for two seconds) or 1 GiB has gone, whichever is first.
  // Reads in flight when the node pauses can be as large as the kernel's
  // socket buffers, so the bound allows for several of them.
  constexpr size_t kCap = 1u << 30;
  size_t sent = e2e::send_without_reading(c.fd, kCap, pattern(7, 64 << 10));
  long after = rss_kib(n.pid);
  EXPECT_LT(sent, kCap) << "the server never stopped reading";
  if (kCheckRss) {
    EXPECT_LT(after - before, 128 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  }
  EXPECT_NE(std::string::npos, n.log().find("KiB waiting to be sent")) << n.log();
  // The server is stuck on this client only.
  conn other(n.echo);
  std::string back;
  ASSERT_TRUE(other.send_all("other"));
  ASSERT_TRUE(other.read_exact(5, &back));
  EXPECT_EQ("other", back);
  c.reset();
  EXPECT_TRUE(e2e::wait_for([&] { return n.sockets_of(n.echo_handle, "tcp") == 1; })) << n.log();
}

TEST(LuaSockets, ChatDeliversEveryLineToEveryOtherClientInOrder) {
  servers n;
  n.boot();
  constexpr int kClients = 12, kLines = 40;
  std::vector<std::unique_ptr<conn>> cs;
  for (int i = 0; i < kClients; i++) {
    cs.push_back(std::make_unique<conn>(n.chat));
    std::string welcome;
    ASSERT_TRUE(cs.back()->read_line(&welcome));
    ASSERT_EQ("* welcome", welcome);
  }
  // Line k of client i: "c<i> <k> " and a payload of varying length (some
  // far longer than a socket read), some written in several pieces.
  auto line_of = [](int i, int k) {
    std::string payload(size_t((i * 7919 + k * 104729) % 20000), char('a' + (i + k) % 26));
    return "c" + std::to_string(i) + " " + std::to_string(k) + " " + payload;
  };
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      conn &c = *cs[size_t(i)];
      std::thread writer([&] {
        for (int k = 0; k < kLines; k++) {
          std::string l = line_of(i, k) + "\n";
          if (k % 5 == 0) {
            size_t third = l.size() / 3;
            c.send_all(l.substr(0, third));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            c.send_all(l.substr(third, third));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            c.send_all(l.substr(2 * third));
          } else {
            c.send_all(l);
          }
        }
      });
      std::vector<int> next(kClients, 0);
      bool ok = true;
      for (int got = 0; got < (kClients - 1) * kLines && ok; got++) {
        std::string l;
        if (!c.read_line(&l)) {
          ok = false;
          break;
        }
        int from = -1, k = -1;
        if (sscanf(l.c_str(), "c%d %d ", &from, &k) != 2 || from < 0 || from >= kClients || from == i) {
          ok = false;
          break;
        }
        ok = k == next[size_t(from)] && l == line_of(from, k);
        next[size_t(from)]++;
      }
      writer.join();
      if (ok) good++;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(kClients, good.load()) << n.log();
}

TEST(LuaSockets, ChatCutsOffAClientThatNeverReads) {
  servers n;
  n.boot();
  conn sleeper(n.chat), talker(n.chat);
  std::string welcome;
  ASSERT_TRUE(sleeper.read_line(&welcome));
  ASSERT_TRUE(talker.read_line(&welcome));
  long before = rss_kib(n.pid);
  std::string line(64 << 10, 'z');
  line += "\n";
  bool cut = false;
  for (int i = 0; i < 1024 && !cut; i++) {  // at most 64 MiB
    ASSERT_TRUE(talker.send_all(line));
    if (i % 16 == 15) cut = n.log().find("is not reading") != std::string::npos;
  }
  EXPECT_TRUE(e2e::wait_for([&] { return n.log().find("is not reading") != std::string::npos; })) << n.log();
  if (kCheckRss) {
    EXPECT_LT(rss_kib(n.pid) - before, 64 * 1024);
  }
  // Only the talker is left connected.
  EXPECT_TRUE(e2e::wait_for([&] { return n.sockets_of(n.chat_handle, "tcp") == 1; })) << n.log();
}

// Whether the server has let go of the connection: its end of stream or a
// reset, within the bound of a broken node.
bool closed_by_server(conn &c) {
  char tmp[65536];
  for (;;) {
    ssize_t n = recv(c.fd, tmp, sizeof(tmp), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) return false;  // the receive timeout ran out
  }
}

// A line that never ends is refused as soon as it passes the reader's
// maximum, while the reader waits: the server does not buffer the rest.
TEST(LuaSockets, LinesLongerThanTheMaximumAreCutOff) {
  servers n;
  n.boot();
  for (int port : {n.chat, n.console}) {
    SCOPED_TRACE(port == n.chat ? "chat" : "console");
    conn c(port);
    std::string first;
    ASSERT_TRUE(c.read_line(&first));
    constexpr size_t kCap = 256u << 20;
    size_t sent = e2e::send_without_reading(c.fd, kCap, std::string(64 << 10, 'x'));
    EXPECT_LT(sent, size_t(16) << 20);
    EXPECT_TRUE(closed_by_server(c));
  }
}

// Console clients that stay silent, or pipeline commands without reading
// the answers, are let go after the console's timeout.
TEST(LuaSockets, ConsoleLetsIdleAndNonReadingClientsGo) {
  servers n;
  n.boot("console_timeout = 1\n");
  conn idle(n.console), slow(n.console), flood(n.console);
  std::string banner;
  ASSERT_TRUE(idle.read_line(&banner));
  ASSERT_TRUE(slow.read_line(&banner));
  ASSERT_TRUE(slow.send_all("he"));  // a command that never ends
  long before = rss_kib(n.pid);
  std::string helps;
  for (int i = 0; i < 4096; i++) helps += "help\n";
  size_t sent = e2e::send_without_reading(flood.fd, size_t(1) << 30, helps);
  EXPECT_LT(sent, size_t(64) << 20) << n.log();
  if (kCheckRss) {
    EXPECT_LT(rss_kib(n.pid) - before, 64 * 1024);
  }
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_TRUE(e2e::wait_for([&] { return n.log().find("is not reading; disconnected") != std::string::npos; }))
      << n.log();
  // The console still serves others.
  conn fresh(n.console);
  std::string last;
  ASSERT_TRUE(fresh.read_line(&banner));
  fresh.command("help", &last);
  EXPECT_EQ("OK", last);
}

TEST(LuaSockets, UdpRoundTrips) {
  servers n;
  n.boot();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)));
  socklen_t len = sizeof(me);
  getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(n.udp));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string suffix = "|127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  int answered = 0;
  const size_t sizes[] = {0, 1, 100, 1400, 8000, 60000};
  for (size_t size : sizes) {
    std::string data = pattern(uint32_t(size), size);
    // Loopback rarely drops, but UDP may: a few tries per datagram.
    for (int attempt = 0; attempt < 3; attempt++) {
      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
      std::string back(65536, '\0');
      ssize_t k = recv(fd, back.data(), back.size(), 0);
      if (k < 0) continue;
      back.resize(size_t(k));
      EXPECT_EQ(data + suffix, back) << "datagram of " << size << " bytes";
      answered++;
      break;
    }
  }
  close(fd);
  EXPECT_EQ(6, answered);
}

TEST(LuaSockets, ConsoleCommands) {
  servers n;
  n.boot();
  conn c(n.console);
  std::string banner, last;
  ASSERT_TRUE(c.read_line(&banner));
  EXPECT_EQ("orvane console: type help", banner);

  std::string help = c.command("help", &last);
  EXPECT_EQ("OK", last);
  for (const char *cmd : {"list", "stat ADDR", "mem", "gc", "kill ADDR", "logon ADDR", "logoff ADDR",
                          "signal ADDR [N]", "info", "help"})
    EXPECT_NE(std::string::npos, help.find(cmd)) << help;

  // The Lua services, one still in its start function, and the logger.
  ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("slowstart: starting") != std::string::npos; }));
  std::string list = c.command("list", &last);
  EXPECT_EQ("OK", last);
  for (const char *name : {"launcher", "console 127.0.0.1:0", "s_servers", "echo 127.0.0.1:0", "chat 127.0.0.1:0",
                           "s_slowstart (starting)", "logger                   native service (module logger)"})
    EXPECT_NE(std::string::npos, list.find(name)) << list;
  EXPECT_NE(std::string::npos, list.find(n.echo_handle + "  echo")) << list;
  EXPECT_EQ(6, e2e::count_of(list, "mqlen ")) << list;

  std::string stat = c.command("stat .launcher", &last);
  EXPECT_EQ("OK", last);
  for (const char *key : {"mem ", "cmem ", "mqlen ", "cpu ", "message ", "waiting "})
    EXPECT_NE(std::string::npos, stat.find(key)) << stat;
  c.command("stat :ffffff", &last);
  EXPECT_EQ(0u, last.rfind("ERROR", 0)) << last;

  EXPECT_NE(std::string::npos, c.command("mem", &last).find("Lua total"));
  EXPECT_EQ("OK", last);
  EXPECT_NE(std::string::npos, c.command("gc", &last).find("Lua total after collection"));
  EXPECT_EQ("OK", last);

  std::string info = c.command("info", &last);
  EXPECT_EQ("OK", last);
  EXPECT_NE(std::string::npos, info.find("uptime ")) << info;
  EXPECT_NE(std::string::npos, info.find("memory ")) << info;
  EXPECT_NE(std::string::npos, info.find("listen owner " + n.echo_handle + " ")) << info;
  EXPECT_NE(std::string::npos, info.find("127.0.0.1:" + std::to_string(n.console))) << info;

  // The echo service's message log records its traffic while on.
  std::string logfile = (n.dir / (n.echo_handle.substr(1) + ".log")).string();
  EXPECT_EQ("logging " + n.echo_handle + " to " + logfile + "\n", c.command("logon " + n.echo_handle, &last));
  EXPECT_EQ("OK", last);
  {
    conn e(n.echo);
    std::string back;
    ASSERT_TRUE(e.send_all("logged"));
    ASSERT_TRUE(e.read_exact(6, &back));
  }
  c.command("logoff " + n.echo_handle, &last);
  EXPECT_EQ("OK", last);
  EXPECT_TRUE(e2e::wait_for([&] { return e2e::read_file(logfile).find("close time") != std::string::npos; }))
      << e2e::read_file(logfile);

  c.command("signal " + n.echo_handle + " 1", &last);
  EXPECT_EQ("OK", last);
  EXPECT_TRUE(e2e::wait_for([&] { return n.log().find("Current Memory") != std::string::npos; })) << n.log();

  c.command("kill " + n.echo_handle, &last);
  EXPECT_EQ("OK", last);
  EXPECT_TRUE(e2e::wait_for([&] { return conn(n.echo).fd < 0; })) << "the echo port still accepts";
  list = c.command("list", &last);
  EXPECT_EQ(std::string::npos, list.find("echo 127.0.0.1:0")) << list;

  c.command("no-such-command", &last);
  EXPECT_EQ("ERROR unknown command no-such-command (try help)", last);
  c.command("kill .nobody", &last);
  EXPECT_EQ("ERROR no such service: .nobody", last);

  // Every answer is true: no OK for what was not done, no address read as
  // another, and the node's own services killed only when asked twice.
  std::string beyond = ":ab" + n.chat_handle.substr(1);  // its low 32 bits are the chat service
  struct {
    std::string command, answer;
  } cases[] = {
      {"stat", "ERROR stat needs an address: stat ADDR (:hex, hex or .name)"},
      {"kill", "ERROR kill needs an address: kill ADDR (:hex, hex or .name)"},
      {"kill :00ffffff", "ERROR no such service: :00ffffff"},
      {"kill 00ffffff", "ERROR no such service: 00ffffff"},
      {"logon :00ffffff", "ERROR no such service: :00ffffff"},
      {"signal .nobody", "ERROR no such service: .nobody"},
      {"kill " + beyond, "ERROR not an address: " + beyond + " (ADDR is :hex or hex, up to 8 digits, or .name)"},
      {"stat :0", "ERROR no such service: :0"},
      {"kill " + n.chat_handle + " now", "ERROR kill ADDR takes only the word force after it, not now"},
  };
  for (auto &k : cases) {
    EXPECT_EQ("", c.command(k.command, &last)) << k.command;
    EXPECT_EQ(k.answer, last) << k.command;
  }
  list = c.command("list", &last);
  EXPECT_NE(std::string::npos, list.find(n.chat_handle + "  chat")) << list;  // not killed by the long address

  c.command("stat .logger", &last);
  EXPECT_EQ(0u, last.rfind("ERROR :", 0)) << last;
  EXPECT_NE(std::string::npos, last.find(" is a native service (module logger): only Lua services keep these statistics"))
      << last;
  for (const char *own : {".logger", ".launcher", ".console"}) {
    c.command(std::string("kill ") + own, &last);
    EXPECT_NE(std::string::npos, last.find(std::string("which the node needs; to kill it anyway: kill ") + own + " force"))
        << last;
  }
  list = c.command("list", &last);
  EXPECT_NE(std::string::npos, list.find("logger ")) << list;

  // Forced, the logger goes; what the node reports from then on reaches
  // standard error instead of being lost.
  EXPECT_EQ(0u, c.command("kill .logger force", &last).rfind("killed :", 0));
  EXPECT_EQ("OK", last);
  c.command("kill " + n.chat_handle, &last);
  EXPECT_EQ("OK", last);
  char killed[32];
  snprintf(killed, sizeof(killed), "KILL :%lx", std::stoul(n.chat_handle.substr(1), nullptr, 16));
  EXPECT_TRUE(e2e::wait_for([&] { return n.err().find(killed) != std::string::npos; })) << n.err();
}

// The console clears the code cache, reloads a Lua service (the echo server
// keeps serving: its listener runs on in the old code, the new version
// listens on a port of its own) and stops the node in order, with status 0.
TEST(LuaSockets, ConsoleReloadsServicesAndStopsTheNode) {
  servers n;
  n.boot();
  conn c(n.console);
  std::string banner, last;
  ASSERT_TRUE(c.read_line(&banner));
  std::string help = c.command("help", &last);
  for (const char *cmd : {"clearcache", "reload ADDR [NAME]", "shutdown"})
    EXPECT_NE(std::string::npos, help.find(cmd)) << help;

  EXPECT_NE(std::string::npos, c.command("clearcache", &last).find("the code cache is cleared"));
  EXPECT_EQ("OK", last);
  EXPECT_EQ("reloaded " + n.echo_handle + "\n", c.command("reload " + n.echo_handle, &last));
  EXPECT_EQ("OK", last);
  // The new version's line reaches the log through the logger service, which
  // may write it after the console has answered.
  EXPECT_TRUE(e2e::wait_for([&] { return e2e::count_of(n.log(), "echo: listening on 127.0.0.1:") == 2; }))
      << n.log();
  {
    conn e(n.echo);
    std::string back;
    ASSERT_TRUE(e.send_all("still here"));
    ASSERT_TRUE(e.read_exact(10, &back));
    EXPECT_EQ("still here", back);
  }
  struct {
    std::string command, answer;
  } cases[] = {
      {"reload", "ERROR reload needs an address: reload ADDR (:hex, hex or .name)"},
      {"reload " + n.echo_handle + " nosuch", "ERROR service 'nosuch' not found:"},
      {"reload " + n.echo_handle + " ../echo", "ERROR not a service name: ../echo"},
      {"reload .logger", "ERROR :"},
  };
  for (auto &k : cases) {
    c.command(k.command, &last);
    EXPECT_EQ(0u, last.rfind(k.answer, 0)) << k.command << ": " << last;
  }

  EXPECT_EQ("stopping the node\n", c.command("shutdown", &last));
  EXPECT_EQ("OK", last);
  EXPECT_EQ(0, n.wait(30)) << n.err();
  std::string log = n.log();
  EXPECT_NE(std::string::npos, log.find("Stopping the node: requested by :")) << log;
  EXPECT_NE(std::string::npos, log.find("Stopping the node: every service has finished")) << log;
  EXPECT_NE(std::string::npos, n.err().find("orvane: stopped by service :")) << n.err();
  EXPECT_TRUE(n.err().ends_with(" (SHUTDOWN)\n")) << n.err();
}

// A console address without a host listens on 127.0.0.1 only; a host of 0,
// which would mean every address, is refused.
TEST(LuaSockets, ConsoleWithoutAHostListensOnLoopback) {
  struct {
    const char *console, *logged;
  } cases[] = {
      {":0", "console: listening on 127.0.0.1:"},
      {"[]:0", "console: listening on 127.0.0.1:"},
      {"0", "console: listening on 127.0.0.1:"},
      {"0:0", "bootstrap: console: "},
  };
  for (auto &k : cases) {
    e2e::node n;
    n.start("logger = \"" + n.path("log").string() + "\"\n" +
            "bootstrap = \"orlua bootstrap\"\n"
            "start = \"s_slowstart\"\n"
            "console = \"" + k.console + "\"\n"
            "luaservice = \"" + kSrc + "/service/?.lua;" + kSrc + "/test/luaservice/?.lua\"\n" +
            "lua_path = \"" + kSrc + "/lualib/?.lua\"\n" +
            "lualoader = \"" + kSrc + "/lualib/loader.lua\"\n");
    ASSERT_TRUE(e2e::wait_for([&] { return n.log().find("slowstart: starting") != std::string::npos; }))
        << k.console << n.log();
    std::string log = n.log();
    EXPECT_NE(std::string::npos, log.find(k.logged)) << k.console << log;
    if (std::string(k.console) == "0:0") {
      EXPECT_NE(std::string::npos, log.find("host 0 would listen on every address; write 0.0.0.0:0 if that is meant"))
          << log;
      continue;
    }
    size_t at = log.find(k.logged);
    conn c(std::stoi(log.substr(at + strlen(k.logged))));
    std::string banner, last;
    ASSERT_TRUE(c.read_line(&banner)) << k.console;
    // This node has no logpath: logon cannot do what it says.
    c.command("logon .launcher", &last);
    EXPECT_EQ("ERROR logon needs the logpath key in the configuration (the folder of the logs)", last);
  }
}

}  // namespace
