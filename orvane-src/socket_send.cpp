// Send queues and the write path.
#include "socket_send.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "socket_address.h"

namespace {

struct send_object {
  const void *buffer;
  size_t sz;
  void (*free_func)(void *);
};

// --- payloads --------------------------------------------------------------

void dummy_free(void *) {}

bool send_object_init(socket_server *ss, send_object *so, const void *object, size_t sz) {
  if (sz == SZ_USER_OBJECT) {
    so->buffer = ss->soi.buffer(object);
    so->sz = ss->soi.size(object);
    so->free_func = ss->soi.free;
    return true;
  }
  so->buffer = object;
  so->sz = sz;
  so->free_func = free;
  return false;
}

void send_object_init_from_sendbuffer(socket_server *ss, send_object *so, const socket_sendbuffer *buf) {
  switch (buf->type) {
    case SENDBUF_MEMORY:
      send_object_init(ss, so, buf->buffer, buf->sz);
      break;
    case SENDBUF_OBJECT:
      send_object_init(ss, so, buf->buffer, SZ_USER_OBJECT);
      break;
    default:  // SENDBUF_RAWPTR
      so->buffer = buf->buffer;
      so->sz = buf->sz;
      so->free_func = dummy_free;
      break;
  }
}

bool is_user_object(const socket_sendbuffer *buf) {
  return buf->type == SENDBUF_OBJECT || (buf->type == SENDBUF_MEMORY && buf->sz == SZ_USER_OBJECT);
}

// A buffer kind the server cannot release (unknown kind, or a user object
// before the interface is installed) is refused before anything is done.
bool sendbuffer_supported(socket_server *ss, const socket_sendbuffer *buf) {
  if (buf->type != SENDBUF_MEMORY && buf->type != SENDBUF_OBJECT && buf->type != SENDBUF_RAWPTR) return false;
  if (is_user_object(buf) && (ss->soi.buffer == nullptr || ss->soi.size == nullptr || ss->soi.free == nullptr))
    return false;
  return true;
}

const void *clone_buffer(const socket_sendbuffer *buf, size_t *sz) {
  switch (buf->type) {
    case SENDBUF_MEMORY:
      *sz = buf->sz;
      return buf->buffer;
    case SENDBUF_OBJECT:
      *sz = SZ_USER_OBJECT;
      return buf->buffer;
    default: {  // SENDBUF_RAWPTR: the bytes must outlive the call
      *sz = buf->sz;
      void *tmp = malloc(buf->sz > 0 ? buf->sz : 1);
      if (buf->sz > 0) memcpy(tmp, buf->buffer, buf->sz);
      return tmp;
    }
  }
}

void free_buffer(socket_server *ss, const socket_sendbuffer *buf) {
  if (is_user_object(buf))
    ss->soi.free(const_cast<void *>(buf->buffer));
  else if (buf->type == SENDBUF_MEMORY)
    free(const_cast<void *>(buf->buffer));
}

// --- send queues -------------------------------------------------------------

write_buffer *queue_append(socket_server *ss, write_queue *s, request_send *request, size_t size) {
  write_buffer *buf = (write_buffer *)malloc(size);
  send_object so;
  buf->userobject = send_object_init(ss, &so, request->buffer, request->sz);
  buf->ptr = (const char *)so.buffer;
  buf->sz = so.sz;
  buf->buffer = request->buffer;
  buf->next = nullptr;
  if (s->head.load() == nullptr) {
    s->head.store(buf);
    s->tail = buf;
  } else {
    assert(s->tail != nullptr);
    assert(s->tail->next == nullptr);
    s->tail->next = buf;
    s->tail = buf;
  }
  return buf;
}

void queue_append_udp(socket_server *ss, struct socket_slot *s, int priority, request_send *request,
                           const uint8_t udp_address[UDP_ADDRESS_SIZE]) {
  write_queue *wl = (priority == PRIO_HIGH) ? &s->high : &s->low;
  write_buffer *buf = queue_append(ss, wl, request, SIZEOF_UDPBUFFER);
  memcpy(buf->udp_address, udp_address, UDP_ADDRESS_SIZE);
  s->wb_size.fetch_add((int64_t)buf->sz, std::memory_order_relaxed);
}

void queue_append_tcp(socket_server *ss, struct socket_slot *s, request_send *request, int priority) {
  write_queue *wl = (priority == PRIO_HIGH) ? &s->high : &s->low;
  write_buffer *buf = queue_append(ss, wl, request, SIZEOF_TCPBUFFER);
  s->wb_size.fetch_add((int64_t)buf->sz, std::memory_order_relaxed);
}

void entry_free(socket_server *ss, write_buffer *wb) {
  payload_release(ss, wb->buffer, wb->userobject);
  free(wb);
}

void queue_unlink_head(write_queue *list, write_buffer *tmp) {
  list->head.store(tmp->next);
  if (tmp->next == nullptr) list->tail = nullptr;
}

int flush_stream(socket_server *ss, struct socket_slot *s, write_queue *list, struct slot_hold *l, socket_message *result) {
  while (write_buffer *tmp = list->head.load()) {
    for (;;) {
      ssize_t sz = write(s->fd.load(), tmp->ptr, tmp->sz);
      if (sz < 0) {
        switch (errno) {
          case EINTR:
            continue;
          case EAGAIN:
            return RES_NONE;
        }
        slot_close(ss, s, l, result);
        return RES_CLOSE;
      }
      slot_count_write(ss, s, (uint64_t)sz);
      s->wb_size.fetch_sub(sz, std::memory_order_relaxed);
      if ((size_t)sz != tmp->sz) {
        tmp->ptr += sz;
        tmp->sz -= sz;
        return RES_NONE;
      }
      break;
    }
    queue_unlink_head(list, tmp);
    entry_free(ss, tmp);
  }
  list->tail = nullptr;
  return RES_NONE;
}

void drop_datagram(socket_server *ss, struct socket_slot *s, write_queue *list, write_buffer *tmp) {
  s->wb_size.fetch_sub((int64_t)tmp->sz, std::memory_order_relaxed);
  queue_unlink_head(list, tmp);
  entry_free(ss, tmp);
}

int flush_datagrams(socket_server *ss, struct socket_slot *s, write_queue *list) {
  while (write_buffer *tmp = list->head.load()) {
    sockaddr_any sa;
    socklen_t sasz = udp_address_decode(tmp->udp_address, s->protocol.load(), &sa);
    if (sasz == 0) {
      socket_report(ss, "socket-server : udp (%d) type mismatch.", s->id.load());
      drop_datagram(ss, s, list, tmp);
      return RES_NONE;
    }
    ssize_t err = sendto(s->fd.load(), tmp->ptr, tmp->sz, 0, &sa.s, sasz);
    if (err < 0) {
      if (errno == EINTR || errno == EAGAIN) return RES_NONE;
      socket_report(ss, "socket-server : udp (%d) sendto error %s.", s->id.load(), strerror(errno));
      drop_datagram(ss, s, list, tmp);
      return RES_NONE;
    }
    slot_count_write(ss, s, (uint64_t)err);
    drop_datagram(ss, s, list, tmp);
  }
  list->tail = nullptr;
  return RES_NONE;
}

int flush_queue(socket_server *ss, struct socket_slot *s, write_queue *list, struct slot_hold *l, socket_message *result) {
  if (s->protocol.load() == PROTO_TCP) return flush_stream(ss, s, list, l, result);
  return flush_datagrams(ss, s, list);
}

bool queue_head_started(socket_server *ss, write_queue *s) {
  write_buffer *wb = s->head.load();
  if (wb == nullptr) return false;
  send_object so;
  send_object_init(ss, &so, wb->buffer, wb->userobject ? SZ_USER_OBJECT : wb->sz);
  return (const void *)wb->ptr != so.buffer;
}

// A partly written low-priority buffer must finish before any later
// high-priority buffer, or the stream's framing would break.
void raise_started_head(struct socket_slot *s) {
  write_queue *low = &s->low;
  write_buffer *tmp = low->head.load();
  low->head.store(tmp->next);
  if (low->head.load() == nullptr) low->tail = nullptr;
  write_queue *high = &s->high;
  assert(high->head.load() == nullptr);
  tmp->next = nullptr;
  high->tail = tmp;
  high->head.store(tmp);
}

int flush_queues(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  assert(!queue_head_started(ss, &s->low));
  if (flush_queue(ss, s, &s->high, l, result) == RES_CLOSE) return RES_CLOSE;
  if (s->high.head.load() == nullptr) {
    if (s->low.head.load() != nullptr) {
      if (flush_queue(ss, s, &s->low, l, result) == RES_CLOSE) return RES_CLOSE;
      if (queue_head_started(ss, &s->low)) {
        raise_started_head(s);
        return RES_NONE;
      }
      if (s->low.head.load()) return RES_NONE;
    }
    assert(slot_queues_empty(s) && s->wb_size.load(std::memory_order_relaxed) == 0);
    int err = slot_enable_write(ss, s, false);
    if (s->type.load() == SLOT_HALF_CLOSED) {
      // Everything was handed to the kernel. Input left unread would make the
      // close send a reset, which can destroy that data at the peer.
      ssize_t n = 0;
      for (int i = 0; i < 64 && (n = read(s->fd.load(), ss->udpbuffer, sizeof(ss->udpbuffer))) > 0; i++) {
      }
      slot_close(ss, s, l, result);
      return RES_CLOSE;
    }
    if (err) {
      set_result(result, slot_owner(s), s->id.load(), 0, "disable write failed");
      return RES_ERROR;
    }
    if (s->warn_size > 0) {
      s->warn_size = 0;
      set_result(result, slot_owner(s), s->id.load(), 0, nullptr);
      return RES_WARNING;
    }
  }
  return RES_NONE;
}

// Takes a direct-write remainder into the front of the high queue: it is the
// oldest data of the socket.
void remainder_to_queue(socket_server *ss, struct socket_slot *s) {
  bool udp = s->protocol.load() != PROTO_TCP;
  write_buffer *buf = (write_buffer *)malloc(udp ? SIZEOF_UDPBUFFER : SIZEOF_TCPBUFFER);
  send_object so;
  const void *dw = s->dw_buffer.load();
  buf->userobject = send_object_init(ss, &so, dw, s->dw_size);
  buf->ptr = (const char *)so.buffer + s->dw_offset;
  buf->sz = so.sz - s->dw_offset;
  buf->buffer = dw;
  if (udp) memcpy(buf->udp_address, s->p.udp_address, UDP_ADDRESS_SIZE);
  s->wb_size.fetch_add((int64_t)buf->sz, std::memory_order_relaxed);
  write_queue *wl = &s->high;
  if (wl->head.load() == nullptr) {
    buf->next = nullptr;
    wl->tail = buf;
  } else {
    buf->next = wl->head.load();
  }
  wl->head.store(buf);
  s->dw_buffer.store(nullptr);
}

bool sending_raise(struct socket_slot *s, int id) {
  uint8_t protocol = s->protocol.load();
  if (protocol != PROTO_TCP && protocol != PROTO_NONE) return false;  // datagrams are not ordered
  for (;;) {
    uint32_t sending = s->sending.load();
    if ((sending >> 16) != id_tag16(id)) return false;  // the slot holds another socket now
    if ((sending & 0xFFFF) == 0xFFFF) continue;         // wait for the socket thread to lower it
    if (s->sending.compare_exchange_weak(sending, sending + 1)) return true;
  }
}

}  // namespace

// --- shared with the other parts of the server ------------------------------------

int send_flush(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  if (!slot_trylock(l)) return RES_NONE;  // a direct writer is busy; write interest stays on
  if (s->dw_buffer.load()) remainder_to_queue(ss, s);
  int r = flush_queues(ss, s, l, result);
  slot_unlock(l);
  return r;
}

void sending_lower(socket_server *ss, int id, int counted) {
  if (!counted) return;
  struct socket_slot *s = slot_at(ss, id);
  // The same id means the same reservation, so the count still holds the raise.
  if (s->id.load() != id) return;
  uint32_t old = s->sending.fetch_sub(1);
  assert((old & 0xFFFF) != 0);
  (void)old;
}

int handle_send(socket_server *ss, request_send *request, socket_message *result, int priority,
                const uint8_t *udp_address) {
  int id = request->id;
  struct socket_slot *s = slot_at(ss, id);
  send_object so;
  send_object_init(ss, &so, request->buffer, request->sz);
  uint8_t type = s->type.load();
  if (slot_invalid(s, id) || type == SLOT_HALF_CLOSED || type == SLOT_ACCEPT_PENDING) {
    so.free_func(const_cast<void *>(request->buffer));
    return RES_NONE;
  }
  if (type == SLOT_LISTEN_PENDING || type == SLOT_LISTENING) {
    socket_report(ss, "socket-server: write to listen fd %d.", id);
    so.free_func(const_cast<void *>(request->buffer));
    return RES_NONE;
  }
  bool tcp = s->protocol.load() == PROTO_TCP;
  if (!tcp && udp_address == nullptr) udp_address = s->p.udp_address;
  if (slot_queues_empty(s) && type == SLOT_CONNECTED) {
    if (tcp) {
      queue_append_tcp(ss, s, request, PRIO_HIGH);  // the high queue keeps a partly sent buffer first
    } else {
      sockaddr_any sa;
      socklen_t sasz = udp_address_decode(udp_address, s->protocol.load(), &sa);
      if (sasz == 0) {
        socket_report(ss, "socket-server: udp socket (%d) type mistach.", id);
        so.free_func(const_cast<void *>(request->buffer));
        return RES_NONE;
      }
      ssize_t n = sendto(s->fd.load(), so.buffer, so.sz, 0, &sa.s, sasz);
      if (n >= 0 && (size_t)n == so.sz) {
        slot_count_write(ss, s, (uint64_t)n);
        so.free_func(const_cast<void *>(request->buffer));
        return RES_NONE;
      }
      queue_append_udp(ss, s, priority, request, udp_address);
    }
    if (slot_enable_write(ss, s, true)) {
      set_result(result, slot_owner(s), id, 0, "enable write failed");
      return RES_ERROR;
    }
  } else if (tcp) {
    queue_append_tcp(ss, s, request, priority);
  } else {
    queue_append_udp(ss, s, priority, request, udp_address);
  }
  int64_t wb_size = s->wb_size.load(std::memory_order_relaxed);
  if (wb_size >= WARNING_SIZE && wb_size >= s->warn_size) {
    s->warn_size = s->warn_size == 0 ? WARNING_SIZE * 2 : s->warn_size * 2;
    set_result(result, slot_owner(s), id, (int)(wb_size / 1024 + (wb_size % 1024 != 0)), nullptr);
    return RES_WARNING;
  }
  return RES_NONE;
}

int handle_flush_request(socket_server *ss, request_send *request, socket_message *result) {
  int id = request->id;
  struct socket_slot *s = slot_at(ss, id);
  if (slot_invalid(s, id)) return RES_NONE;
  if (slot_enable_write(ss, s, true)) {
    set_result(result, slot_owner(s), id, 0, "enable write failed");
    return RES_ERROR;
  }
  return RES_NONE;
}

// --- sending from any thread -------------------------------------------------------

namespace {

// Whether the socket takes a direct write now: connected, nothing queued
// or on its way to a queue, no destination change under way.
bool can_direct_write(struct socket_slot *s, int id) {
  return s->id.load() == id && slot_no_sends_pending(s) && s->type.load() == SLOT_CONNECTED &&
         s->udpconnecting.load() == 0;
}

// direct_write: the buffer is for the caller to queue.
constexpr int NOT_TAKEN = 1;

// The direct write: on the caller's thread, while the socket has nothing
// queued and no other writer holds its lock, buf goes straight to the
// kernel. A stream's unwritten remainder is left to the socket thread
// (REQUEST_FLUSH), which writes it before anything queued after it. `to` is
// a datagram's own destination, null for a stream or the default
// destination. SOCKET_SEND_OK, SOCKET_SEND_DROPPED, or NOT_TAKEN: the
// caller queues buf through the socket thread.
//
// The lock is only tried, never waited for: its holder may be in a system
// call. Queueing instead keeps the stream's order: a busy lock means another
// direct write or the socket thread's flush is under way, and whatever either
// leaves unwritten goes to the front of the queue before the socket thread
// writes the buffer queued here.
int direct_write(socket_server *ss, struct socket_slot *s, int id, const socket_sendbuffer *buf, const uint8_t *to) {
  if (!can_direct_write(s, id)) return NOT_TAKEN;
  struct slot_hold l;
  slot_hold_init(s, &l);
  if (!slot_trylock(&l)) return NOT_TAKEN;
  if (!can_direct_write(s, id)) {  // again, under the lock
    slot_unlock(&l);
    return NOT_TAKEN;
  }
  send_object so;
  send_object_init_from_sendbuffer(ss, &so, buf);
  ssize_t n;
  if (s->protocol.load() == PROTO_TCP) {
    n = write(s->fd.load(), so.buffer, so.sz);
  } else {
    sockaddr_any sa;
    socklen_t sasz = udp_address_decode(to ? to : s->p.udp_address, s->protocol.load(), &sa);
    if (sasz == 0) {
      if (to == nullptr) socket_report(ss, "socket-server : set udp (%d) address first.", id);
      slot_unlock(&l);
      so.free_func(const_cast<void *>(buf->buffer));
      return SOCKET_SEND_DROPPED;
    }
    n = sendto(s->fd.load(), so.buffer, so.sz, 0, &sa.s, sasz);
    if (n < 0 && to != nullptr) {  // the socket thread sends it to its own destination
      slot_unlock(&l);
      return NOT_TAKEN;
    }
  }
  if (n < 0) n = 0;  // the socket thread will try again
  slot_count_write(ss, s, (uint64_t)n);
  if ((size_t)n == so.sz) {
    slot_unlock(&l);
    so.free_func(const_cast<void *>(buf->buffer));
    return SOCKET_SEND_OK;
  }
  size_t sz;
  s->dw_buffer.store(clone_buffer(buf, &sz));
  s->dw_size = sz;
  s->dw_offset = (int)n;
  slot_unlock(&l);
  // The remainder alone keeps direct writes off until the flush takes it
  // over, so the in-flight count is not raised for this request.
  control_post_send(ss, REQUEST_FLUSH, id, 0, nullptr, 0);
  return SOCKET_SEND_OK;
}

// The checks every send starts with: the open socket of buf->id, or null
// after a refusal (*result SOCKET_SEND_REFUSED, buf untouched) or a drop
// (*result SOCKET_SEND_DROPPED, buf released).
struct socket_slot *sending_slot(socket_server *ss, const socket_sendbuffer *buf, int *result) {
  if (!sendbuffer_supported(ss, buf)) {
    *result = SOCKET_SEND_REFUSED;
    return nullptr;
  }
  struct socket_slot *s = slot_of(ss, buf->id);
  if (s == nullptr) {
    free_buffer(ss, buf);
    *result = SOCKET_SEND_DROPPED;
  }
  return s;
}

// Queues buf through the socket thread, counted as in flight on a stream.
void post_send(socket_server *ss, struct socket_slot *s, request_type type, const socket_sendbuffer *buf) {
  int counted = sending_raise(s, buf->id) ? 1 : 0;
  size_t sz;
  const void *buffer = clone_buffer(buf, &sz);
  control_post_send(ss, type, buf->id, counted, buffer, sz);
}

}  // namespace

int socket_server_send(struct socket_server *ss, const struct socket_sendbuffer *buf) {
  int result;
  struct socket_slot *s = sending_slot(ss, buf, &result);
  if (s == nullptr) return result;
  int direct = direct_write(ss, s, buf->id, buf, nullptr);
  if (direct != NOT_TAKEN) return direct;
  post_send(ss, s, REQUEST_SEND, buf);
  return SOCKET_SEND_OK;
}

int socket_server_send_lowpriority(struct socket_server *ss, const struct socket_sendbuffer *buf) {
  int result;
  struct socket_slot *s = sending_slot(ss, buf, &result);
  if (s == nullptr) return result;
  post_send(ss, s, REQUEST_SEND_LOW, buf);
  return SOCKET_SEND_OK;
}

int socket_server_udp_send(struct socket_server *ss, const char *address, const struct socket_sendbuffer *buf) {
  int result;
  struct socket_slot *s = sending_slot(ss, buf, &result);
  if (s == nullptr) return result;
  const uint8_t *to = (const uint8_t *)address;
  int addrsz = udp_address_size(to);
  if (addrsz == 0) {
    free_buffer(ss, buf);
    return SOCKET_SEND_DROPPED;
  }
  int direct = direct_write(ss, s, buf->id, buf, to);
  if (direct != NOT_TAKEN) return direct;
  request_package request;
  request.u.send_to.send.id = buf->id;
  request.u.send_to.send.counted = 0;  // datagrams are not counted
  request.u.send_to.send.buffer = clone_buffer(buf, &request.u.send_to.send.sz);
  memcpy(request.u.send_to.address, to, addrsz);
  control_post(ss, &request, REQUEST_SEND_TO, (int)(offsetof(request_send_to, address) + addrsz));
  return SOCKET_SEND_OK;
}
