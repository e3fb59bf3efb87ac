// Per-service message log: one text line per delivered message, in
// "logpath"/<handle>.log.
#ifndef ORVANE_LOG_H
#define ORVANE_LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "orvane.h"

extern "C" {

// Opens (appends to) the log of handle; reports go out with ctx as source.
// Null when "logpath" is unset or the file cannot be opened.
FILE *orvane_log_open(orvane_context *ctx, uint32_t handle);
// Writes the trailer and closes f.
void orvane_log_close(orvane_context *ctx, FILE *f, uint32_t handle);
// Writes one message line and flushes.
void orvane_log_output(FILE *f, uint32_t source, int type, int session, void *buffer, size_t sz);
}

// The hand-over behind LOGON and LOGOFF. `logfile` is the logged service's
// field (held by the caller for the call); ctx is the commanding service.
// Any number of threads may race on one field: a file is installed at most
// once, and only the thread whose swap took it out closes it.
void orvane_log_on(orvane_context *ctx, uint32_t handle, std::atomic<FILE *> &logfile);
void orvane_log_off(orvane_context *ctx, uint32_t handle, std::atomic<FILE *> &logfile);

#endif
