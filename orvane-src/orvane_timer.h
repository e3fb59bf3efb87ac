// The node's clocks (and, with the timing wheel, its timeouts).
#ifndef ORVANE_TIMER_H
#define ORVANE_TIMER_H

#include <cstdint>

#include "orvane.h"

extern "C" {

// Reads the start-up clocks. Once, at start-up, before any service runs.
void orvane_timer_init(void);
}

#endif
