// Weak stand-ins so this branch links before the modules that own these
// functions land; every real definition overrides its stand-in.
#include <unistd.h>

#include "orvane_pending.h"

#define STANDIN extern "C" __attribute__((weak))

STANDIN void orvane_initthread(int) {}  // stand-in until the message core lands
STANDIN void orvane_profile_enable(int) {}  // stand-in until the message core lands
STANDIN orvane_context *orvane_context_new(const char *, const char *) { return nullptr; }  // stand-in until the message core lands
STANDIN int orvane_context_push(uint32_t, orvane_message *) { return -1; }  // stand-in until the message core lands
STANDIN int orvane_context_total(void) { return 0; }  // stand-in until the message core lands
STANDIN void orvane_context_dispatchall(orvane_context *) {}  // stand-in until the message core lands
STANDIN message_queue *orvane_context_message_dispatch(orvane_monitor *, message_queue *, int) { return nullptr; }  // stand-in until the message core lands
STANDIN void orvane_context_endless(uint32_t) {}  // stand-in until the message core lands
STANDIN uint32_t orvane_context_handle(orvane_context *) { return 0; }  // stand-in until the message core lands
STANDIN void orvane_handle_init(int) {}  // stand-in until the handle registry lands
STANDIN uint32_t orvane_handle_findname(const char *) { return 0; }  // stand-in until the handle registry lands
STANDIN const char *orvane_handle_namehandle(uint32_t, const char *) { return nullptr; }  // stand-in until the handle registry lands
STANDIN void orvane_timer_init(void) {}  // stand-in until the timer lands
STANDIN void orvane_updatetime(void) {}  // stand-in until the timer lands
STANDIN void orvane_socket_init(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_updatetime(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_exit(void) {}  // stand-in until the socket bridge lands
STANDIN void orvane_socket_free(void) {}  // stand-in until the socket bridge lands
STANDIN int orvane_socket_poll(void) { usleep(10000); return -1; }  // stand-in until the socket bridge lands: nothing delivered
STANDIN void orvane_harbor_init(int) {}  // stand-in until the harbor bridge lands
STANDIN void orvane_harbor_exit(void) {}  // stand-in until the harbor bridge lands
STANDIN int daemon_init(const char *) { return 1; }  // stand-in until daemon mode lands
STANDIN int daemon_exit(const char *) { return 0; }  // stand-in until daemon mode lands
STANDIN const char *orvane_command(orvane_context *, const char *, const char *) { return nullptr; }  // stand-in until the command interface lands
