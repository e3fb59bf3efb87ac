// orvane_peer_dist / orvane_peer_luadist THREADS WORKLOAD COUNT: the
// command bench-peers' `run` calls for the two-node workloads (its README,
// "Adding a peer"), WORKLOAD being pingpong or stream; with native services
// (bench/dist/distpeer.cpp) or Lua services (bench/dist/distbench.lua).
//
// Writes the configurations of two nodes of one cluster (harbor ids 1 and
// 2, THREADS workers each, loopback ports the kernel picked, a fresh random
// secret) into a temp folder, starts node 2 (the partner) and node 1 (the
// driver, whose standard output is ours: it prints "RESULT <number>"),
// waits for node 1 to end, stops node 2 and removes the folder. The nodes' logs go to the folder and are copied
// to standard error when node 1 fails.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "e2e_node.h"

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;
const std::string kSource = ORVANE_SOURCE_DIR;

volatile sig_atomic_t children[2] = {0, 0};

void forward(int sig) {
  for (pid_t pid : children) {
    if (pid > 0) kill(pid, sig);
  }
}

std::string random_secret() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 32; i++) s += "0123456789abcdef"[rd() % 16];
  return s;
}

pid_t start_node(const std::string &config, bool quiet) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // no node outlives a killed driver
    if (quiet && freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    std::string node = kBuild + "/orvane";
    execl(node.c_str(), node.c_str(), config.c_str(), static_cast<char *>(nullptr));
    perror("exec orvane");
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 4 || atoi(argv[1]) < 1 || (strcmp(argv[2], "pingpong") != 0 && strcmp(argv[2], "stream") != 0)) {
    fprintf(stderr, "usage: %s THREADS pingpong|stream COUNT\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/orvane-dist-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::string members = "1=127.0.0.1:" + std::to_string(e2e::free_port(SOCK_STREAM)) +
                        " 2=127.0.0.1:" + std::to_string(e2e::free_port(SOCK_STREAM));
  std::string secret = random_secret();
  for (int id : {1, 2}) {
    std::ofstream(dir + "/config" + std::to_string(id))
        << "thread = " << atoi(argv[1]) << "\n"
        << "cpath = \"" << kBuild << "/cservice/?.so;" << kBuild << "/bench-modules/?.so\"\n"
        << "bootstrap = \"" << DIST_BOOTSTRAP << "\"\n"
        << "luaservice = \"" << kSource << "/bench/dist/?.lua;" << kSource << "/service/?.lua\"\n"
        << "lua_path = \"" << kSource << "/lualib/?.lua\"\n"
        << "lualoader = \"" << kSource << "/lualib/loader.lua\"\n"
        << "logger = \"" << dir << "/log" << id << "\"\n"
        << "harbor = " << id << "\n"
        << "start = \"distbench\"\n"
        << "cluster_members = \"" << members << "\"\n"
        << "cluster_secret = \"" << secret << "\"\n"
        << "dist_workload = \"" << argv[2] << "\"\n"
        << "dist_count = \"" << atol(argv[3]) << "\"\n";
    // Extra configuration lines for experiments, e.g. ORVANE_PEER_CONFIG='profile = false'.
    if (const char *extra = getenv("ORVANE_PEER_CONFIG")) std::ofstream(dir + "/config" + std::to_string(id), std::ios::app) << extra << "\n";
  }
  struct sigaction sa = {};
  sa.sa_handler = forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  children[1] = start_node(dir + "/config2", true);
  children[0] = start_node(dir + "/config1", false);
  int status = 0;
  while (waitpid(children[0], &status, 0) < 0 && errno == EINTR) {
  }
  children[0] = 0;
  kill(children[1], SIGTERM);
  waitpid(children[1], nullptr, 0);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    for (const char *log : {"/log1", "/log2"}) {
      std::ifstream in(dir + log);
      std::cerr << "--- " << log + 1 << "\n" << in.rdbuf();
    }
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
