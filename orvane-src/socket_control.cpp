// Control requests: the request functions of the interface post one record
// each to the control pipe; the socket thread reads the records and carries
// them out, one per step.
#include "socket_control.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket_address.h"
#include "socket_send.h"

namespace {

// What the socket thread says when the slot table is full.
constexpr const char *NO_SLOT = "reach orvane socket number limit";

// --- the pipe -----------------------------------------------------------------

// Reads exactly sz bytes. On a failure the record cannot be trusted: it is
// reported and the caller drops it without acting on any of it.
bool control_read(socket_server *ss, void *buffer, int sz) {
  // Loops because a pipe read may return fewer bytes than asked; each pass moves p forward and
  // shrinks sz until the whole record part has arrived.
  char *p = (char *)buffer;
  while (sz > 0) {
    ssize_t n = read(ss->recvctrl_fd, p, sz);
    if (n < 0) {
      // An interrupted read has moved no bytes, so it is simply retried.
      if (errno == EINTR) continue;
      socket_report(ss, "socket-server : read pipe error %s.", strerror(errno));
      return false;
    }
    // A return of 0 means the write end of the pipe is closed, so the rest of the record will
    // never come.
    if (n == 0) {
      socket_report(ss, "socket-server : read pipe error %s.", "end of file");
      return false;
    }
    p += n;
    sz -= (int)n;
  }
  return true;
}

// --- handlers: opening and registering sockets ----------------------------------

// A reserved slot whose request failed goes back to the table.
int give_back(socket_server *ss, int id) {
  // Returns RES_ERROR so that a failing handler can give the slot back and report the error in one
  // return statement.
  slot_at(ss, id)->type.store(SLOT_FREE);
  return RES_ERROR;
}

// Connects to the first address that takes a connection (or starts to).
int handle_open(socket_server *ss, request_open *request, socket_message *result) {
  int id = request->id;
  // The result starts with no text, so each failure path below only has to set result->data.
  set_result(result, request->opaque, id, 0, nullptr);
  struct addrinfo *ai_list = request->list;
  // A null list means the lookup in socket_server_connect failed; its error code is turned into
  // text here.
  if (ai_list == nullptr) {
    result->data = const_cast<char *>(gai_strerror(request->error));
    return give_back(ss, id);
  }
  struct addrinfo *ai_ptr = nullptr;
  int sock = -1;
  int status = 0;
  // Tries each resolved address in order: the loop stops at the first whose connect succeeds or is
  // still in progress, and closes every socket whose connect failed outright.
  for (ai_ptr = ai_list; ai_ptr != nullptr; ai_ptr = ai_ptr->ai_next) {
    sock = ::socket(ai_ptr->ai_family, ai_ptr->ai_socktype, ai_ptr->ai_protocol);
    if (sock < 0) continue;
    socket_keepalive(sock);
    sp_nonblocking(sock);
    status = connect(sock, ai_ptr->ai_addr, ai_ptr->ai_addrlen);
    if (status != 0 && errno != EINPROGRESS) {
      int err = errno;
      close(sock);
      errno = err;
      sock = -1;
      continue;
    }
    break;
  }
  int code = RES_ERROR;
  struct socket_slot *ns = nullptr;
  // A negative sock after the loop means every address failed; errno still holds the last failure.
  if (sock < 0) {
    result->data = strerror(errno);
  } else if ((ns = slot_register(ss, id, sock, PROTO_TCP, request->opaque, true)) == nullptr) {
    close(sock);
    result->data = const_cast<char *>(NO_SLOT);
  } else if (status == 0) {
    ns->type.store(SLOT_CONNECTED);
    // connect finished at once: the message carries the peer address without a port, and stays
    // without text if address_text cannot write it.
    if (address_text(ai_ptr->ai_addr, false, ss->buffer, sizeof(ss->buffer))) result->data = ss->buffer;
    code = RES_OPEN;
  } else {
    // The nonblocking connect is in progress; write interest reports when it completes, and
    // nothing is told to the owner yet.
    ns->type.store(SLOT_CONNECTING);
    code = RES_NONE;
    if (slot_enable_write(ss, ns, true)) {
      result->data = const_cast<char *>("enable write failed");
      close(sock);  // closing also removes it from epoll
      code = RES_ERROR;
    }
  }
  // Every path that reaches here frees the list that the caller's thread resolved, whether or not
  // a connection was made.
  freeaddrinfo(ai_list);
  return code == RES_ERROR ? give_back(ss, id) : code;
}

// The slot stays LISTEN_PENDING until a start request makes it LISTENING, so success reports
// nothing now; on failure the descriptor is closed here because the caller no longer holds it.
int handle_listen(socket_server *ss, request_fd *request, socket_message *result) {
  int id = request->id;
  struct socket_slot *s = slot_register(ss, id, request->fd, PROTO_TCP, request->opaque, false);
  if (s == nullptr) {
    close(request->fd);
    set_result(result, request->opaque, id, 0, NO_SLOT);
    return give_back(ss, id);
  }
  s->type.store(SLOT_LISTEN_PENDING);
  return RES_NONE;
}

// The descriptor is made nonblocking and the slot goes straight to SLOT_BOUND, reporting RES_OPEN
// with "binding" without waiting for a start request.
int handle_bind(socket_server *ss, request_fd *request, socket_message *result) {
  int id = request->id;
  set_result(result, request->opaque, id, 0, nullptr);
  struct socket_slot *s = slot_register(ss, id, request->fd, PROTO_TCP, request->opaque, true);
  if (s == nullptr) {
    result->data = const_cast<char *>(NO_SLOT);
    return RES_ERROR;
  }
  sp_nonblocking(request->fd);
  s->type.store(SLOT_BOUND);
  result->data = const_cast<char *>("binding");
  return RES_OPEN;
}

// The slot's protocol follows the family that the caller's socket was made with: AF_INET6 gives
// PROTO_UDP6, and any other family gives PROTO_UDP4.
int handle_udp(socket_server *ss, request_udp *udp) {
  int id = udp->id;
  int protocol = udp->family == AF_INET6 ? PROTO_UDP6 : PROTO_UDP4;
  struct socket_slot *ns = slot_register(ss, id, udp->fd, protocol, udp->opaque, true);
  // A full table is not reported as a message: the socket is closed and the id that the caller
  // already holds is freed.
  if (ns == nullptr) {
    close(udp->fd);
    give_back(ss, id);
    return RES_NONE;
  }
  // Clears the destination bytes so nothing set by an earlier user of the slot survives into this
  // socket.
  memset(ns->p.udp_address, 0, sizeof(ns->p.udp_address));
  ns->type.store(SLOT_CONNECTED);
  return RES_NONE;
}

// --- handlers: changing a socket ------------------------------------------------

int handle_start(socket_server *ss, request_socket *request, socket_message *result) {
  int id = request->id;
  set_result(result, request->opaque, id, 0, nullptr);
  struct socket_slot *s = slot_of(ss, id);
  if (s == nullptr) {
    result->data = const_cast<char *>("invalid socket");
    return RES_ERROR;
  }
  // Reading is turned on before the type is checked, so a start request on a slot of any other
  // type still enables reading but sends no message.
  if (slot_enable_read(ss, s, true)) {
    result->data = const_cast<char *>("enable read failed");
    return RES_ERROR;
  }
  uint8_t type = s->type.load();
  // A pending accepted or listening socket becomes live and takes the requester as its owner; e.g.
  // SLOT_LISTEN_PENDING becomes SLOT_LISTENING and is reported as "start".
  if (type == SLOT_ACCEPT_PENDING || type == SLOT_LISTEN_PENDING) {
    s->type.store(type == SLOT_ACCEPT_PENDING ? SLOT_CONNECTED : SLOT_LISTENING);
    s->opaque.store(request->opaque, std::memory_order_relaxed);
    result->data = const_cast<char *>("start");
    return RES_OPEN;
  }
  // For a socket that is already connected, a start request only hands it to a new owner, reported
  // as "transfer".
  if (type == SLOT_CONNECTED) {
    s->opaque.store(request->opaque, std::memory_order_relaxed);
    result->data = const_cast<char *>("transfer");
    return RES_OPEN;
  }
  return RES_NONE;
}

int handle_pause(socket_server *ss, request_socket *request, socket_message *result) {
  int id = request->id;
  struct socket_slot *s = slot_of(ss, id);
  if (s == nullptr) return RES_NONE;
  if (s->accept_paused) {  // the owner's pause holds: no retry turns reading back on
    s->accept_paused = false;
    ss->accept_paused--;
  }
  // Turning read interest off is the pause itself; only a failure to do so produces a message.
  if (slot_enable_read(ss, s, false)) {
    set_result(result, request->opaque, id, 0, "enable read failed");
    return RES_ERROR;
  }
  return RES_NONE;
}

void handle_halfopen(socket_server *ss, request_socket *request) {
  // Only sets the flag; a request for an unknown or closed id is ignored.
  if (struct socket_slot *s = slot_of(ss, request->id)) s->halfopen = true;
}

void handle_setopt(socket_server *ss, request_setopt *request) {
  struct socket_slot *s = slot_of(ss, request->id);
  if (s == nullptr) return;
  int v = request->value;
  // The option is always set at the IPPROTO_TCP level, and the return value of setsockopt is not
  // checked.
  setsockopt(s->fd.load(), IPPROTO_TCP, request->what, &v, sizeof(v));
}

// Takes the count raised by socket_server_udp_connect back down: the
// destination request is done (or refused), so sends may go direct again.
void udp_connect_done(struct socket_slot *s) {
  // fetch_sub returns the value before the decrement, so the assert catches a count that would go
  // below zero.
  int old = s->udpconnecting.fetch_sub(1);
  assert(old > 0);
  (void)old;
}

int handle_udp_connect(socket_server *ss, request_udp_connect *request, socket_message *result) {
  int id = request->id;
  struct socket_slot *s = slot_of(ss, id);
  if (s == nullptr) return RES_NONE;
  // The first byte of the encoding is its protocol code, which must match the slot's UDP protocol.
  int type = request->address[0];
  struct slot_hold l;
  slot_hold_init(s, &l);
  // The destination is changed under the slot lock so that a send or a statistics read never sees
  // it half written.
  slot_lock(&l);
  bool refused = type != s->protocol.load();  // the old destination then stands
  if (!refused) memcpy(s->p.udp_address, request->address, udp_address_size(request->address));
  // The count is lowered whether the destination was taken or refused, since either way the
  // request is finished.
  udp_connect_done(s);
  slot_unlock(&l);
  if (!refused) return RES_NONE;
  // A refusal is reported to the socket's current owner, because the connect request carries no
  // opaque of its own.
  set_result(result, slot_owner(s), id, 0, "protocol mismatch");
  return RES_ERROR;
}

int handle_close(socket_server *ss, request_close *request, socket_message *result) {
  int id = request->id;
  struct socket_slot *s = slot_of(ss, id);
  // An unknown id still returns RES_CLOSE, so the requester gets its close message either way.
  if (s == nullptr) {
    set_result(result, request->opaque, id, 0, nullptr);
    return RES_CLOSE;
  }
  struct slot_hold l;
  slot_hold_init(s, &l);
  // Waiting here lets a direct write in progress finish and leave its
  // remainder before we look; the flush below then cannot be skipped.
  slot_lock(&l);
  if (!slot_no_sends_pending(s)) {
    slot_enable_read(ss, s, true);
    // Sends still queued are flushed first; a result other than RES_NONE or RES_WARNING ends the
    // close here and is passed on.
    int type = send_flush(ss, s, &l, result);
    if (type != RES_NONE && type != RES_WARNING) {
      slot_unlock(&l);
      return type;
    }
  }
  // Sends still in the pipe are dropped by a half-closed socket anyway, so
  // only bytes the socket holds now keep it open. A bound descriptor is the
  // caller's: it is never shut down or closed, so it gets no half-close.
  if (request->shutdown || slot_nothing_queued(s) || s->type.load() == SLOT_BOUND) {
    slot_close(ss, s, &l, result);
    slot_unlock(&l);
    // The id and opaque are set after slot_close so the message carries the requested id and the
    // requester's opaque, whatever slot_close wrote into the result.
    result->id = id;
    result->opaque = request->opaque;
    return RES_CLOSE;
  }
  // Otherwise the socket is half closed: input is shut off, and the queued output is still written
  // out.
  s->type.store(SLOT_HALF_CLOSED);
  // Write interest carries the close to its end: the flush that empties the
  // queues closes the socket.
  int err = slot_enable_write(ss, s, true);
  // The lock is released before shutdown, which only stops the read side.
  slot_unlock(&l);
  shutdown(s->fd.load(), SHUT_RD);
  // Without write interest nothing would ever drain the queues, so the socket is closed at once.
  if (err) {
    slot_close(ss, s, &l, result);
    result->id = id;
    result->opaque = request->opaque;
    return RES_CLOSE;
  }
  return RES_NONE;
}

// --- posting ----------------------------------------------------------------------

void post_socket_request(socket_server *ss, request_type type, uintptr_t opaque, int id) {
  // Only the socket member is filled, and only its size travels, e.g. 16 bytes for a start or
  // pause request.
  request_package request;
  request.u.socket.id = id;
  request.u.socket.opaque = opaque;
  control_post(ss, &request, type, sizeof(request.u.socket));
}

void post_close(socket_server *ss, uintptr_t opaque, int id, int shutdown) {
  request_package request;
  request.u.close.id = id;
  request.u.close.shutdown = shutdown;
  request.u.close.opaque = opaque;
  control_post(ss, &request, REQUEST_CLOSE, sizeof(request.u.close));
}

// A descriptor of the caller's for a fresh id; -1 (and fd left to the
// caller) when the table is full.
int post_fd(socket_server *ss, request_type type, uintptr_t opaque, int fd) {
  // The id is reserved on the calling thread, so the caller gets it back before the socket thread
  // has processed the record.
  int id = slot_reserve(ss);
  if (id < 0) return -1;
  request_package request;
  request.u.fd.opaque = opaque;
  request.u.fd.id = id;
  request.u.fd.fd = fd;
  control_post(ss, &request, type, sizeof(request.u.fd));
  return id;
}

// Lowers the count raised by socket_server_udp_connect when no request
// follows; under the lock so the slot cannot be reused meanwhile.
void cancel_udpconnecting(struct socket_slot *s, int id) {
  struct slot_hold l;
  slot_hold_init(s, &l);
  slot_lock(&l);
  // The count is only lowered if the slot still belongs to this id, because a slot that was closed
  // and reused meanwhile has a fresh count.
  if (!slot_invalid(s, id)) s->udpconnecting.fetch_sub(1);
  slot_unlock(&l);
}

}  // namespace

// --- the pipe, for the other parts of the server -------------------------------

void control_post(socket_server *ss, request_package *request, request_type type, int len) {
  assert(len <= REQUEST_MAX);
  // The two header bytes sit just before the body (offset 8 by static_assert), so the record is
  // contiguous: type, length, then len body bytes.
  request->header[6] = (uint8_t)type;
  request->header[7] = (uint8_t)len;
  // The record starts at header[6]; address it through the whole package.
  const char *record = reinterpret_cast<const char *>(request) + 6;
  for (;;) {
    // Writes len + 2 bytes in one call, at most 257. POSIX makes a pipe write of up to PIPE_BUF
    // (at least 512) bytes atomic, so records from different threads do not interleave.
    ssize_t n = write(ss->sendctrl_fd, record, len + 2);
    if (n < 0) {
      // Every failed write is retried; only failures other than EINTR are reported.
      if (errno != EINTR) socket_report(ss, "socket-server : send ctrl command error %s.", strerror(errno));
      continue;
    }
    assert(n == len + 2);
    return;
  }
}

void control_post_send(socket_server *ss, request_type type, int id, int counted, const void *buffer, size_t sz) {
  request_package request;
  request.u.send.id = id;
  request.u.send.counted = counted;
  request.u.send.buffer = buffer;
  request.u.send.sz = sz;
  control_post(ss, &request, type, sizeof(request.u.send));
}

// poll() rather than a descriptor set: the pipe's number may be any.
bool control_pending(socket_server *ss) {
  // A zero timeout makes this a check that never blocks.
  struct pollfd p = {ss->recvctrl_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

int control_handle(socket_server *ss, socket_message *result) {
  uint8_t header[2];
  request_body body;
  // Reads a record in two steps: 2 header bytes, then exactly len body bytes. A failed read drops
  // the record, and RES_NONE is returned.
  if (!control_read(ss, header, sizeof(header))) return RES_NONE;
  int type = header[0];
  int len = header[1];
  if (!control_read(ss, body.buffer, len)) return RES_NONE;
  switch (type) {
    case REQUEST_START:
      return handle_start(ss, &body.socket, result);
    case REQUEST_PAUSE:
      return handle_pause(ss, &body.socket, result);
    case REQUEST_BIND:
      return handle_bind(ss, &body.fd, result);
    case REQUEST_LISTEN:
      return handle_listen(ss, &body.fd, result);
    case REQUEST_CLOSE:
      return handle_close(ss, &body.close, result);
    case REQUEST_OPEN:
      return handle_open(ss, &body.open, result);
    case REQUEST_EXIT:
      set_result(result, 0, 0, 0, nullptr);
      return RES_EXIT;
    case REQUEST_FLUSH:
      return handle_flush_request(ss, &body.send, result);
    case REQUEST_SEND:
    case REQUEST_SEND_LOW: {
      int priority = (type == REQUEST_SEND) ? PRIO_HIGH : PRIO_LOW;
      // After handle_send, the in-flight count is lowered by counted (0 or 1), exactly what the
      // poster raised.
      int ret = handle_send(ss, &body.send, result, priority, nullptr);
      sending_lower(ss, body.send.id, body.send.counted);
      return ret;
    }
    case REQUEST_SEND_TO:
      return handle_send(ss, &body.send_to.send, result, PRIO_HIGH, body.send_to.address);
    case REQUEST_UDP_CONNECT:
      return handle_udp_connect(ss, &body.udp_connect, result);
    case REQUEST_SETOPT:
      handle_setopt(ss, &body.setopt);
      return RES_NONE;
    case REQUEST_HALFOPEN:
      handle_halfopen(ss, &body.socket);
      return RES_NONE;
    case REQUEST_UDP:
      return handle_udp(ss, &body.udp);
    default:
      // %c prints the unknown type as its letter, the same way the kinds are defined.
      socket_report(ss, "socket-server: Unknown ctrl %c.", type);
      return RES_NONE;
  }
}

// --- the request functions of the interface ----------------------------------------

void socket_server_exit(struct socket_server *ss) {
  request_package request;
  // An exit record has an empty body; only the 2 header bytes are written.
  control_post(ss, &request, REQUEST_EXIT, 0);
}

// shutdown 0 lets handle_close keep the socket half closed until its queues drain.
void socket_server_close(struct socket_server *ss, uintptr_t opaque, int id) { post_close(ss, opaque, id, 0); }

// shutdown 1 makes handle_close close the socket without waiting for its queued output.
void socket_server_shutdown(struct socket_server *ss, uintptr_t opaque, int id) { post_close(ss, opaque, id, 1); }

void socket_server_start(struct socket_server *ss, uintptr_t opaque, int id) {
  post_socket_request(ss, REQUEST_START, opaque, id);
}

void socket_server_pause(struct socket_server *ss, uintptr_t opaque, int id) {
  post_socket_request(ss, REQUEST_PAUSE, opaque, id);
}

// No owner travels with a half-open request.
void socket_server_halfopen(struct socket_server *ss, int id) { post_socket_request(ss, REQUEST_HALFOPEN, 0, id); }

// Posts a setopt record with TCP_NODELAY set to 1, carried out by handle_setopt.
void socket_server_nodelay(struct socket_server *ss, int id) {
  request_package request;
  request.u.setopt.id = id;
  request.u.setopt.what = TCP_NODELAY;
  request.u.setopt.value = 1;
  control_post(ss, &request, REQUEST_SETOPT, sizeof(request.u.setopt));
}

int socket_server_connect(struct socket_server *ss, uintptr_t opaque, const char *addr, int port) {
  // The slot is reserved before the lookup, so a full table fails at once with -1 and no
  // resolution is done.
  int id = slot_reserve(ss);
  if (id < 0) return -1;
  // Resolved here: a slow lookup holds up its caller, never every socket.
  request_package request;
  request.u.open.opaque = opaque;
  request.u.open.id = id;
  request.u.open.error = address_resolve(addr, port, IPPROTO_TCP, &request.u.open.list);
  control_post(ss, &request, REQUEST_OPEN, sizeof(request.u.open));
  // The id returns before the connection is known; the outcome arrives later as a message from the
  // socket thread.
  return id;
}

int socket_server_listen(struct socket_server *ss, uintptr_t opaque, const char *addr, int port, int backlog) {
  return socket_server_listen_reason(ss, opaque, addr, port, backlog, nullptr);
}

// Binds and listens on the calling thread, then hands the descriptor over; every failure after a
// successful bind closes it. reason is written only on failure and only when non-null.
int socket_server_listen_reason(struct socket_server *ss, uintptr_t opaque, const char *addr, int port, int backlog,
                                const char **reason) {
  const char *why = nullptr;
  int family;
  int fd = address_bind(addr, port, IPPROTO_TCP, &family, &why);
  if (fd >= 0 && listen(fd, backlog) == -1) {
    why = strerror(errno);
    close(fd);
    fd = -1;
  }
  int id = -1;
  if (fd >= 0) {
    id = post_fd(ss, REQUEST_LISTEN, opaque, fd);
    if (id < 0) {
      why = NO_SLOT;
      close(fd);
    }
  }
  if (id < 0 && reason) *reason = why;
  return id;
}

// The descriptor stays the caller's: its socket is never shut down or closed.
int socket_server_bind(struct socket_server *ss, uintptr_t opaque, int fd) {
  return post_fd(ss, REQUEST_BIND, opaque, fd);
}

int socket_server_udp(struct socket_server *ss, uintptr_t opaque, const char *addr, int port) {
  return socket_server_udp_reason(ss, opaque, addr, port, nullptr);
}

int socket_server_udp_reason(struct socket_server *ss, uintptr_t opaque, const char *addr, int port,
                             const char **reason) {
  const char *why = nullptr;
  int fd;
  int family = AF_INET;
  // Without port and address, an unbound IPv4 socket is made; an empty address string with port 0
  // still goes through address_bind.
  if (port != 0 || addr != nullptr) {
    fd = address_bind(addr, port, IPPROTO_UDP, &family, &why);
  } else {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) why = strerror(errno);
  }
  int id = -1;
  if (fd >= 0) {
    // The socket is made nonblocking before any request can use it.
    sp_nonblocking(fd);
    id = slot_reserve(ss);
    if (id < 0) {
      why = NO_SLOT;
      close(fd);
    }
  }
  if (id < 0) {
    if (reason) *reason = why;
    return -1;
  }
  request_package request;
  request.u.udp.id = id;
  request.u.udp.fd = fd;
  request.u.udp.family = family;
  request.u.udp.opaque = opaque;
  control_post(ss, &request, REQUEST_UDP, sizeof(request.u.udp));
  return id;
}

int socket_server_udp_connect(struct socket_server *ss, int id, const char *addr, int port) {
  return socket_server_udp_connect_reason(ss, id, addr, port, nullptr);
}

int socket_server_udp_connect_reason(struct socket_server *ss, int id, const char *addr, int port,
                                     const char **reason) {
  // Stays as the reason unless the slot exists and the lookup sets another.
  const char *why = "invalid socket";
  struct socket_slot *s = slot_of(ss, id);
  if (s != nullptr) {
    struct slot_hold l;
    slot_hold_init(s, &l);
    slot_lock(&l);
    // Raising udpconnecting under the lock, and only while the slot still has this id, keeps sends
    // from going direct while the new destination is in flight.
    bool gone = slot_invalid(s, id);
    if (!gone) s->udpconnecting.fetch_add(1);
    slot_unlock(&l);
    if (gone) s = nullptr;
  }
  if (s != nullptr) {
    request_package request;
    request.u.udp_connect.id = id;
    // Resolution happens outside the lock, on the calling thread.
    int addrsz = address_resolve_udp(addr, port, request.u.udp_connect.address, &why);
    if (addrsz > 0) {
      // Only the bytes of the encoding travel: the 4-byte id, then addrsz bytes of address.
      control_post(ss, &request, REQUEST_UDP_CONNECT, (int)(offsetof(request_udp_connect, address) + addrsz));
      return 0;
    }
    // No record will lower the count, so it is lowered here.
    cancel_udpconnecting(s, id);
  }
  if (reason) *reason = why;
  return -1;
}
