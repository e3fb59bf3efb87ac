#include <csignal>
#include <cstdio>

#include "orvane_env.h"
#include "orvane_imp.h"
#include "orvane_server.h"
#include "orvane_start.h"

extern "C" {
#include "lcodecache.h"
}

static int sigign() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  return 0;
}

int main(int argc, char *argv[]) {
  if (argc <= 1) {
    fprintf(stderr,
            "Need a config file. Please read orvane wiki : docs/config.md\n"
            "usage: orvane configfilename\n");
    return 1;
  }
  orvane_globalinit();
  orvane_env_init();
  sigign();
  luaL_initcodecache();

  orvane_config config;
  orvane_load_config(argv[1], &config);
  orvane_start(&config);
  orvane_globalexit();
  return 0;
}
