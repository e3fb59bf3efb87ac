// The socket server and its event loop: creating and releasing the server,
// and the socket thread's step, which handles one pending control request
// or one readiness event (a read, an accepted connection, a completed
// connect, a flush) per call. Other threads reach the server through the
// control pipe (socket_control.cpp) and, for sends on idle connected
// sockets, by writing directly under the slot's lock (socket_send.cpp).
// The socket thread alone registers, reads, closes and changes the state
// of sockets.
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "socket_address.h"
#include "socket_control.h"
#include "socket_send.h"
#include "socket_slot.h"

namespace {

// --- the event side ----------------------------------------------------------------

// The peer sends nothing more, but may still read: what was queued, and
// what the owner writes yet, must reach it. Reading stops, as a level-
// triggered end of stream would be reported again at every wait.
int end_of_stream(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  bool held = !slot_nothing_queued(s);
  if (s->type.load() == SLOT_HALF_CLOSED) {
    // Our own shutdown for reading makes the socket report end of stream
    // at once, while the peer may still be reading what we queued: the
    // flush finishes the close (a peer really gone makes the write fail).
    if (!held) {
      slot_close(ss, s, l, result);
      return RES_CLOSE;
    }
    slot_enable_read(ss, s, false);
    return send_flush(ss, s, l, result);
  }
  if (slot_enable_read(ss, s, false) == 0) {
    if (s->halfopen) {
      set_result(result, slot_owner(s), s->id.load(), 0, nullptr);
      return RES_EOF;
    }
    if (held) {
      // An owner that never asked for half-open sockets hears of the close
      // once what it queued has gone out.
      s->type.store(SLOT_HALF_CLOSED);
      if (slot_enable_write(ss, s, true) == 0) return RES_NONE;
    }
  }
  slot_close(ss, s, l, result);
  return RES_CLOSE;
}

int read_stream(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  int sz = s->p.size;
  char *buffer = (char *)malloc(sz);
  ssize_t n = read(s->fd.load(), buffer, sz);
  if (n < 0) {
    int err = errno;
    free(buffer);
    switch (err) {
      case EINTR:
        break;
      case EAGAIN:
        socket_report(ss, "socket-server: EAGAIN capture.");
        break;
      default:
        slot_close(ss, s, l, result);
        result->data = strerror(err);
        return RES_ERROR;
    }
    return RES_NONE;
  }
  if (n == 0) {
    free(buffer);
    return end_of_stream(ss, s, l, result);
  }
  if (s->type.load() == SLOT_HALF_CLOSED) {
    free(buffer);  // input after a close request is discarded
    return RES_NONE;
  }
  slot_count_read(ss, s, (uint64_t)n);
  if (n == sz && sz < MAX_READ_BUFFER)
    s->p.size *= 2;
  else if (sz > MIN_READ_BUFFER && n * 2 < sz)
    s->p.size /= 2;
  set_result(result, slot_owner(s), s->id.load(), (int)n, buffer);
  return RES_DATA;
}

int read_datagram(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  sockaddr_any sa;
  socklen_t slen = sizeof(sa);
  ssize_t n = recvfrom(s->fd.load(), ss->udpbuffer, MAX_UDP_PACKAGE, 0, &sa.s, &slen);
  if (n < 0) {
    int err = errno;
    if (err == EINTR || err == EAGAIN) return RES_NONE;
    slot_close(ss, s, l, result);
    result->data = strerror(err);
    return RES_ERROR;
  }
  slot_count_read(ss, s, (uint64_t)n);
  // The sender's address goes behind the datagram, in the encoding of the
  // socket's own protocol (a datagram of the other family is dropped).
  int protocol = slen == sizeof(sa.v4) ? PROTO_UDP4 : PROTO_UDP6;
  if (s->protocol.load() != protocol) return RES_NONE;
  uint8_t *data = (uint8_t *)malloc(n + (protocol == PROTO_UDP4 ? SOCKET_UDP_IPV4_SIZE : SOCKET_UDP_IPV6_SIZE));
  udp_address_encode(&sa.s, data + n);
  memcpy(data, ss->udpbuffer, n);
  set_result(result, slot_owner(s), s->id.load(), (int)n, (char *)data);
  return RES_UDP;
}

int finish_connect(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  int error;
  socklen_t len = sizeof(error);
  int code = getsockopt(s->fd.load(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (code < 0 || error) {
    int err = code < 0 ? errno : error;
    slot_close(ss, s, l, result);
    result->data = strerror(err);
    return RES_ERROR;
  }
  s->type.store(SLOT_CONNECTED);
  set_result(result, slot_owner(s), s->id.load(), 0, nullptr);
  if (slot_no_sends_pending(s)) {
    if (slot_enable_write(ss, s, false)) {
      slot_close(ss, s, l, result);
      result->data = const_cast<char *>("disable write failed");
      return RES_ERROR;
    }
  }
  sockaddr_any u;
  socklen_t slen = sizeof(u);
  if (getpeername(s->fd.load(), &u.s, &slen) == 0 && address_text(&u.s, false, ss->buffer, sizeof(ss->buffer)))
    result->data = ss->buffer;
  return RES_OPEN;
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Out of descriptors: the connection waits in the backlog while the
// listener is left unwatched for a while. The owner hears of it once per
// episode, which ends with the next accepted connection. 1 when reported.
int pause_accepting(socket_server *ss, struct socket_slot *s, int err, socket_message *result) {
  if (!s->accept_paused && slot_enable_read(ss, s, false) == 0) {
    s->accept_paused = true;
    ss->accept_paused++;
    ss->accept_retry_at = monotonic_ms() + ACCEPT_RETRY_MS;
  }
  if (s->accept_failing) return 0;
  s->accept_failing = true;
  set_result(result, slot_owner(s), s->id.load(), 0, strerror(err));
  return 1;
}

// Watches the paused listeners again once their time is up.
void retry_accepting(socket_server *ss) {
  if (ss->accept_paused == 0 || monotonic_ms() < ss->accept_retry_at) return;
  for (int i = 0; i < MAX_SOCKET && ss->accept_paused > 0; i++) {
    struct socket_slot *s = &ss->slot[i];
    if (!s->accept_paused) continue;
    s->accept_paused = false;
    ss->accept_paused--;
    slot_enable_read(ss, s, true);
  }
}

// How long the next wait may last: until the paused listeners' retry.
int wait_timeout(socket_server *ss) {
  if (ss->accept_paused == 0) return -1;
  int64_t left = ss->accept_retry_at - monotonic_ms();
  return left > 0 ? int(left) : 0;
}

// 1: RES_ACCEPT, -1: RES_ERROR, 0: nothing to report.
int accept_connection(socket_server *ss, struct socket_slot *s, socket_message *result) {
  sockaddr_any u;
  socklen_t len = sizeof(u);
  int client_fd = accept(s->fd.load(), &u.s, &len);
  if (client_fd < 0) {
    if (errno == EMFILE || errno == ENFILE) return -pause_accepting(ss, s, errno, result);
    return 0;
  }
  s->accept_failing = false;
  int id = slot_reserve(ss);
  if (id < 0) {
    close(client_fd);
    return 0;
  }
  socket_keepalive(client_fd);
  sp_nonblocking(client_fd);
  struct socket_slot *ns = slot_register(ss, id, client_fd, PROTO_TCP, slot_owner(s), false);
  if (ns == nullptr) {
    close(client_fd);
    return 0;
  }
  slot_count_read(ss, s, 1);
  ns->type.store(SLOT_ACCEPT_PENDING);
  set_result(result, slot_owner(s), s->id.load(), id, nullptr);
  if (address_text(&u.s, true, ss->buffer, sizeof(ss->buffer))) result->data = ss->buffer;
  return 1;
}

// After a request closed a socket, readiness for its slot still waiting in the
// batch is stale: the slot is free, or already reserved for a new socket.
void forget_stale_events(socket_server *ss, socket_message *result, int type) {
  if (type != RES_CLOSE && type != RES_ERROR) return;
  struct socket_slot *s = slot_at(ss, result->id);
  uint8_t state = s->type.load();
  if (state != SLOT_FREE && state != SLOT_RESERVED) return;
  for (int i = ss->event_index; i < ss->event_n; i++) {
    if (ss->ev[i].s == s) ss->ev[i].s = nullptr;
  }
}

}  // namespace

struct socket_server *socket_server_create(uint64_t time, socket_server_report report, void *ud) {
  int efd = sp_create();
  if (sp_invalid(efd)) {
    socket_report_to(report, ud, "socket-server: create event pool failed.");
    return nullptr;
  }
  int fd[2];
  if (pipe2(fd, O_CLOEXEC)) {
    sp_release(efd);
    socket_report_to(report, ud, "socket-server: create socket pair failed.");
    return nullptr;
  }
  if (sp_add(efd, fd[0], nullptr)) {
    socket_report_to(report, ud, "socket-server: can't add server fd to event pool.");
    close(fd[0]);
    close(fd[1]);
    sp_release(efd);
    return nullptr;
  }
  void *mem = malloc(sizeof(socket_server));
  socket_server *ss = new (mem) socket_server;
  ss->time.store(time, std::memory_order_relaxed);
  ss->report = report;
  ss->report_ud = ud;
  ss->event_fd = efd;
  ss->recvctrl_fd = fd[0];
  ss->sendctrl_fd = fd[1];
  ss->checkctrl = 1;
  fcntl(fd[1], F_SETPIPE_SZ, CONTROL_PIPE_SIZE);
  return ss;
}

void socket_server_updatetime(struct socket_server *ss, uint64_t time) {
  ss->time.store(time, std::memory_order_relaxed);  // only stamps counters
}

void socket_server_release(struct socket_server *ss) {
  socket_message dummy;
  for (int i = 0; i < MAX_SOCKET; i++) {
    struct socket_slot *s = &ss->slot[i];
    if (s->type.load() != SLOT_RESERVED) {
      struct slot_hold l;
      slot_hold_init(s, &l);
      slot_close(ss, s, &l, &dummy);
    }
  }
  close(ss->sendctrl_fd);
  close(ss->recvctrl_fd);
  sp_release(ss->event_fd);
  ss->~socket_server();
  free(ss);
}

void socket_server_userobject(struct socket_server *ss, struct socket_object_interface *soi) {
  ss->soi = *soi;
}

int socket_server_poll(struct socket_server *ss, struct socket_message *result, int *more) {
  for (;;) {
    if (ss->checkctrl) {
      if (control_pending(ss)) {
        int type = control_handle(ss, result);
        if (type != RES_NONE) {
          forget_stale_events(ss, result, type);
          return type;
        }
        continue;
      }
      ss->checkctrl = 0;
    }
    if (ss->event_index == ss->event_n) {
      ss->event_n = sp_wait(ss->event_fd, ss->ev, MAX_EVENT, wait_timeout(ss));
      int err = ss->event_n < 0 ? errno : 0;
      ss->checkctrl = 1;
      if (more) *more = 0;
      ss->event_index = 0;
      retry_accepting(ss);
      if (ss->event_n <= 0) {
        ss->event_n = 0;
        if (err == 0 || err == EINTR) continue;  // time up, or a signal
        return -1;
      }
    }
    poll_event *e = &ss->ev[ss->event_index++];
    struct socket_slot *s = (struct socket_slot *)e->s;
    if (s == nullptr) continue;  // the control pipe: looked at through checkctrl
    struct slot_hold l;
    slot_hold_init(s, &l);
    switch (s->type.load()) {
      case SLOT_CONNECTING:
        return finish_connect(ss, s, &l, result);
      case SLOT_LISTENING: {
        int ok = accept_connection(ss, s, result);
        if (ok > 0) return RES_ACCEPT;
        if (ok < 0) return RES_ERROR;
        break;
      }
      case SLOT_FREE:
      case SLOT_RESERVED:  // stale readiness of a slot closed and taken again
        socket_report(ss, "socket-server: invalid socket");
        break;
      default:
        if (e->read) {
          int type;
          if (s->protocol.load() == PROTO_TCP) {
            type = read_stream(ss, s, &l, result);
          } else {
            type = read_datagram(ss, s, &l, result);
            if (type == RES_UDP) {
              --ss->event_index;  // one datagram per step: read it again next time
              return RES_UDP;
            }
          }
          if (e->write && type != RES_CLOSE && type != RES_ERROR) {
            e->read = false;  // its write side comes next step
            --ss->event_index;
          }
          if (type == RES_NONE) break;
          return type;
        }
        if (e->write) {
          int type = send_flush(ss, s, &l, result);
          if (type == RES_NONE) break;
          return type;
        }
        if (e->error) {
          int error;
          socklen_t len = sizeof(error);
          int code = getsockopt(s->fd.load(), SOL_SOCKET, SO_ERROR, &error, &len);
          const char *err;
          if (code < 0)
            err = strerror(errno);
          else if (error != 0)
            err = strerror(error);
          else
            err = "Unknown error";
          slot_close(ss, s, &l, result);
          result->data = const_cast<char *>(err);
          return RES_ERROR;
        }
        break;
    }
  }
}

