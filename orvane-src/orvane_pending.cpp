// Weak stand-ins so this branch links before the modules that own these
// functions land; every real definition overrides its stand-in.
#include <unistd.h>

#include "orvane_pending.h"

#define STANDIN extern "C" __attribute__((weak))

STANDIN void orvane_updatetime(void) {}  // stand-in until the timer wheel lands
STANDIN void orvane_socket_init(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_updatetime(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_exit(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_free(void) {}  // stand-in until the socket bridge lands
STANDIN int orvane_socket_poll(void) { usleep(10000); return -1; }  // stand-in until the socket bridge lands: nothing delivered
STANDIN int daemon_init(const char *) { return 1; }  // stand-in until daemon mode lands
STANDIN int daemon_exit(const char *) { return 0; }  // stand-in until daemon mode lands
STANDIN const char *orvane_command(orvane_context *, const char *, const char *) { return nullptr; }  // stand-in until the command interface lands
