// The start-up record: what main derives from the configuration and hands
// to orvane_start. Every text points into the environment store and stays
// valid for the life of the process.
#ifndef ORVANE_IMP_H
#define ORVANE_IMP_H

struct orvane_config {
  int thread;               // worker threads
  int harbor;               // harbor id of this node (top 8 bits of its handles)
  int profile;              // 1: per-service CPU-time accounting
  const char *daemon;       // pid-file path; detach into daemon mode when set
  const char *module_path;  // "cpath": where native service modules are found
  const char *bootstrap;    // "MODULE ARGS" of the bootstrap service
  const char *logger;       // argument of the logger service, or none
  const char *logservice;   // module name of the logger service
};

#define THREAD_WORKER 0
#define THREAD_MAIN 1
#define THREAD_SOCKET 2
#define THREAD_TIMER 3
#define THREAD_WATCH 4

// Runs the node until the last live service has gone.
void orvane_start(struct orvane_config *config);

// Reads the configuration file at `path` into the environment store and
// fills `config`. On a configuration error it prints the reason to standard
// error and ends the process with exit status 1.
void orvane_load_config(const char *path, struct orvane_config *config);

#endif
