// The epoll implementation of socket_poll.h. Registrations are level
// triggered: a socket that still has input (or room for output) is reported
// again at every wait, so a step may leave work for the next one.
#ifndef ORVANE_SOCKET_EPOLL_H
#define ORVANE_SOCKET_EPOLL_H

#include <cassert>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

// Largest batch one wait may ask for.
constexpr int SP_MAX_BATCH = 64;

inline poll_fd sp_create() { return epoll_create(1024); }

inline bool sp_invalid(poll_fd efd) { return efd == -1; }

inline void sp_release(poll_fd efd) { close(efd); }

inline int sp_add(poll_fd efd, int sock, void *ud) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = ud;
  return epoll_ctl(efd, EPOLL_CTL_ADD, sock, &ev) == -1 ? 1 : 0;
}

inline void sp_del(poll_fd efd, int sock) {
  struct epoll_event ev = {};  // ignored by EPOLL_CTL_DEL, but old kernels want a pointer
  epoll_ctl(efd, EPOLL_CTL_DEL, sock, &ev);
}

inline int sp_enable(poll_fd efd, int sock, void *ud, bool read_enable, bool write_enable) {
  struct epoll_event ev = {};
  ev.events = (read_enable ? (uint32_t)EPOLLIN : 0u) | (write_enable ? (uint32_t)EPOLLOUT : 0u);
  ev.data.ptr = ud;
  return epoll_ctl(efd, EPOLL_CTL_MOD, sock, &ev) == -1 ? 1 : 0;
}

// Waits at most timeout_ms (-1: without limit); returns the number of
// events (0 when the time ran out), or -1 with errno.
inline int sp_wait(poll_fd efd, struct poll_event *e, int max, int timeout_ms) {
  assert(max <= SP_MAX_BATCH);
  struct epoll_event ev[SP_MAX_BATCH];
  int n = epoll_wait(efd, ev, max, timeout_ms);
  for (int i = 0; i < n; i++) {
    unsigned flag = ev[i].events;
    e[i].s = ev[i].data.ptr;
    e[i].read = (flag & (EPOLLIN | EPOLLHUP)) != 0;
    e[i].write = (flag & EPOLLOUT) != 0;
    e[i].error = (flag & EPOLLERR) != 0;
  }
  return n;
}

inline void sp_nonblocking(int sock) {
  int flag = fcntl(sock, F_GETFL, 0);
  if (flag == -1) return;
  fcntl(sock, F_SETFL, flag | O_NONBLOCK);
}

#endif
