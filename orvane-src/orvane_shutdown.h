// The orderly stop. SIGTERM, SIGINT or a service (SHUTDOWN) starts it:
// every service but the logger gets an MTYPE_SHUTDOWN notice (payload: why
// the node stops), and the services that asked for time (SHUTDOWN hold) get
// up to `shutdown_timeout` seconds to finish. Then every service but the
// logger is retired, the logger last, once it has written what it was
// sent, and the node stops as it does when its last service is gone. A
// second signal, or the grace period running out, cuts the wait short; the
// node then ends with exit status 1. A signal that comes once the services
// are being retired ends the process at once (by that signal), for a node
// that cannot stop.
#ifndef ORVANE_SHUTDOWN_H
#define ORVANE_SHUTDOWN_H

#include <cstdint>

// Installs the handlers of SIGTERM and SIGINT (not SIGINT when it is
// ignored at start) and reads `shutdown_timeout`.
// Called once by start-up, before the threads run.
void orvane_shutdown_init(void);
// Asks for the orderly stop on behalf of service `by`.
void orvane_shutdown_request(uint32_t by);
// The stop waits for `handle` (hold) until it says it has finished (hold
// false) or ends. A service holding once the stop is under way gets its
// notice at once.
void orvane_shutdown_hold(uint32_t handle, bool hold);
// Whether the orderly stop has begun.
bool orvane_shutdown_stopping(void);
// One step of the stop; the timer thread calls it at every tick.
void orvane_shutdown_tick(void);

#endif
