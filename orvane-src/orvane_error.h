// Where reports go. orvane_error (orvane.h) formats a report and hands it
// to the report sink, which start-up installs: until then reports are
// dropped. Keeping the sink here leaves error reporting at the bottom of
// the node, callable from every part of it without a tie back.
#ifndef ORVANE_ERROR_H
#define ORVANE_ERROR_H

#include <cstddef>

#include "orvane.h"

// Receives one report: ctx as given to orvane_error (may be null), and the
// text of len bytes in a block of the node's allocator, one zero byte
// after it, which the sink owns from then on.
typedef void (*orvane_report_sink)(orvane_context *ctx, char *text, size_t len);

// Installs the sink (null: drop reports again).
void orvane_error_sink(orvane_report_sink sink);

#endif
