// The commands that bench-peers' `run` calls for orvane (its README,
// "Adding a peer"). One source, built five times:
//
//   orvane_peer_bench     THREADS WORKLOAD ARGS...   native services
//   orvane_peer_luabench  THREADS WORKLOAD ARGS...   Lua services
//   orvane_peer_echo      THREADS PORT               native echo server
//   orvane_peer_luaecho   THREADS PORT               Lua echo server (examples/echo.lua)
//   orvane_peer_http      THREADS PORT               Lua HTTP server (http-hello)
//
// Each writes a node configuration with THREADS workers into a fresh temp
// folder, runs build/orvane on it as a child process (whose standard output
// is ours: the bootstrap service prints "RESULT <number>" or "READY"),
// passes SIGTERM and SIGINT on to it, and removes the folder afterwards.
// The Lua echo server is the example service itself, which only logs where
// it listens: for it the driver prints "READY" once that line is in the log.
// The node's log goes to the folder; it is copied to standard error when
// the node fails. ORVANE_PEER_CONFIG, when set, is appended to the
// configuration (one or more lines of it); ORVANE_PEER_NODE, when set, is
// the node executable to run instead of build/orvane.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;
const std::string kSource = ORVANE_SOURCE_DIR;

volatile sig_atomic_t child_pid = 0;

void forward(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

int usage(const char *me) {
#if PEER_ECHO
  fprintf(stderr, "usage: %s THREADS PORT\n", me);
#else
  fprintf(stderr, "usage: %s THREADS WORKLOAD ARGS...\n", me);
#endif
  return 2;
}

#if PEER_ECHO
std::string echo_address(const char *port) { return "127.0.0.1:" + std::to_string(atoi(port)); }
#endif

// The configuration keys that say what the node runs.
std::string workload_keys(int argc, char *argv[]) {
#if PEER_ECHO
  (void)argc;
  // The native echo module takes the port as its argument word; the Lua
  // services read it from a key: the echo example from "echo_address", the
  // HTTP service from "peer_port".
  std::string port = std::to_string(atoi(argv[2]));
  return std::string("bootstrap = \"") + PEER_ECHO_BOOTSTRAP + " " + port + "\"\npeer_port = \"" + port +
         "\"\necho_address = \"" + echo_address(argv[2]) + "\"\n";
#else
  std::string args;
  for (int i = 3; i < argc; i++) args += (i > 3 ? " " : "") + std::to_string(atol(argv[i]));
  std::string workload;
  for (const char *c = argv[2]; *c; c++) {
    if (isalnum(static_cast<unsigned char>(*c))) workload += *c;
  }
  return std::string("bootstrap = \"") + PEER_BENCH_BOOTSTRAP + "\"\npeer_workload = \"" + workload +
         "\"\npeer_args = \"" + args + "\"\n";
#endif
}

#ifdef PEER_READY_LOG
bool log_has(const std::string &log, const std::string &line) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find(line) != std::string::npos;
}
#endif

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 3 || atoi(argv[1]) < 1) return usage(argv[0]);
  char tmpl[] = "/tmp/orvane-peer-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl, config = dir + "/config", log = dir + "/log";
  std::ofstream(config) << "thread = " << atoi(argv[1]) << "\n"
                        << "cpath = \"" << kBuild << "/cservice/?.so;" << kBuild << "/bench-modules/?.so\"\n"
                        << "luaservice = \"" << kSource << "/bench/peers/?.lua;" << kSource << "/service/?.lua;" << kSource
                        << "/examples/?.lua\"\n"
                        << "lua_path = \"" << kSource << "/lualib/?.lua\"\n"
                        << "lua_cpath = \"" << kBuild << "/luaclib/?.so\"\n"
                        << "lualoader = \"" << kSource << "/lualib/loader.lua\"\n"
                        << "logger = \"" << log << "\"\n"
                        << workload_keys(argc, argv);
  // Extra configuration lines for experiments, e.g. ORVANE_PEER_CONFIG='profile = false'.
  if (const char *extra = getenv("ORVANE_PEER_CONFIG")) std::ofstream(config, std::ios::app) << extra << "\n";
  struct sigaction sa = {};
  sa.sa_handler = forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the node must not outlive a killed driver
    const char *other = getenv("ORVANE_PEER_NODE");  // another build of the node, to compare
    std::string node = other ? other : kBuild + "/orvane";
    execl(node.c_str(), node.c_str(), config.c_str(), static_cast<char *>(nullptr));
    perror("exec orvane");
    _exit(127);
  }
  child_pid = pid;
  int status = 0;
  bool ended = false;
#ifdef PEER_READY_LOG
  // The line names the address: a service that listened elsewhere is not ready.
  std::string ready = PEER_READY_LOG + echo_address(argv[2]) + "\n";
  while (!ended && !log_has(log, ready)) {
    if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
    else usleep(10000);
  }
  if (!ended) {
    fputs("READY\n", stdout);
    fflush(stdout);
  }
#endif
  while (!ended && waitpid(pid, &status, 0) < 0) {
  }
  bool ok = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
            (WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT));
  if (!ok) {
    std::ifstream in(log);
    std::cerr << "orvane failed (status " << status << "); its log:\n" << in.rdbuf();
  }
  unlink(config.c_str());
  unlink(log.c_str());
  rmdir(dir.c_str());
  return ok ? 0 : 1;
}
