// The Lua database clients against real servers: the suite starts a Redis
// and a PostgreSQL server once (test/db/dbserver, on loopback, in a temp
// folder), then a node whose test services use them. A server that cannot
// be started skips its tests, saying why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_node.h"

namespace {

const std::string kSrc = ORVANE_SOURCE_DIR;
const std::string kDbServer = kSrc + "/test/db/dbserver";
constexpr const char *kRedisPassword = "redis-test-secret";

// A loopback port whose connections never complete: a listener that never
// accepts, with its backlog filled, so the kernel drops further handshakes.
struct unanswered_port {
  int listener = -1;
  int fillers[4] = {-1, -1, -1, -1};
  int port = -1;

  unanswered_port() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    for (int &fd : fillers) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
  }
  ~unanswered_port() {
    for (int fd : fillers) close(fd);
    close(listener);
  }
};

// Runs a dbserver command; its error output (why it failed) or "".
std::string dbserver(const std::string &args, const e2e::fs::path &dir) {
  std::string errfile = (dir / "dbserver.err").string();
  std::string cmd = kDbServer + " " + args + " 2>" + errfile;
  if (std::system(cmd.c_str()) == 0) return "";
  std::string why = e2e::read_file(errfile);
  return why.empty() ? "dbserver " + args + " failed" : why;
}

// The servers of this test process, each started on first use (ctest runs
// every test in a process of its own) and stopped when the process ends.
struct servers {
  e2e::fs::path dir;
  int redis_port = -1, pgsql_port = -1;
  std::string redis_down, pgsql_down;  // why a server is not there
  bool redis_started = false, pgsql_started = false;

  servers() {
    char tmpl[] = "/tmp/orvane-db-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~servers() {
    if (redis_started) dbserver("redis stop " + (dir / "redis").string(), dir);
    if (pgsql_started) dbserver("pgsql stop " + (dir / "pg").string(), dir);
    e2e::fs::remove_all(dir);
  }
  const std::string &redis() {
    if (!redis_started) {
      redis_started = true;
      redis_port = e2e::free_port(SOCK_STREAM);
      redis_down = dbserver("redis start " + (dir / "redis").string() + " " + std::to_string(redis_port) + " " +
                                kRedisPassword, dir);
    }
    return redis_down;
  }
  const std::string &pgsql() {
    if (!pgsql_started) {
      pgsql_started = true;
      pgsql_port = e2e::free_port(SOCK_STREAM);
      pgsql_down = dbserver("pgsql start " + (dir / "pg").string() + " " + std::to_string(pgsql_port), dir);
    }
    return pgsql_down;
  }
};

servers *db = nullptr;

class Databases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new servers(); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  // Runs the test services in a node that knows where the servers are.
  static void run(const std::string &tests, int expected) {
    e2e::node n;
    unanswered_port unanswered;
    std::string b = e2e::kBuild;
    n.start("logger = \"" + n.path("log").string() + "\"\n" +
            "bootstrap = \"orlua bootstrap\"\n"
            "start = \"runner\"\n"
            "tests = \"" + tests + "\"\n"
            "luaservice = \"" + kSrc + "/service/?.lua;" + kSrc + "/test/luaservice/?.lua;" + kSrc +
            "/examples/?.lua\"\n"
            "lua_path = \"" + kSrc + "/lualib/?.lua;" + kSrc + "/test/luaservice/?.lua\"\n"
            "lua_cpath = \"" + b + "/luaclib/?.so\"\n"
            "lualoader = \"" + kSrc + "/lualib/loader.lua\"\n"
            "dbserver = \"" + kDbServer + "\"\n"
            "db_dir = \"" + db->dir.string() + "\"\n"
            "redis_port = " + std::to_string(db->redis_port) + "\n"
            "redis_password = \"" + kRedisPassword + "\"\n"
            "pgsql_port = " + std::to_string(db->pgsql_port) + "\n" +
            "pgsql_user = \"scram_user\"\npgsql_password = \"scram-secret\"\npgsql_database = \"orvane\"\n" +
            "unanswered_port = " + std::to_string(unanswered.port) + "\n");
    int status = n.wait(120);
    std::string log = n.log();
    EXPECT_EQ(0, status) << n.err() << log;
    std::string tally = "lua services: " + std::to_string(expected) + " passed, 0 failed";
    EXPECT_NE(std::string::npos, log.find(tally)) << log;
  }
};

TEST_F(Databases, RedisClient) {
  if (!db->redis().empty()) GTEST_SKIP() << "no Redis server: " << db->redis_down;
  run("t_redis", 1);
}

TEST_F(Databases, PostgresClient) {
  if (!db->pgsql().empty()) GTEST_SKIP() << "no PostgreSQL server: " << db->pgsql_down;
  run("t_pgsql", 1);
}

TEST_F(Databases, TheExamplesOfTheGuide) {
  if (!db->redis().empty()) GTEST_SKIP() << "no Redis server: " << db->redis_down;
  if (!db->pgsql().empty()) GTEST_SKIP() << "no PostgreSQL server: " << db->pgsql_down;
  run("t_dbexamples", 1);
}

}  // namespace
