// Runs the Lua services benchmark in a real node, one node per workload, and
// prints each workload's RESULT line from the node's log.
//
//   bench_lua [WORKLOAD...]     (default: all four)
//   THREADS=N bench_lua         worker threads of the node (default 4)
//   COUNT=N, RING=N, SPAWN=N    override the sizes below
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;
const std::string kSrc = ORVANE_SOURCE_DIR;

long env_long(const char *name, long def) {
  const char *v = getenv(name);
  return v && *v ? atol(v) : def;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One node run; the RESULT line of its log (without the log's prefix), or
// empty when the node failed or reported none.
std::string run(const std::string &dir, const std::string &workload, long threads, long count, long ring) {
  std::string config = dir + "/config";
  std::string log = dir + "/log";
  unlink(log.c_str());
  std::ofstream(config) << "thread = " << threads << "\n"
                        << "cpath = \"" << kBuild << "/cservice/?.so\"\n"
                        << "logger = \"" << log << "\"\n"
                        << "bootstrap = \"orlua bootstrap\"\n"
                        << "start = \"luabench\"\n"
                        << "luaservice = \"" << kSrc << "/service/?.lua;" << kSrc << "/bench/lua/?.lua\"\n"
                        << "lua_path = \"" << kSrc << "/lualib/?.lua\"\n"
                        << "lua_cpath = \"" << kBuild << "/bench-modules/?.so\"\n"
                        << "lualoader = \"" << kSrc << "/lualib/loader.lua\"\n"
                        << "bench = \"" << workload << "\"\n"
                        << "bench_count = " << count << "\n"
                        << "bench_ring = " << ring << "\n";
  std::string cmd = "timeout 300 '" + kBuild + "/orvane' '" + config + "' >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return "";
  std::string text = read_file(log);
  size_t at = text.find("RESULT ");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

}  // namespace

int main(int argc, char *argv[]) {
  long threads = env_long("THREADS", 4);
  long count = env_long("COUNT", 1000000);
  long ring = env_long("RING", 1000);
  long spawn = env_long("SPAWN", 10000);
  std::vector<std::string> workloads;
  for (int i = 1; i < argc; i++) workloads.push_back(argv[i]);
  if (workloads.empty()) workloads = {"pingpong_call", "pingpong_send", "ring", "spawn"};

  char tmpl[] = "/tmp/orvane-luabench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  printf("lua services: %ld worker threads\n", threads);
  int failed = 0;
  for (const std::string &w : workloads) {
    std::string r = run(dir, w, threads, w == "spawn" ? spawn : count, ring);
    if (r.empty() || r.find(" unknown") != std::string::npos) {
      printf("%s: node failed (see %s/log)\n", w.c_str(), dir.c_str());
      failed = 1;
      break;  // keep the failed run's log
    }
    fputs(r.c_str(), stdout);
    fflush(stdout);
  }
  if (!failed) {
    unlink((dir + "/config").c_str());
    unlink((dir + "/log").c_str());
    rmdir(dir.c_str());
  }
  return failed;
}
