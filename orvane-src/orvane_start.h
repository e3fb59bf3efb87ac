// Thread start-up and worker scheduling.
#ifndef ORVANE_START_H
#define ORVANE_START_H

#include "orvane_imp.h"

// Batch weight of worker `id`: messages per turn are 1 for -1, else the
// queue length shifted right by the weight (at least 1).
int orvane_worker_weight(int id);

#endif
