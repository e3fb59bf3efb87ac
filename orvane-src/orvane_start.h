// Thread start-up and worker scheduling.
#ifndef ORVANE_START_H
#define ORVANE_START_H

#include "orvane_imp.h"

// Batch weight of worker `id`: messages per turn are 1 for -1, else the
// queue length shifted right by the weight (at least 1).
int orvane_worker_weight(int id);

// The status the process ends with once the node has stopped: 0 unless a
// service stopped it as failed (ABORT with a status); the first non-zero
// status given stays.
void orvane_exit_status_set(int status);
int orvane_exit_status(void);

#endif
