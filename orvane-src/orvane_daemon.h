// Daemon mode: detach from the terminal and guard the node with a locked
// PID file.
#ifndef ORVANE_DAEMON_H
#define ORVANE_DAEMON_H

extern "C" {

// Locks pidfile, detaches and writes this process's id into it. Returns 0
// in the detached process, which now holds the lock; 1 after a message on
// standard error. The starting process never returns: it waits until the
// detached one calls daemon_started and exits with 0, or until it ends and
// exits with its status (removing pidfile).
int daemon_init(const char *pidfile);
// Start-up is done: points the standard streams to /dev/null and lets the
// starting process go. 0, or 1 after a message (the start has failed).
// Does nothing outside daemon mode.
int daemon_started(void);
// Removes pidfile at the end of a normal run.
int daemon_exit(const char *pidfile);
}

#endif
