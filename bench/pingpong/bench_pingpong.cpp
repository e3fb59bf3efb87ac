// Runs the pingpong module in a real node with 1, 2, 4 and 8 worker threads
// and prints round trips per second for each.
//
//   bench_pingpong [ROUNDS]     (default 1000000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const std::string kBuild = ORVANE_BUILD_DIR;

// One node run; the module's RESULT line, or empty on failure.
std::string run(const std::string &dir, int threads, long rounds) {
  // The temporary ofstream is flushed and closed at the end of this statement, so the config is
  // complete before the node reads it; each run overwrites the previous config, and
  // pingpong_rounds is read by the pingpong main service.
  std::string config = dir + "/config";
  std::ofstream(config) << "thread = " << threads << "\n"
                        << "cpath = \"" << kBuild << "/cservice/?.so;" << kBuild
                        << "/bench-modules/?.so\"\n"
                        << "logger = \"" << dir << "/log\"\n"
                        << "bootstrap = \"pingpong main\"\n"
                        << "pingpong_rounds = " << rounds << "\n";
  // The paths are single-quoted so that the shell keeps a directory containing spaces as one
  // argument.
  std::string cmd = "'" + kBuild + "/orvane' '" + config + "'";
  FILE *out = popen(cmd.c_str(), "r");
  if (out == nullptr) return "";
  std::string result;
  char line[256];
  // Output is read to end of file, so the node has closed its output before pclose, and the last
  // RESULT line seen wins.
  while (fgets(line, sizeof(line), out)) {
    if (strncmp(line, "RESULT ", 7) == 0) result = line;
  }
  // A RESULT line counts only when the node's wait status is 0.
  int status = pclose(out);
  return status == 0 ? result : "";
}

}  // namespace

int main(int argc, char *argv[]) {
  // atol of a non-number gives 0, which the pingpong module raises to 1 round.
  long rounds = argc > 1 ? atol(argv[1]) : 1000000;
  // mkdtemp rewrites the XXXXXX in place, so tmpl afterwards names the created directory.
  char tmpl[] = "/tmp/orvane-pingpong-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  printf("pingpong: %ld round trips of a 1-byte message between two services\n", rounds);
  int failed = 0;
  for (int threads : {1, 2, 4, 8}) {
    std::string r = run(dir, threads, rounds);
    if (r.empty()) {
      printf("threads=%d: node failed (see %s/log)\n", threads, dir.c_str());
      failed = 1;
    } else {
      fputs(r.c_str(), stdout);
    }
    fflush(stdout);
  }
  // After any failure the directory and its log are left in place for inspection; the exit status
  // is then 1.
  if (!failed) {
    unlink((dir + "/config").c_str());
    unlink((dir + "/log").c_str());
    rmdir(dir.c_str());
  }
  return failed;
}
