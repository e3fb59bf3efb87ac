// Clusters of real nodes on loopback: every node runs the harbor service and
// test/e2e/cluster/c_node.lua, which reports on standard output what it saw.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <vector>

#include "e2e_node.h"

namespace {

using e2e::node;
namespace fs = std::filesystem;

// Every path written into a node's configuration is built from this source-tree root.
const std::string kSource = ORVANE_SOURCE_DIR;
// The secret each node gets unless its extra configuration names one; the tests also check that it
// never appears in a node's log.
const std::string kSecret = "the e2e cluster secret, 32 bytes";

// Keeps three vectors in step by position: nodes[i] has ids[i] and listens on ports[i]. Lookups by
// id are linear scans.
struct cluster {
  std::vector<int> ids;
  std::vector<int> ports;
  std::vector<std::unique_ptr<node>> nodes;  // nodes[i] has ids[i]

  // Picks every member's port before any node starts, so each node's configuration can list the
  // addresses of all members. The nodes are created here but are not started.
  explicit cluster(std::vector<int> member_ids) : ids(std::move(member_ids)) {
    for (size_t i = 0; i < ids.size(); i++) {
      ports.push_back(e2e::free_port(SOCK_STREAM));
      nodes.push_back(std::make_unique<node>());
    }
  }

  // An unknown id throws std::out_of_range here, while port() returns -1 for one.
  node &at(int id) {
    for (size_t i = 0; i < ids.size(); i++) {
      if (ids[i] == id) return *nodes[i];
    }
    throw std::out_of_range("no such node");
  }
  int port(int id) {
    for (size_t i = 0; i < ids.size(); i++) {
      if (ids[i] == id) return ports[i];
    }
    return -1;
  }

  std::string config(int id, const std::string &part, const std::string &extra) {
    std::string members, list;
    for (size_t i = 0; i < ids.size(); i++) {
      members += std::to_string(ids[i]) + "=127.0.0.1:" + std::to_string(ports[i]) + " ";
      list += std::to_string(ids[i]) + " ";
    }
    node &n = at(id);
    // The find also matches cluster_secret_file, so a node given a secret file gets no inline
    // secret.
    std::string secret = extra.find("cluster_secret") == std::string::npos ? "cluster_secret = \"" + kSecret + "\"\n" : "";
    // extra is appended last, after the default test_members line, so a caller's own test_members
    // line comes after it.
    return "luaservice = \"" + kSource + "/test/e2e/cluster/?.lua;" + kSource + "/service/?.lua\"\n" +
           "lua_path = \"" + kSource + "/lualib/?.lua\"\n" + "lualoader = \"" + kSource + "/lualib/loader.lua\"\n" +
           "logger = \"" + n.path("log").string() + "\"\n" + "thread = 2\nharbor = " + std::to_string(id) + "\n" +
           "start = \"c_node\"\ncluster_members = \"" + members + "\"\n" + secret + "cluster_test = \"" + part +
           "\"\ntest_members = \"" + list + "\"\ntest_dir = \"" + n.dir.string() + "\"\n" + extra;
  }

  // Starting an id again reuses the same node object and folder, and the port chosen at
  // construction.
  void start(int id, const std::string &part, const std::string &extra = "") {
    at(id).start(config(id, part, extra));
  }

  // Waits for a line of the node's standard output, bounded.
  bool says(int id, const std::string &what, int seconds = 30) {
    // Searches all output seen so far, so a line written before the call also matches, and
    // "TRAFFIC OK" also matches a longer line that begins with it.
    return e2e::wait_for([&] { return at(id).out().find(what) != std::string::npos; }, seconds);
  }
};

// The file lands in the node's folder, which the configuration passes to the node as test_dir.
void touch(const node &n, const std::string &name) { std::ofstream(n.path(name)) << "\n"; }

// Joins the standard output, standard error and log of every node into one failure message.
std::string diagnose(cluster &c) {
  std::string all;
  for (int id : c.ids) {
    all += "--- node " + std::to_string(id) + " out:\n" + c.at(id).out() + "err:\n" + c.at(id).err() +
           "log:\n" + c.at(id).log();
  }
  return all;
}

// What the console at the port answers to `command` (up to its "OK").
std::string console(int port, const std::string &command) {
  // Sending "quit" after the command lets the console end the session once it has answered.
  int fd = e2e::connect_loopback(port, 10);
  std::string text = command + "\nquit\n", got;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  char buf[4096];
  // The loop checks for "\nOK\n" before each recv, so it stops once the answer is complete. It
  // also stops when the peer closes or recv fails.
  for (ssize_t n; got.find("\nOK\n") == std::string::npos && (n = recv(fd, buf, sizeof(buf), 0)) > 0;) {
    got.append(buf, size_t(n));
  }
  close(fd);
  return got;
}

// The console is configured on port 0, so the real port is read back from the node's log. atoi
// stops at the first non-digit, and the function returns -1 if the line is not logged yet.
int console_port(const node &n) {
  std::string log = n.log(), mark = "console: listening on 127.0.0.1:";
  size_t at = log.find(mark);
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + mark.size());
}

TEST(Cluster, ThreeNodesCarrySendsAndCallsInEveryDirectionInOrder) {
  cluster c({1, 2, 3});
  // One node reads its secret from a file that only its owner may read.
  fs::path secret = c.at(3).path("secret");
  std::ofstream(secret) << kSecret << "\n";
  chmod(secret.c_str(), 0600);
  // Only node 1 gets a console, and port 0 lets the system choose its port.
  c.start(1, "traffic", "console = \"127.0.0.1:0\"\n");
  c.start(2, "traffic");
  c.start(3, "traffic", "cluster_secret_file = \"" + secret.string() + "\"\n");
  // ASSERT stops at the first node that never reports, and diagnose shows what every node wrote.
  for (int id : c.ids) {
    ASSERT_TRUE(c.says(id, "TRAFFIC OK")) << diagnose(c);
  }
  for (int id : c.ids) EXPECT_EQ(c.at(id).out().find("FAIL"), std::string::npos) << diagnose(c);
  // Node 1's own view of the three links.
  EXPECT_NE(c.at(1).out().find("TRAFFIC OK 1 1=self 2=up 3=up"), std::string::npos) << diagnose(c);
  // The console shows the members and what crossed each link.
  std::string nodes = console(console_port(c.at(1)), "nodes");
  // The spacing must match the console's fixed-width table exactly, so any change to that format
  // breaks these checks.
  EXPECT_NE(nodes.find("1     self        127.0.0.1:" + std::to_string(c.port(1))), std::string::npos) << nodes;
  for (int id : {2, 3}) {
    EXPECT_NE(nodes.find(std::to_string(id) + "     up          127.0.0.1:" + std::to_string(c.port(id))),
              std::string::npos)
        << nodes;
  }
  // Only checks that the per-link traffic count is shown.
  EXPECT_NE(nodes.find(" msgs"), std::string::npos) << nodes;
  // The secret is nowhere in what the nodes write.
  for (int id : c.ids) EXPECT_EQ(c.at(id).log().find(kSecret), std::string::npos);
}

// The example of docs/cluster.md, run from build/ as the page says, on
// ports of this machine's choosing and with a secret of the test's own.
TEST(Cluster, TheDocumentedExampleFormsOneSystem) {
  cluster c({1, 2, 3});
  fs::path secret = c.at(1).path("cluster.secret");
  std::ofstream(secret) << kSecret << "\n";
  chmod(secret.c_str(), 0600);
  for (int id : c.ids) {
    // The example configurations use ports 7001 to 7003 for members and 8001 to 8003 for consoles.
    // They are swapped for this machine's ports.
    std::string config = e2e::read_file(kSource + "/examples/cluster/node" + std::to_string(id) + ".config");
    for (int i : c.ids) {
      std::string from = "127.0.0.1:700" + std::to_string(i), to = "127.0.0.1:" + std::to_string(c.port(i));
      config.replace(config.find(from), from.size(), to);
    }
    std::string from = "\"cluster.secret\"", to = "\"" + secret.string() + "\"";
    config.replace(config.find(from), from.size(), to);
    std::string console = "127.0.0.1:800" + std::to_string(id);
    config.replace(config.find(console), console.size(), "127.0.0.1:0");
    // The logger line is appended so that diagnose can read each node's log.
    c.at(id).start(config + "logger = \"" + c.at(id).path("log").string() + "\"\n", e2e::kBuild);
  }
  for (int id : {1, 3}) ASSERT_TRUE(c.says(id, "hello from node 2")) << diagnose(c);
}

TEST(Cluster, ANodeKilledMidTrafficFailsItsCallsAndRejoinsAfterARestart) {
  cluster c({1, 2, 3});
  c.start(1, "kill");
  c.start(2, "serve");
  c.start(3, "serve");
  // Node 3 is killed only after node 1 reports HOLDING.
  ASSERT_TRUE(c.says(1, "HOLDING")) << diagnose(c);
  node &three = c.at(3);
  kill(three.pid, SIGKILL);
  // A node killed by a signal waits out as 128 plus the signal number, 137 for SIGKILL on Linux.
  ASSERT_EQ(three.wait(), 128 + SIGKILL);
  ASSERT_TRUE(c.says(1, "FAILED OVER", 15)) << diagnose(c);
  // The calls failed with the node's id and address.
  EXPECT_NE(c.at(1).out().find("node 3 (127.0.0.1:" + std::to_string(c.port(3)) + ") went down"), std::string::npos)
      << c.at(1).out();
  // Node 3 comes back with the same id, port and folder.
  c.start(3, "serve");
  touch(c.at(1), "restarted");
  ASSERT_TRUE(c.says(1, "REJOINED")) << diagnose(c);
  // The trailing space keeps "FAILED OVER" from matching.
  EXPECT_EQ(c.at(1).out().find("FAIL "), std::string::npos) << diagnose(c);
  EXPECT_NE(c.at(2).log().find("cluster: node 3 (127.0.0.1:" + std::to_string(c.port(3)) + ") is down"),
            std::string::npos);
}

// Keys and certificates made with the openssl tool: a CA and a
// certificate for 127.0.0.1 signed by it, in dir as NAME.key and NAME.pem.
bool make_cert(const fs::path &dir, const std::string &ca, const std::string &name) {
  std::string d = dir.string(), quiet = " >/dev/null 2>&1";
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // The CA is made only when its .pem is absent. Later calls with the same CA name therefore sign
  // with the same CA: n1 and n2 share "ca", while n3 is signed by "other".
  if (!fs::exists(dir / (ca + ".pem")) &&
      system(("openssl req -x509" + ec + " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
              ".pem -days 1 -subj /CN=" + ca + quiet).c_str()) != 0)
    return false;
  // Rewritten on each call; the IP entry matters because nodes reach each other by 127.0.0.1.
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  // The steps are chained with &&, so a failure in any of them makes system return nonzero and the
  // function return false.
  return system(("openssl req" + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                 ".csr -subj /CN=" + name + quiet + " && openssl x509 -req -in " + d + "/" + name + ".csr -CA " +
                 d + "/" + ca + ".pem -CAkey " + d + "/" + ca + ".key -CAcreateserial -days 1 -extfile " + d +
                 "/san.ext -out " + d + "/" + name + ".pem" + quiet + " && chmod 600 " + d + "/" + name + ".key")
                    .c_str()) == 0;
}

TEST(Cluster, TlsLinksCarryTrafficAndRefuseACertificateOfAnotherCa) {
  cluster c({1, 2, 3});
  fs::path dir = c.at(1).dir;
  // All keys and certificates go into node 1's folder.
  ASSERT_TRUE(make_cert(dir, "ca", "n1") && make_cert(dir, "ca", "n2") && make_cert(dir, "other", "n3"));
  // Every node trusts ca.pem, including node 3, whose own certificate comes from the other CA.
  auto tls = [&](const std::string &name) {
    return "cluster_tls_cert = \"" + (dir / (name + ".pem")).string() + "\"\ncluster_tls_key = \"" +
           (dir / (name + ".key")).string() + "\"\ncluster_tls_ca = \"" + (dir / "ca.pem").string() + "\"\n";
  };
  // Limits node 1's traffic check to the two nodes that can link.
  c.start(1, "traffic", tls("n1") + "test_members = \"1 2\"\n");
  c.start(2, "traffic", tls("n2") + "test_members = \"1 2\"\n");
  // Node 3 runs "serve" because no member will accept its certificate.
  c.start(3, "serve", tls("n3"));
  for (int id : {1, 2}) ASSERT_TRUE(c.says(id, "TRAFFIC OK")) << diagnose(c);
  EXPECT_NE(c.at(1).log().find("listening on 127.0.0.1:" + std::to_string(c.port(1)) + " (TLS)"), std::string::npos);
  ASSERT_TRUE(e2e::wait_for([&] { return c.at(1).log().find("certificate is refused") != std::string::npos; }))
      << diagnose(c);
  // The refused node is never reported as up.
  EXPECT_EQ(c.at(1).log().find("node 3 (127.0.0.1:" + std::to_string(c.port(3)) + ") is up"), std::string::npos);
}

TEST(Cluster, ANodeWithAnotherSecretIsRefused) {
  cluster c({1, 2});
  c.start(1, "serve");
  c.start(2, "serve", "cluster_secret = \"not the secret of the others, 32 b\"\n");
  ASSERT_TRUE(e2e::wait_for([&] { return c.at(1).log().find("does not know the cluster secret") != std::string::npos; }))
      << diagnose(c);
  // The refusal names the node and its address.
  EXPECT_NE(c.at(1).log().find("can't link to node 2 (127.0.0.1:" + std::to_string(c.port(2)) + ")"),
            std::string::npos);
  // Neither node may report any link as up.
  for (int id : c.ids) EXPECT_EQ(c.at(id).log().find(" is up"), std::string::npos) << diagnose(c);
}

TEST(Cluster, ASecretFileOthersCanReadStopsTheStart) {
  cluster c({1, 2});
  fs::path secret = c.at(1).path("secret");
  std::ofstream(secret) << kSecret;
  // Mode 0640 lets the group read the file, and the error prints the mode as "640".
  chmod(secret.c_str(), 0640);
  c.start(1, "serve", "cluster_secret_file = \"" + secret.string() + "\"\n");
  EXPECT_EQ(c.at(1).wait(), 1);
  EXPECT_NE(c.at(1).err().find("can be read or written by others (mode 640): chmod 600 it"), std::string::npos)
      << c.at(1).err();
}

// Raw bytes to the cluster port, as a stranger would send them.
std::string frame(uint8_t kind, const std::string &body) {
  // The length counts the kind byte plus the body, big-endian. For body "short" the length is 6,
  // so the bytes are 00 00 00 06 01 followed by the five letters.
  uint32_t len = uint32_t(body.size() + 1);
  std::string f{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(kind)};
  return f + body;
}

// The body is 34 bytes: 1, the id, then 32 'n' bytes.
std::string hello(uint8_t id) { return frame(1, std::string{char(1), char(id)} + std::string(32, 'n')); }

// Sends bytes and reads until the node closes (true) or the wait ends.
bool closed_after(int port, const std::string &bytes, bool read_challenge = false, const std::string &then = "") {
  int fd = e2e::connect_loopback(port, 10);
  // A failed connection counts as not closed.
  if (fd < 0) return false;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  // Waits for any bytes from the node before sending `then`. If the node closes first, the result
  // is false.
  if (read_challenge) {
    if (recv(fd, buf, sizeof(buf), 0) <= 0) return close(fd), false;
    ::send(fd, then.data(), then.size(), MSG_NOSIGNAL);
  }
  ssize_t n;
  // Reads and discards until the node closes or recv fails.
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
  }
  // Closed with bytes of ours still unread there, the end comes as a reset.
  bool closed = n == 0 || errno == ECONNRESET;
  close(fd);
  return closed;
}

TEST(Cluster, GarbageAndTruncatedFramesCloseOnlyThatConnection) {
  cluster c({1, 2});
  c.start(2, "traffic");
  int port = c.port(2);
  // Strangers must not connect before node 2 listens, or the connection would be refused rather
  // than closed.
  ASSERT_TRUE(e2e::wait_for([&] { return c.at(2).log().find("listening on") != std::string::npos; }));
  struct stranger {
    const char *what;
    std::string bytes;
    bool then_proof;
  };
  const stranger cases[] = {
      {"garbage", e2e::pattern(7, 1000), false},
      {"a zero length", std::string(4, '\0'), false},
      {"a length past the handshake's bound", std::string("\x7f\xff\xff\xff", 4) + "x", false},
      {"a hello of the wrong size", frame(1, "short"), false},
      {"a hello from a node that is no member", hello(9), false},
      {"a hello from a node that waits to be linked", hello(3), false},
      {"a message before the handshake", frame(10, std::string(13, '\0')), false},
      {"a wrong proof", hello(1), true},
      {"a truncated frame, then silence", std::string("\0\0\0\x40\x01", 5), false},
  };
  for (const stranger &s : cases) {
    // The proof, kind 3 with 32 'p' bytes, is sent only for the case whose then_proof is true.
    std::string proof = frame(3, std::string(32, 'p'));
    EXPECT_TRUE(closed_after(port, s.bytes, s.then_proof, proof)) << s.what;
  }
  // Comes from the wrong-proof case, whose hello claimed id 1.
  EXPECT_NE(c.at(2).log().find("claimed to be node 1 but does not know the cluster secret"), std::string::npos)
      << c.at(2).log();
  // Shows the node ended the connections itself and logged it.
  EXPECT_NE(c.at(2).log().find("closed the connection from 127.0.0.1:"), std::string::npos);
  // A connection cut in the middle of a frame.
  int fd = e2e::connect_loopback(port);
  ::send(fd, "\0\0\0\x22\x01\x01", 6, MSG_NOSIGNAL);
  close(fd);
  // The node carries on: it links with node 1 and the two exchange traffic.
  c.start(1, "traffic");
  for (int id : c.ids) ASSERT_TRUE(c.says(id, "TRAFFIC OK")) << diagnose(c);
}

TEST(Cluster, ANodeThatStopsReadingMakesItsLinkRefuseMessages) {
  cluster c({1, 2});
  // 2097152 is 2 × 1024 × 1024. The test expects this exact figure in node 1's report.
  c.start(1, "flood", "cluster_queue = 2097152\ncluster_timeout = 120\n");
  c.start(2, "serve");
  ASSERT_TRUE(c.says(1, "LINKED")) << diagnose(c);
  // Memory is measured before node 2 is stopped and again while it is still stopped.
  long before = e2e::rss_kib(c.at(1).pid);
  // SIGSTOP keeps node 2's sockets open while it stops reading them.
  kill(c.at(2).pid, SIGSTOP);
  touch(c.at(1), "stopped");
  bool refused = c.says(1, "REFUSED", 60);
  long after = e2e::rss_kib(c.at(1).pid);
  // Node 2 resumes before any assertion, so an early return cannot leave it stopped.
  kill(c.at(2).pid, SIGCONT);
  ASSERT_TRUE(refused) << diagnose(c);
  std::string out = c.at(1).out();
  EXPECT_NE(out.find("holds"), std::string::npos) << out;
  EXPECT_NE(out.find("(cluster_queue is 2097152)"), std::string::npos) << out;
  EXPECT_NE(c.at(1).log().find("cluster: refusing messages: the link to node 2"), std::string::npos);
  // Nearly all of them: what the queue and the socket buffers hold is small.
  int sent = 0, notices = 0;
  // The ASSERT above guarantees that "REFUSED" is present. If its two numbers don't parse, both
  // stay 0 and the next check fails.
  sscanf(out.c_str() + out.find("REFUSED"), "REFUSED %d %d", &sent, &notices);
  // For example, with 1000 sent, more than 900 must have been refused.
  EXPECT_GT(notices, sent * 9 / 10) << out;
  // What waits for the stopped node stays near the bound, whatever was sent.
  if (e2e::kCheckRss) {
    // The bound is 64 MiB, given in KiB because rss_kib measures in KiB.
    EXPECT_LT(after - before, 64 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  }
}

}  // namespace
