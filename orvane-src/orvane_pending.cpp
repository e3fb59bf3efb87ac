// Weak stand-ins so this branch links before the modules that own these
// functions land; every real definition overrides its stand-in.
#include <unistd.h>

#include <cstdio>

#include "orvane_pending.h"

#define STANDIN extern "C" __attribute__((weak))

STANDIN void orvane_socket_init(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_updatetime(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_exit(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_free(void) {}  // stand-in until the socket bridge lands
STANDIN int orvane_socket_poll(void) { usleep(10000); return -1; }  // stand-in until the socket bridge lands: nothing delivered
