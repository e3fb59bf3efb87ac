#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "orvane_env.h"
#include "orvane_home.h"
#include "orvane_imp.h"
#include "orvane_context.h"
#include "orvane_start.h"
#include "orvane_stop.h"

extern "C" {
#include "lcodecache.h"
}

namespace {

int sigign() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  return 0;
}

const char USAGE[] =
    "usage: orvane CONFIGFILE\n"
    "       orvane --help | --version\n";

}  // namespace

int main(int argc, char *argv[]) {
  // The documentation installed with this node (or the checkout's).
  std::string docs = orvane_home_find().docs;
  if (argc <= 1) {
    fprintf(stderr, "Need a config file. Its keys are described in %s/config.md.\n%s",
            docs.c_str(), USAGE);
    return 1;
  }
  std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    printf("orvane " ORVANE_VERSION ": runs a node of services described by CONFIGFILE.\n%s"
           "The documentation is in %s: the configuration keys in config.md,\n"
           "running a node in production in operations.md.\n",
           USAGE, docs.c_str());
    return 0;
  }
  if (arg == "--version") {
    printf("orvane " ORVANE_VERSION "\n");
    return 0;
  }
  // No configuration file is named "-..." by accident: an option we do not
  // know is a mistake to report, not a file to look for.
  if (arg.size() > 1 && arg[0] == '-') {
    fprintf(stderr, "orvane: unknown option %s\n%s", argv[1], USAGE);
    return 1;
  }
  orvane_globalinit();
  orvane_env_init();
  sigign();
  luaL_initcodecache();

  orvane_config config;
  orvane_load_config(argv[1], &config);
  orvane_start(&config);
  orvane_stop_report();
  return orvane_exit_status();
}
