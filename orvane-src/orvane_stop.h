// How the node stops: why, and the status the process ends with.
//
// Whoever ends the node records the reason first; the first reason given
// is the one reported, in one line on standard error, once every thread
// of the node has ended.
#ifndef ORVANE_STOP_H
#define ORVANE_STOP_H

// Records why the node stops and retires every service. The module of
// each one hears of it at once, as a KILL tells it, so that a callback
// still running on a worker (an endless loop, say) can be cut short;
// `by`, the service stopping the node (or null), runs its own callback and
// needs no telling.
void orvane_stop_node(struct orvane_context *by, const char *reason);

// Records why the node stops ("by Ctrl-C (SIGINT)": the words that follow
// "stopped"); only the first reason given is kept.
void orvane_stop_reason_set(const char *reason);
// Writes "orvane: stopped REASON" to standard error, with the exit status
// when it is not 0. Without a recorded reason the node stopped because its
// last service ended.
void orvane_stop_report(void);

// The status the process ends with once the node has stopped: 0 unless a
// service stopped it as failed (ABORT with a status); the first non-zero
// status given stays.
void orvane_exit_status_set(int status);
int orvane_exit_status(void);

#endif
