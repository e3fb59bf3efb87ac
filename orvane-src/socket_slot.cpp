// Socket slots: ids and their reservation, registering a descriptor in a
// slot, closing one, the slot lock, read and write interest, and the
// server's reports.
#include "socket_slot.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reports are short: a fixed text with a number or a system error text.
constexpr size_t REPORT_SIZE = 256;

void vreport(socket_server_report fn, void *ud, const char *fmt, va_list ap) {
  char text[REPORT_SIZE];
  vsnprintf(text, sizeof(text), fmt, ap);
  if (fn)
    fn(ud, text);
  else
    fprintf(stderr, "%s\n", text);
}

}  // namespace

__attribute__((format(printf, 3, 4))) void socket_report_to(socket_server_report fn, void *ud, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fn, ud, fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 2, 3))) void socket_report(socket_server *ss, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(ss->report, ss->report_ud, fmt, ap);
  va_end(ap);
}

// --- what a slot holds --------------------------------------------------------

void payload_release(socket_server *ss, const void *buffer, bool userobject) {
  if (userobject)
    ss->soi.free(const_cast<void *>(buffer));
  else
    free(const_cast<void *>(buffer));
}

void queue_free(socket_server *ss, write_queue *list) {
  write_buffer *wb = list->head.load();
  while (wb) {
    write_buffer *tmp = wb;
    wb = wb->next;
    payload_release(ss, tmp->buffer, tmp->userobject);
    free(tmp);
  }
  list->head.store(nullptr);
  list->tail = nullptr;
}

// --- slot lock -------------------------------------------------------------

void slot_hold_init(struct socket_slot *s, struct slot_hold *l) {
  l->lock = &s->dw_lock;
  l->count = 0;
}

void slot_lock(struct slot_hold *l) {
  if (l->count == 0) l->lock->lock();
  ++l->count;
}

int slot_trylock(struct slot_hold *l) {
  if (l->count == 0 && !l->lock->try_lock()) return 0;
  ++l->count;
  return 1;
}

void slot_unlock(struct slot_hold *l) {
  --l->count;
  assert(l->count >= 0);
  if (l->count == 0) l->lock->unlock();
}

// --- small helpers ---------------------------------------------------------

void slot_count_read(socket_server *ss, struct socket_slot *s, uint64_t n) {
  s->stat.read.fetch_add(n, std::memory_order_relaxed);
  s->stat.rtime.store(ss->time.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void slot_count_write(socket_server *ss, struct socket_slot *s, uint64_t n) {
  s->stat.write.fetch_add(n, std::memory_order_relaxed);
  s->stat.wtime.store(ss->time.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void socket_keepalive(int fd) {
  int keepalive = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof(keepalive));
}

bool slot_queues_empty(struct socket_slot *s) { return s->high.head.load() == nullptr && s->low.head.load() == nullptr; }

// Nothing queued, no direct-write remainder: every byte handed to the socket
// so far has gone to the kernel.
bool slot_nothing_queued(struct socket_slot *s) { return slot_queues_empty(s) && s->dw_buffer.load() == nullptr; }

// The in-flight count is read first: a posted send lowers it only after its
// entry is queued, so a zero count seen here makes that entry visible below.
bool slot_no_sends_pending(struct socket_slot *s) {
  return (s->sending.load() & 0xFFFF) == 0 && slot_nothing_queued(s);
}

int slot_enable_write(socket_server *ss, struct socket_slot *s, bool enable) {
  if (s->writing.load(std::memory_order_relaxed) != enable) {
    s->writing.store(enable, std::memory_order_relaxed);
    return sp_enable(ss->event_fd, s->fd.load(std::memory_order_relaxed), s,
                     s->reading.load(std::memory_order_relaxed), enable);
  }
  return 0;
}

int slot_enable_read(socket_server *ss, struct socket_slot *s, bool enable) {
  if (s->reading.load(std::memory_order_relaxed) != enable) {
    s->reading.store(enable, std::memory_order_relaxed);
    return sp_enable(ss->event_fd, s->fd.load(std::memory_order_relaxed), s, enable,
                     s->writing.load(std::memory_order_relaxed));
  }
  return 0;
}

// --- ids and registration ----------------------------------------------------

int slot_reserve(socket_server *ss) {
  for (int i = 0; i < MAX_SOCKET;) {
    int id = ss->alloc_id.fetch_add(1) + 1;  // wraps to negative after INT_MAX
    if (id < 0) {
      int cur = ss->alloc_id.load();
      while (!ss->alloc_id.compare_exchange_weak(cur, cur & 0x7fffffff)) {
      }
      id = cur & 0x7fffffff;
    }
    struct socket_slot *s = slot_at(ss, id);
    uint8_t type_free = SLOT_FREE;
    if (s->type.load() == SLOT_FREE) {
      if (s->type.compare_exchange_strong(type_free, SLOT_RESERVED)) {
        s->id.store(id);
        s->protocol.store(PROTO_NONE);
        s->udpconnecting.store(0);
        s->fd.store(-1);
        // The in-flight count belongs to the new id from now on: sends posted
        // before the socket is registered are counted and lowered like any.
        s->sending.store(id_tag16(id) << 16);
        return id;
      }
      continue;  // lost the race for this slot: not counted
    }
    ++i;
  }
  return -1;
}

struct socket_slot *slot_register(socket_server *ss, int id, int fd, int protocol, uintptr_t opaque, bool reading) {
  struct socket_slot *s = slot_at(ss, id);
  assert(s->type.load() == SLOT_RESERVED);
  if (sp_add(ss->event_fd, fd, s)) {
    s->type.store(SLOT_FREE);
    return nullptr;
  }
  s->id.store(id);
  s->fd.store(fd);
  s->reading.store(true, std::memory_order_relaxed);
  s->writing.store(false, std::memory_order_relaxed);
  // `sending` was set to this id's tag by slot_reserve and may already count
  // sends posted since; it is not reset here.
  assert((s->sending.load() >> 16) == id_tag16(id));
  s->protocol.store((uint8_t)protocol);
  s->p.size = MIN_READ_BUFFER;
  s->opaque.store(opaque, std::memory_order_relaxed);
  s->wb_size.store(0, std::memory_order_relaxed);
  s->warn_size = 0;
  s->halfopen = false;
  s->accept_paused = false;
  s->accept_failing = false;
  assert(s->high.head.load() == nullptr && s->low.head.load() == nullptr);
  s->dw_buffer.store(nullptr);
  s->dw_size = 0;
  s->dw_offset = 0;
  s->stat.read.store(0, std::memory_order_relaxed);
  s->stat.write.store(0, std::memory_order_relaxed);
  s->stat.rtime.store(0, std::memory_order_relaxed);
  s->stat.wtime.store(0, std::memory_order_relaxed);
  if (!reading && slot_enable_read(ss, s, false)) {
    sp_del(ss->event_fd, fd);  // leave no registration pointing at a free slot
    s->type.store(SLOT_FREE);
    return nullptr;
  }
  return s;
}

void slot_close(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result) {
  set_result(result, slot_owner(s), s->id.load(), 0, nullptr);
  uint8_t type = s->type.load();
  if (type == SLOT_FREE) return;
  assert(type != SLOT_RESERVED);
  if (s->accept_paused) {
    s->accept_paused = false;
    ss->accept_paused--;
  }
  queue_free(ss, &s->high);
  queue_free(ss, &s->low);
  s->wb_size.store(0, std::memory_order_relaxed);
  int fd = s->fd.load();
  sp_del(ss->event_fd, fd);
  slot_lock(l);  // a direct writer finishes with the descriptor first
  if (type != SLOT_BOUND) {
    if (close(fd) < 0) fprintf(stderr, "close socket: %s\n", strerror(errno));
  }
  s->type.store(SLOT_FREE);
  const void *dw = s->dw_buffer.load();
  if (dw) {
    payload_release(ss, dw, s->dw_size == SZ_USER_OBJECT);
    s->dw_buffer.store(nullptr);
  }
  slot_unlock(l);
}
