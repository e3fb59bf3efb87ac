// Declarations of node functions whose modules have not landed on this
// branch yet; replaced by the owning modules' headers at integration.
#ifndef ORVANE_PENDING_H
#define ORVANE_PENDING_H

#include "orvane.h"

extern "C" {
// socket bridge
void orvane_socket_init(void);
void orvane_socket_updatetime(void);
void orvane_socket_exit(void);
void orvane_socket_free(void);
int orvane_socket_poll(void);
}

#endif
