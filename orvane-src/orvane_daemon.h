// Daemon mode: detach from the terminal and guard the node with a locked
// PID file.
#ifndef ORVANE_DAEMON_H
#define ORVANE_DAEMON_H

extern "C" {

// Detaches and writes and locks pidfile. 0: this process is now the daemon
// holding the file; 1: failed, after a message on standard error (when
// another node holds the file, before detaching).
int daemon_init(const char *pidfile);
// Removes pidfile at the end of a normal run.
int daemon_exit(const char *pidfile);
}

#endif
