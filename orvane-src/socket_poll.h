// The socket server's view of the readiness notifier: a handful of calls over
// one poll instance, implemented by socket_epoll.h. Every socket registered
// carries its slot as user data, so an event leads straight to the slot.
#ifndef ORVANE_SOCKET_POLL_H
#define ORVANE_SOCKET_POLL_H

typedef int poll_fd;

// One entry of a batch of readiness events. `s` is the user data given at
// registration (null for the control pipe).
struct poll_event {
  void *s;
  bool read;   // input ready, or the peer hung up
  bool write;  // output ready
  bool error;  // an error condition is pending
};

inline poll_fd sp_create();
inline bool sp_invalid(poll_fd efd);
inline void sp_release(poll_fd efd);
inline int sp_add(poll_fd efd, int sock, void *ud);
inline void sp_del(poll_fd efd, int sock);
inline int sp_enable(poll_fd efd, int sock, void *ud, bool read_enable, bool write_enable);
inline int sp_wait(poll_fd efd, struct poll_event *e, int max, int timeout_ms);
inline void sp_nonblocking(int sock);

#include "socket_epoll.h"

#endif
