// The socket server: a table of 65,536 socket slots run by one thread over
// one epoll instance. Other threads reach it through a control pipe (one
// record per request) and, for sends on idle connected sockets, by writing
// directly under the slot's lock. The socket thread alone registers, reads,
// closes and changes the state of sockets.
#include "socket_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "socket_poll.h"
#include "spinlock.h"


namespace {

constexpr int MAX_SOCKET_P = 16;
constexpr int MAX_SOCKET = 1 << MAX_SOCKET_P;
constexpr int MAX_EVENT = 64;
constexpr int MIN_READ_BUFFER = 64;
// The read size doubles while reads fill it; it stops here, so that one
// read never takes a block as large as the kernel's whole buffer.
constexpr int MAX_READ_BUFFER = 1 << 20;
constexpr int MAX_UDP_PACKAGE = 65535;
constexpr int UDP_ADDRESS_SIZE = 19;  // 1 protocol byte + 2 port bytes + 16 address bytes
constexpr int64_t WARNING_SIZE = 1024 * 1024;
// With no descriptor left, a listener stays unwatched this long before it
// tries to accept again: a level-triggered listener would otherwise wake
// the loop (and fail) at every wait.
constexpr int ACCEPT_RETRY_MS = 100;
// Room asked for the control pipe, so that bursts of requests from many
// workers do not make them wait for the socket thread (best effort).
constexpr int CONTROL_PIPE_SIZE = 1 << 20;

enum : uint8_t {
  SLOT_FREE = 0,
  SLOT_RESERVED = 1,
  SLOT_LISTEN_PENDING = 2,
  SLOT_LISTENING = 3,
  SLOT_CONNECTING = 4,
  SLOT_CONNECTED = 5,
  SLOT_HALF_CLOSED = 6,
  SLOT_ACCEPT_PENDING = 7,
  SLOT_BOUND = 8,
};

enum : uint8_t { PROTO_TCP = 0, PROTO_UDP4 = 1, PROTO_UDP6 = 2, PROTO_NONE = 255 };
enum { PRIO_HIGH = 0, PRIO_LOW = 1 };

inline int hash_id(int id) { return id & (MAX_SOCKET - 1); }
inline uint32_t id_tag16(int id) { return (uint32_t)id >> MAX_SOCKET_P; }

}  // namespace

struct write_buffer {
  write_buffer *next;
  const void *buffer;  // what to release when done: heap block or user object
  const char *ptr;     // next byte to send
  size_t sz;           // bytes left
  bool userobject;
  uint8_t udp_address[UDP_ADDRESS_SIZE];  // only in UDP entries
};

// TCP entries are allocated without the address bytes.
#define SIZEOF_TCPBUFFER (offsetof(struct write_buffer, udp_address))
#define SIZEOF_UDPBUFFER (sizeof(struct write_buffer))

struct wb_list {
  // Other threads read the head to decide whether a direct write may run.
  std::atomic<write_buffer *> head{nullptr};
  write_buffer *tail = nullptr;
};

// Counters are informational; relaxed atomics because direct writers, the
// socket thread and statistics readers touch them without a common lock.
struct socket_stat {
  std::atomic<uint64_t> rtime{0};
  std::atomic<uint64_t> wtime{0};
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> write{0};
};

// One slot. The socket thread alone changes it, apart from the direct-write
// fields (under dw_lock) and the two counts (atomic read-modify-writes).
// Fields that request functions and direct writers check without the lock
// are atomics with the default ordering, since the ordering argument of the
// direct path rests on them; opaque, wb_size, reading and writing are read
// elsewhere only for statistics, so those reads and the socket thread's
// writes are relaxed.
struct socket {
  std::atomic<uintptr_t> opaque{0};
  wb_list high;
  wb_list low;
  std::atomic<int64_t> wb_size{0};
  socket_stat stat;
  std::atomic<uint32_t> sending{0};
  std::atomic<int> fd{-1};
  std::atomic<int> id{0};
  std::atomic<uint8_t> protocol{PROTO_NONE};
  std::atomic<uint8_t> type{SLOT_FREE};
  std::atomic<bool> reading{false};
  std::atomic<bool> writing{false};
  std::atomic<int> udpconnecting{0};
  // Socket thread only. halfopen: the owner handles the peer's end of
  // stream itself (RES_EOF). accept_paused: a listener unwatched for want
  // of descriptors; accept_failing: that was reported in this episode.
  bool halfopen = false;
  bool accept_paused = false;
  bool accept_failing = false;
  int64_t warn_size = 0;
  union {
    int size;
    uint8_t udp_address[UDP_ADDRESS_SIZE];
  } p{};
  spinlock dw_lock;
  int dw_offset = 0;
  std::atomic<const void *> dw_buffer{nullptr};
  size_t dw_size = 0;
};

struct socket_server {
  std::atomic<uint64_t> time{0};
  socket_server_report report = nullptr;  // null: standard error
  void *report_ud = nullptr;
  int recvctrl_fd = -1;
  int sendctrl_fd = -1;
  int checkctrl = 1;
  poll_fd event_fd = -1;
  std::atomic<int> alloc_id{0};
  int event_n = 0;
  int event_index = 0;
  socket_object_interface soi{};
  event ev[MAX_EVENT]{};
  struct socket slot[MAX_SOCKET];
  char buffer[128]{};
  uint8_t udpbuffer[MAX_UDP_PACKAGE]{};
  // Listeners waiting to accept again, and when (monotonic milliseconds).
  int accept_paused = 0;
  int64_t accept_retry_at = 0;
};

namespace {

// --- control records -------------------------------------------------------

// A connection to open: the addresses the caller resolved (the socket
// thread frees them), or the resolver's error code with no list.
struct request_open {
  int id;
  int error;
  uintptr_t opaque;
  addrinfo *list;
};

struct request_send {
  int id;
  // 1 when the poster raised the socket's in-flight count for this send, so
  // that the socket thread lowers exactly what was raised (in the record's
  // padding; the pipe never leaves the process).
  int counted;
  size_t sz;
  const void *buffer;
};

struct request_send_udp {
  request_send send;
  uint8_t address[UDP_ADDRESS_SIZE];
};

struct request_setudp {
  int id;
  uint8_t address[UDP_ADDRESS_SIZE];
};

struct request_close {
  int id;
  int shutdown;
  uintptr_t opaque;
};

struct request_listen {
  int id;
  int fd;
  uintptr_t opaque;
  char host[1];
};

struct request_bind {
  int id;
  int fd;
  uintptr_t opaque;
};

struct request_resumepause {
  int id;
  uintptr_t opaque;
};

struct request_setopt {
  int id;
  int what;
  int value;
};

struct request_udp {
  int id;
  int fd;
  int family;
  uintptr_t opaque;
};

union request_body {
  char buffer[256];
  request_open open;
  request_send send;
  request_send_udp send_udp;
  request_setudp set_udp;
  request_close close;
  request_listen listen;
  request_bind bind;
  request_resumepause resumepause;
  request_setopt setopt;
  request_udp udp;
};

// header[6] and header[7] carry letter and length right before the body, so
// one write sends the whole record.
struct request_package {
  uint8_t header[8];
  request_body u;
  uint8_t dummy[256];
};

static_assert(offsetof(request_package, u) == 8, "record header must touch the body");
static_assert(sizeof(request_send) == 24 && sizeof(request_close) == 16 && sizeof(request_udp) == 24 &&
                  sizeof(request_setopt) == 12 && sizeof(request_resumepause) == 16 &&
                  sizeof(request_open) == 24 && offsetof(request_send_udp, address) == 24,
              "control record layout");

union sockaddr_all {
  struct sockaddr s;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
};

struct send_object {
  const void *buffer;
  size_t sz;
  void (*free_func)(void *);
};

struct socket_lock {
  spinlock *lock;
  int count;
};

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

__attribute__((format(printf, 3, 4))) void report_to(socket_server_report fn, void *ud, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fn, ud, fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 2, 3))) void report(socket_server *ss, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(ss->report, ss->report_ud, fmt, ap);
  va_end(ap);
}

// Only the socket thread changes the owner; other readers are statistics.
uintptr_t owner(struct socket *s) { return s->opaque.load(std::memory_order_relaxed); }

// Every result names the owner to address, the socket, a count and a text.
void set_result(socket_message *result, uintptr_t opaque, int id, int ud, const char *data) {
  result->opaque = opaque;
  result->id = id;
  result->ud = ud;
  result->data = const_cast<char *>(data);
}

// --- slot lock -------------------------------------------------------------

void socket_lock_init(struct socket *s, struct socket_lock *l) {
  l->lock = &s->dw_lock;
  l->count = 0;
}

void socket_lock(struct socket_lock *l) {
  if (l->count == 0) spinlock_lock(l->lock);
  ++l->count;
}

int socket_trylock(struct socket_lock *l) {
  if (l->count == 0 && !spinlock_trylock(l->lock)) return 0;
  ++l->count;
  return 1;
}

void socket_unlock(struct socket_lock *l) {
  --l->count;
  assert(l->count >= 0);
  if (l->count == 0) spinlock_unlock(l->lock);
}

// --- payloads --------------------------------------------------------------

void dummy_free(void *) {}

void release_object(socket_server *ss, const void *buffer, bool userobject) {
  if (userobject)
    ss->soi.free(const_cast<void *>(buffer));
  else
    free(const_cast<void *>(buffer));
}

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

// --- small helpers ---------------------------------------------------------

void stat_read(socket_server *ss, struct socket *s, uint64_t n) {
  s->stat.read.fetch_add(n, std::memory_order_relaxed);
  s->stat.rtime.store(ss->time.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void stat_write(socket_server *ss, struct socket *s, uint64_t n) {
  s->stat.write.fetch_add(n, std::memory_order_relaxed);
  s->stat.wtime.store(ss->time.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool socket_invalid(struct socket *s, int id) { return s->id.load() != id || s->type.load() == SLOT_FREE; }

void socket_keepalive(int fd) {
  int keepalive = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof(keepalive));
}

bool send_buffer_empty(struct socket *s) { return s->high.head.load() == nullptr && s->low.head.load() == nullptr; }

// Nothing queued, no direct-write remainder: every byte handed to the socket
// so far has gone to the kernel.
bool nothing_queued(struct socket *s) { return send_buffer_empty(s) && s->dw_buffer.load() == nullptr; }

// The in-flight count is read first: a posted send lowers it only after its
// entry is queued, so a zero count seen here makes that entry visible below.
bool nomore_sending_data(struct socket *s) {
  return (s->sending.load() & 0xFFFF) == 0 && nothing_queued(s);
}

bool can_direct_write(struct socket *s, int id) {
  return s->id.load() == id && nomore_sending_data(s) && s->type.load() == SLOT_CONNECTED &&
         s->udpconnecting.load() == 0;
}

int enable_write(socket_server *ss, struct socket *s, bool enable) {
  if (s->writing.load(std::memory_order_relaxed) != enable) {
    s->writing.store(enable, std::memory_order_relaxed);
    return sp_enable(ss->event_fd, s->fd.load(std::memory_order_relaxed), s,
                     s->reading.load(std::memory_order_relaxed), enable);
  }
  return 0;
}

int enable_read(socket_server *ss, struct socket *s, bool enable) {
  if (s->reading.load(std::memory_order_relaxed) != enable) {
    s->reading.store(enable, std::memory_order_relaxed);
    return sp_enable(ss->event_fd, s->fd.load(std::memory_order_relaxed), s, enable,
                     s->writing.load(std::memory_order_relaxed));
  }
  return 0;
}

// --- UDP address encoding ----------------------------------------------------

int gen_udp_address(int protocol, const sockaddr_all *sa, uint8_t *udp_address) {
  udp_address[0] = (uint8_t)protocol;
  if (protocol == PROTO_UDP4) {
    memcpy(udp_address + 1, &sa->v4.sin_port, sizeof(sa->v4.sin_port));
    memcpy(udp_address + 3, &sa->v4.sin_addr, sizeof(sa->v4.sin_addr));
    return 7;
  }
  memcpy(udp_address + 1, &sa->v6.sin6_port, sizeof(sa->v6.sin6_port));
  memcpy(udp_address + 3, &sa->v6.sin6_addr, sizeof(sa->v6.sin6_addr));
  return 19;
}

socklen_t udp_socket_address(struct socket *s, const uint8_t udp_address[UDP_ADDRESS_SIZE], sockaddr_all *sa) {
  int type = udp_address[0];
  if (type != s->protocol.load()) return 0;
  uint16_t port;
  memcpy(&port, udp_address + 1, sizeof(port));
  switch (type) {
    case PROTO_UDP4:
      memset(&sa->v4, 0, sizeof(sa->v4));
      sa->v4.sin_family = AF_INET;
      sa->v4.sin_port = port;
      memcpy(&sa->v4.sin_addr, udp_address + 3, sizeof(sa->v4.sin_addr));
      return sizeof(sa->v4);
    case PROTO_UDP6:
      memset(&sa->v6, 0, sizeof(sa->v6));
      sa->v6.sin6_family = AF_INET6;
      sa->v6.sin6_port = port;
      memcpy(&sa->v6.sin6_addr, udp_address + 3, sizeof(sa->v6.sin6_addr));
      return sizeof(sa->v6);
  }
  return 0;
}

// --- ids and registration ----------------------------------------------------

int reserve_id(socket_server *ss) {
  for (int i = 0; i < MAX_SOCKET;) {
    int id = ss->alloc_id.fetch_add(1) + 1;  // wraps to negative after INT_MAX
    if (id < 0) {
      int cur = ss->alloc_id.load();
      while (!ss->alloc_id.compare_exchange_weak(cur, cur & 0x7fffffff)) {
      }
      id = cur & 0x7fffffff;
    }
    struct socket *s = &ss->slot[hash_id(id)];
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

void free_wb_list(socket_server *ss, wb_list *list) {
  write_buffer *wb = list->head.load();
  while (wb) {
    write_buffer *tmp = wb;
    wb = wb->next;
    release_object(ss, tmp->buffer, tmp->userobject);
    free(tmp);
  }
  list->head.store(nullptr);
  list->tail = nullptr;
}

struct socket *new_fd(socket_server *ss, int id, int fd, int protocol, uintptr_t opaque, bool reading) {
  struct socket *s = &ss->slot[hash_id(id)];
  assert(s->type.load() == SLOT_RESERVED);
  if (sp_add(ss->event_fd, fd, s)) {
    s->type.store(SLOT_FREE);
    return nullptr;
  }
  s->id.store(id);
  s->fd.store(fd);
  s->reading.store(true, std::memory_order_relaxed);
  s->writing.store(false, std::memory_order_relaxed);
  // `sending` was set to this id's tag by reserve_id and may already count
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
  if (!reading && enable_read(ss, s, false)) {
    sp_del(ss->event_fd, fd);  // leave no registration pointing at a free slot
    s->type.store(SLOT_FREE);
    return nullptr;
  }
  return s;
}

void force_close(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
  set_result(result, owner(s), s->id.load(), 0, nullptr);
  uint8_t type = s->type.load();
  if (type == SLOT_FREE) return;
  assert(type != SLOT_RESERVED);
  if (s->accept_paused) {
    s->accept_paused = false;
    ss->accept_paused--;
  }
  free_wb_list(ss, &s->high);
  free_wb_list(ss, &s->low);
  s->wb_size.store(0, std::memory_order_relaxed);
  int fd = s->fd.load();
  sp_del(ss->event_fd, fd);
  socket_lock(l);  // a direct writer finishes with the descriptor first
  if (type != SLOT_BOUND) {
    if (close(fd) < 0) fprintf(stderr, "close socket: %s\n", strerror(errno));
  }
  s->type.store(SLOT_FREE);
  const void *dw = s->dw_buffer.load();
  if (dw) {
    release_object(ss, dw, s->dw_size == SZ_USER_OBJECT);
    s->dw_buffer.store(nullptr);
  }
  socket_unlock(l);
}

// --- control pipe ------------------------------------------------------------

void send_request(socket_server *ss, request_package *request, char type, int len) {
  request->header[6] = (uint8_t)type;
  request->header[7] = (uint8_t)len;
  // The record starts at header[6]; address it through the whole package.
  const char *record = reinterpret_cast<const char *>(request) + 6;
  for (;;) {
    ssize_t n = write(ss->sendctrl_fd, record, len + 2);
    if (n < 0) {
      if (errno != EINTR) report(ss, "socket-server : send ctrl command error %s.", strerror(errno));
      continue;
    }
    assert(n == len + 2);
    return;
  }
}

// Reads exactly sz bytes. On a failure the record cannot be trusted: it is
// reported and the caller drops it without acting on any of it.
bool block_readpipe(socket_server *ss, void *buffer, int sz) {
  char *p = (char *)buffer;
  while (sz > 0) {
    ssize_t n = read(ss->recvctrl_fd, p, sz);
    if (n < 0) {
      if (errno == EINTR) continue;
      report(ss, "socket-server : read pipe error %s.", strerror(errno));
      return false;
    }
    if (n == 0) {
      report(ss, "socket-server : read pipe error %s.", "end of file");
      return false;
    }
    p += n;
    sz -= (int)n;
  }
  return true;
}

// poll() rather than a descriptor set: the pipe's number may be any.
bool has_cmd(socket_server *ss) {
  struct pollfd p = {ss->recvctrl_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// --- requests: open, listen, bind, start, pause, option ------------------------

int open_socket(socket_server *ss, request_open *request, socket_message *result) {
  int id = request->id;
  set_result(result, request->opaque, id, 0, nullptr);
  struct addrinfo *ai_list = request->list;
  struct addrinfo *ai_ptr = nullptr;
  int sock = -1;
  int status = 0;
  if (ai_list == nullptr) {
    result->data = const_cast<char *>(gai_strerror(request->error));
    goto _failed;
  }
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
  if (sock < 0) {
    result->data = strerror(errno);
    goto _failed;
  }
  {
    struct socket *ns = new_fd(ss, id, sock, PROTO_TCP, request->opaque, true);
    if (ns == nullptr) {
      close(sock);
      result->data = const_cast<char *>("reach orvane socket number limit");
      goto _failed;
    }
    if (status == 0) {
      ns->type.store(SLOT_CONNECTED);
      const void *addr = ai_ptr->ai_family == AF_INET ? (const void *)&((sockaddr_in *)ai_ptr->ai_addr)->sin_addr
                                                      : (const void *)&((sockaddr_in6 *)ai_ptr->ai_addr)->sin6_addr;
      if (inet_ntop(ai_ptr->ai_family, addr, ss->buffer, sizeof(ss->buffer))) result->data = ss->buffer;
      freeaddrinfo(ai_list);
      return RES_OPEN;
    }
    ns->type.store(SLOT_CONNECTING);
    if (enable_write(ss, ns, true)) {
      result->data = const_cast<char *>("enable write failed");
      close(sock);  // closing also removes it from epoll
      goto _failed;
    }
  }
  freeaddrinfo(ai_list);
  return RES_NONE;
_failed:
  if (ai_list) freeaddrinfo(ai_list);
  ss->slot[hash_id(id)].type.store(SLOT_FREE);
  return RES_ERROR;
}

int listen_socket(socket_server *ss, request_listen *request, socket_message *result) {
  int id = request->id;
  int listen_fd = request->fd;
  struct socket *s = new_fd(ss, id, listen_fd, PROTO_TCP, request->opaque, false);
  if (s == nullptr) {
    close(listen_fd);
    set_result(result, request->opaque, id, 0, "reach orvane socket number limit");
    ss->slot[hash_id(id)].type.store(SLOT_FREE);
    return RES_ERROR;
  }
  s->type.store(SLOT_LISTEN_PENDING);
  return RES_NONE;
}

int bind_socket(socket_server *ss, request_bind *request, socket_message *result) {
  int id = request->id;
  result->id = id;
  result->opaque = request->opaque;
  result->ud = 0;
  struct socket *s = new_fd(ss, id, request->fd, PROTO_TCP, request->opaque, true);
  if (s == nullptr) {
    result->data = const_cast<char *>("reach orvane socket number limit");
    return RES_ERROR;
  }
  sp_nonblocking(request->fd);
  s->type.store(SLOT_BOUND);
  result->data = const_cast<char *>("binding");
  return RES_OPEN;
}

int resume_socket(socket_server *ss, request_resumepause *request, socket_message *result) {
  int id = request->id;
  set_result(result, request->opaque, id, 0, nullptr);
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) {
    result->data = const_cast<char *>("invalid socket");
    return RES_ERROR;
  }
  if (enable_read(ss, s, true)) {
    result->data = const_cast<char *>("enable read failed");
    return RES_ERROR;
  }
  uint8_t type = s->type.load();
  if (type == SLOT_ACCEPT_PENDING || type == SLOT_LISTEN_PENDING) {
    s->type.store(type == SLOT_ACCEPT_PENDING ? SLOT_CONNECTED : SLOT_LISTENING);
    s->opaque.store(request->opaque, std::memory_order_relaxed);
    result->data = const_cast<char *>("start");
    return RES_OPEN;
  }
  if (type == SLOT_CONNECTED) {
    s->opaque.store(request->opaque, std::memory_order_relaxed);
    result->data = const_cast<char *>("transfer");
    return RES_OPEN;
  }
  return RES_NONE;
}

int pause_socket(socket_server *ss, request_resumepause *request, socket_message *result) {
  int id = request->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) return RES_NONE;
  if (s->accept_paused) {  // the owner's pause holds: no retry turns reading back on
    s->accept_paused = false;
    ss->accept_paused--;
  }
  if (enable_read(ss, s, false)) {
    set_result(result, request->opaque, id, 0, "enable read failed");
    return RES_ERROR;
  }
  return RES_NONE;
}

void halfopen_socket(socket_server *ss, request_resumepause *request) {
  struct socket *s = &ss->slot[hash_id(request->id)];
  if (!socket_invalid(s, request->id)) s->halfopen = true;
}

void setopt_socket(socket_server *ss, request_setopt *request) {
  int id = request->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) return;
  int v = request->value;
  setsockopt(s->fd.load(), IPPROTO_TCP, request->what, &v, sizeof(v));
}

// --- send queues -------------------------------------------------------------

write_buffer *append_sendbuffer_(socket_server *ss, wb_list *s, request_send *request, size_t size) {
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

void append_sendbuffer_udp(socket_server *ss, struct socket *s, int priority, request_send *request,
                           const uint8_t udp_address[UDP_ADDRESS_SIZE]) {
  wb_list *wl = (priority == PRIO_HIGH) ? &s->high : &s->low;
  write_buffer *buf = append_sendbuffer_(ss, wl, request, SIZEOF_UDPBUFFER);
  memcpy(buf->udp_address, udp_address, UDP_ADDRESS_SIZE);
  s->wb_size.fetch_add((int64_t)buf->sz, std::memory_order_relaxed);
}

void append_sendbuffer(socket_server *ss, struct socket *s, request_send *request, int priority) {
  wb_list *wl = (priority == PRIO_HIGH) ? &s->high : &s->low;
  write_buffer *buf = append_sendbuffer_(ss, wl, request, SIZEOF_TCPBUFFER);
  s->wb_size.fetch_add((int64_t)buf->sz, std::memory_order_relaxed);
}

void write_buffer_free(socket_server *ss, write_buffer *wb) {
  release_object(ss, wb->buffer, wb->userobject);
  free(wb);
}

void unlink_head(wb_list *list, write_buffer *tmp) {
  list->head.store(tmp->next);
  if (tmp->next == nullptr) list->tail = nullptr;
}

int send_list_tcp(socket_server *ss, struct socket *s, wb_list *list, struct socket_lock *l, socket_message *result) {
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
        force_close(ss, s, l, result);
        return RES_CLOSE;
      }
      stat_write(ss, s, (uint64_t)sz);
      s->wb_size.fetch_sub(sz, std::memory_order_relaxed);
      if ((size_t)sz != tmp->sz) {
        tmp->ptr += sz;
        tmp->sz -= sz;
        return RES_NONE;
      }
      break;
    }
    unlink_head(list, tmp);
    write_buffer_free(ss, tmp);
  }
  list->tail = nullptr;
  return RES_NONE;
}

void drop_udp(socket_server *ss, struct socket *s, wb_list *list, write_buffer *tmp) {
  s->wb_size.fetch_sub((int64_t)tmp->sz, std::memory_order_relaxed);
  unlink_head(list, tmp);
  write_buffer_free(ss, tmp);
}

int send_list_udp(socket_server *ss, struct socket *s, wb_list *list) {
  while (write_buffer *tmp = list->head.load()) {
    sockaddr_all sa;
    socklen_t sasz = udp_socket_address(s, tmp->udp_address, &sa);
    if (sasz == 0) {
      report(ss, "socket-server : udp (%d) type mismatch.", s->id.load());
      drop_udp(ss, s, list, tmp);
      return RES_NONE;
    }
    ssize_t err = sendto(s->fd.load(), tmp->ptr, tmp->sz, 0, &sa.s, sasz);
    if (err < 0) {
      if (errno == EINTR || errno == EAGAIN) return RES_NONE;
      report(ss, "socket-server : udp (%d) sendto error %s.", s->id.load(), strerror(errno));
      drop_udp(ss, s, list, tmp);
      return RES_NONE;
    }
    stat_write(ss, s, (uint64_t)err);
    drop_udp(ss, s, list, tmp);
  }
  list->tail = nullptr;
  return RES_NONE;
}

int send_list(socket_server *ss, struct socket *s, wb_list *list, struct socket_lock *l, socket_message *result) {
  if (s->protocol.load() == PROTO_TCP) return send_list_tcp(ss, s, list, l, result);
  return send_list_udp(ss, s, list);
}

bool list_uncomplete(socket_server *ss, wb_list *s) {
  write_buffer *wb = s->head.load();
  if (wb == nullptr) return false;
  send_object so;
  send_object_init(ss, &so, wb->buffer, wb->userobject ? SZ_USER_OBJECT : wb->sz);
  return (const void *)wb->ptr != so.buffer;
}

// A partly written low-priority buffer must finish before any later
// high-priority buffer, or the stream's framing would break.
void raise_uncomplete(struct socket *s) {
  wb_list *low = &s->low;
  write_buffer *tmp = low->head.load();
  low->head.store(tmp->next);
  if (low->head.load() == nullptr) low->tail = nullptr;
  wb_list *high = &s->high;
  assert(high->head.load() == nullptr);
  tmp->next = nullptr;
  high->tail = tmp;
  high->head.store(tmp);
}

int send_buffer_(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
  assert(!list_uncomplete(ss, &s->low));
  if (send_list(ss, s, &s->high, l, result) == RES_CLOSE) return RES_CLOSE;
  if (s->high.head.load() == nullptr) {
    if (s->low.head.load() != nullptr) {
      if (send_list(ss, s, &s->low, l, result) == RES_CLOSE) return RES_CLOSE;
      if (list_uncomplete(ss, &s->low)) {
        raise_uncomplete(s);
        return RES_NONE;
      }
      if (s->low.head.load()) return RES_NONE;
    }
    assert(send_buffer_empty(s) && s->wb_size.load(std::memory_order_relaxed) == 0);
    int err = enable_write(ss, s, false);
    if (s->type.load() == SLOT_HALF_CLOSED) {
      // Everything was handed to the kernel. Input left unread would make the
      // close send a reset, which can destroy that data at the peer.
      ssize_t n = 0;
      for (int i = 0; i < 64 && (n = read(s->fd.load(), ss->udpbuffer, sizeof(ss->udpbuffer))) > 0; i++) {
      }
      force_close(ss, s, l, result);
      return RES_CLOSE;
    }
    if (err) {
      set_result(result, owner(s), s->id.load(), 0, "disable write failed");
      return RES_ERROR;
    }
    if (s->warn_size > 0) {
      s->warn_size = 0;
      set_result(result, owner(s), s->id.load(), 0, nullptr);
      return RES_WARNING;
    }
  }
  return RES_NONE;
}

// Takes a direct-write remainder into the front of the high queue: it is the
// oldest data of the socket.
void dw_to_queue(socket_server *ss, struct socket *s) {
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
  wb_list *wl = &s->high;
  if (wl->head.load() == nullptr) {
    buf->next = nullptr;
    wl->tail = buf;
  } else {
    buf->next = wl->head.load();
  }
  wl->head.store(buf);
  s->dw_buffer.store(nullptr);
}

int send_buffer(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
  if (!socket_trylock(l)) return RES_NONE;  // a direct writer is busy; write interest stays on
  if (s->dw_buffer.load()) dw_to_queue(ss, s);
  int r = send_buffer_(ss, s, l, result);
  socket_unlock(l);
  return r;
}

// --- requests: send, write trigger, close --------------------------------------

bool inc_sending_ref(struct socket *s, int id) {
  uint8_t protocol = s->protocol.load();
  if (protocol != PROTO_TCP && protocol != PROTO_NONE) return false;  // datagrams are not ordered
  for (;;) {
    uint32_t sending = s->sending.load();
    if ((sending >> 16) != id_tag16(id)) return false;  // the slot holds another socket now
    if ((sending & 0xFFFF) == 0xFFFF) continue;         // wait for the socket thread to lower it
    if (s->sending.compare_exchange_weak(sending, sending + 1)) return true;
  }
}

void dec_sending_ref(socket_server *ss, int id, int counted) {
  if (!counted) return;
  struct socket *s = &ss->slot[hash_id(id)];
  // The same id means the same reservation, so the count still holds the raise.
  if (s->id.load() != id) return;
  uint32_t old = s->sending.fetch_sub(1);
  assert((old & 0xFFFF) != 0);
  (void)old;
}

int send_socket(socket_server *ss, request_send *request, socket_message *result, int priority,
                const uint8_t *udp_address) {
  int id = request->id;
  struct socket *s = &ss->slot[hash_id(id)];
  send_object so;
  send_object_init(ss, &so, request->buffer, request->sz);
  uint8_t type = s->type.load();
  if (socket_invalid(s, id) || type == SLOT_HALF_CLOSED || type == SLOT_ACCEPT_PENDING) {
    so.free_func(const_cast<void *>(request->buffer));
    return RES_NONE;
  }
  if (type == SLOT_LISTEN_PENDING || type == SLOT_LISTENING) {
    report(ss, "socket-server: write to listen fd %d.", id);
    so.free_func(const_cast<void *>(request->buffer));
    return RES_NONE;
  }
  bool tcp = s->protocol.load() == PROTO_TCP;
  if (!tcp && udp_address == nullptr) udp_address = s->p.udp_address;
  if (send_buffer_empty(s) && type == SLOT_CONNECTED) {
    if (tcp) {
      append_sendbuffer(ss, s, request, PRIO_HIGH);  // the high queue keeps a partly sent buffer first
    } else {
      sockaddr_all sa;
      socklen_t sasz = udp_socket_address(s, udp_address, &sa);
      if (sasz == 0) {
        report(ss, "socket-server: udp socket (%d) type mistach.", id);
        so.free_func(const_cast<void *>(request->buffer));
        return RES_NONE;
      }
      ssize_t n = sendto(s->fd.load(), so.buffer, so.sz, 0, &sa.s, sasz);
      if (n >= 0 && (size_t)n == so.sz) {
        stat_write(ss, s, (uint64_t)n);
        so.free_func(const_cast<void *>(request->buffer));
        return RES_NONE;
      }
      append_sendbuffer_udp(ss, s, priority, request, udp_address);
    }
    if (enable_write(ss, s, true)) {
      set_result(result, owner(s), id, 0, "enable write failed");
      return RES_ERROR;
    }
  } else if (tcp) {
    append_sendbuffer(ss, s, request, priority);
  } else {
    append_sendbuffer_udp(ss, s, priority, request, udp_address);
  }
  int64_t wb_size = s->wb_size.load(std::memory_order_relaxed);
  if (wb_size >= WARNING_SIZE && wb_size >= s->warn_size) {
    s->warn_size = s->warn_size == 0 ? WARNING_SIZE * 2 : s->warn_size * 2;
    set_result(result, owner(s), id, (int)(wb_size / 1024 + (wb_size % 1024 != 0)), nullptr);
    return RES_WARNING;
  }
  return RES_NONE;
}

int trigger_write(socket_server *ss, request_send *request, socket_message *result) {
  int id = request->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) return RES_NONE;
  if (enable_write(ss, s, true)) {
    set_result(result, owner(s), id, 0, "enable write failed");
    return RES_ERROR;
  }
  return RES_NONE;
}

int close_socket(socket_server *ss, request_close *request, socket_message *result) {
  int id = request->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) {
    set_result(result, request->opaque, id, 0, nullptr);
    return RES_CLOSE;
  }
  struct socket_lock l;
  socket_lock_init(s, &l);
  // Waiting here lets a direct write in progress finish and leave its
  // remainder before we look; the flush below then cannot be skipped.
  socket_lock(&l);
  if (!nomore_sending_data(s)) {
    enable_read(ss, s, true);
    int type = send_buffer(ss, s, &l, result);
    if (type != RES_NONE && type != RES_WARNING) {
      socket_unlock(&l);
      return type;
    }
  }
  // Sends still in the pipe are dropped by a half-closed socket anyway, so
  // only bytes the socket holds now keep it open. A bound descriptor is the
  // caller's: it is never shut down or closed, so it gets no half-close.
  if (request->shutdown || nothing_queued(s) || s->type.load() == SLOT_BOUND) {
    force_close(ss, s, &l, result);
    socket_unlock(&l);
    result->id = id;
    result->opaque = request->opaque;
    return RES_CLOSE;
  }
  s->type.store(SLOT_HALF_CLOSED);
  // Write interest carries the close to its end: the flush that empties the
  // queues closes the socket.
  int err = enable_write(ss, s, true);
  socket_unlock(&l);
  shutdown(s->fd.load(), SHUT_RD);
  if (err) {
    force_close(ss, s, &l, result);
    result->id = id;
    result->opaque = request->opaque;
    return RES_CLOSE;
  }
  return RES_NONE;
}

// --- UDP requests ----------------------------------------------------------------

int add_udp_socket(socket_server *ss, request_udp *udp) {
  int id = udp->id;
  int protocol = udp->family == AF_INET6 ? PROTO_UDP6 : PROTO_UDP4;
  struct socket *ns = new_fd(ss, id, udp->fd, protocol, udp->opaque, true);
  if (ns == nullptr) {
    close(udp->fd);
    ss->slot[hash_id(id)].type.store(SLOT_FREE);
    return RES_NONE;
  }
  memset(ns->p.udp_address, 0, sizeof(ns->p.udp_address));
  ns->type.store(SLOT_CONNECTED);
  return RES_NONE;
}

int set_udp_address(socket_server *ss, request_setudp *request, socket_message *result) {
  int id = request->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) return RES_NONE;
  int type = request->address[0];
  struct socket_lock l;
  socket_lock_init(s, &l);
  socket_lock(&l);
  if (type != s->protocol.load()) {
    // The change is refused and the old destination stands, so sends may go
    // direct to it again: the count raised for this request comes down.
    int old = s->udpconnecting.fetch_sub(1);
    assert(old > 0);
    (void)old;
    socket_unlock(&l);
    set_result(result, owner(s), id, 0, "protocol mismatch");
    return RES_ERROR;
  }
  memcpy(s->p.udp_address, request->address, type == PROTO_UDP4 ? 7 : 19);
  int old = s->udpconnecting.fetch_sub(1);
  assert(old > 0);
  (void)old;
  socket_unlock(&l);
  return RES_NONE;
}

int ctrl_cmd(socket_server *ss, socket_message *result) {
  uint8_t header[2];
  request_body body;
  if (!block_readpipe(ss, header, sizeof(header))) return RES_NONE;
  int type = header[0];
  int len = header[1];
  if (!block_readpipe(ss, body.buffer, len)) return RES_NONE;
  switch (type) {
    case 'R':
      return resume_socket(ss, &body.resumepause, result);
    case 'S':
      return pause_socket(ss, &body.resumepause, result);
    case 'B':
      return bind_socket(ss, &body.bind, result);
    case 'L':
      return listen_socket(ss, &body.listen, result);
    case 'K':
      return close_socket(ss, &body.close, result);
    case 'O':
      return open_socket(ss, &body.open, result);
    case 'X':
      set_result(result, 0, 0, 0, nullptr);
      return RES_EXIT;
    case 'W':
      return trigger_write(ss, &body.send, result);
    case 'D':
    case 'P': {
      int priority = (type == 'D') ? PRIO_HIGH : PRIO_LOW;
      int ret = send_socket(ss, &body.send, result, priority, nullptr);
      dec_sending_ref(ss, body.send.id, body.send.counted);
      return ret;
    }
    case 'A':
      return send_socket(ss, &body.send_udp.send, result, PRIO_HIGH, body.send_udp.address);
    case 'C':
      return set_udp_address(ss, &body.set_udp, result);
    case 'T':
      setopt_socket(ss, &body.setopt);
      return RES_NONE;
    case 'H':
      halfopen_socket(ss, &body.resumepause);
      return RES_NONE;
    case 'U':
      return add_udp_socket(ss, &body.udp);
    default:
      report(ss, "socket-server: Unknown ctrl %c.", type);
      return RES_NONE;
  }
}

// --- the event side ----------------------------------------------------------------

// The peer sends nothing more, but may still read: what was queued, and
// what the owner writes yet, must reach it. Reading stops, as a level-
// triggered end of stream would be reported again at every wait.
int end_of_stream(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
  bool held = !nothing_queued(s);
  if (s->type.load() == SLOT_HALF_CLOSED) {
    // Our own shutdown for reading makes the socket report end of stream
    // at once, while the peer may still be reading what we queued: the
    // flush finishes the close (a peer really gone makes the write fail).
    if (!held) {
      force_close(ss, s, l, result);
      return RES_CLOSE;
    }
    enable_read(ss, s, false);
    return send_buffer(ss, s, l, result);
  }
  if (enable_read(ss, s, false) == 0) {
    if (s->halfopen) {
      set_result(result, owner(s), s->id.load(), 0, nullptr);
      return RES_EOF;
    }
    if (held) {
      // An owner that never asked for half-open sockets hears of the close
      // once what it queued has gone out.
      s->type.store(SLOT_HALF_CLOSED);
      if (enable_write(ss, s, true) == 0) return RES_NONE;
    }
  }
  force_close(ss, s, l, result);
  return RES_CLOSE;
}

int forward_message_tcp(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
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
        report(ss, "socket-server: EAGAIN capture.");
        break;
      default:
        force_close(ss, s, l, result);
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
  stat_read(ss, s, (uint64_t)n);
  if (n == sz && sz < MAX_READ_BUFFER)
    s->p.size *= 2;
  else if (sz > MIN_READ_BUFFER && n * 2 < sz)
    s->p.size /= 2;
  set_result(result, owner(s), s->id.load(), (int)n, buffer);
  return RES_DATA;
}

int forward_message_udp(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
  sockaddr_all sa;
  socklen_t slen = sizeof(sa);
  ssize_t n = recvfrom(s->fd.load(), ss->udpbuffer, MAX_UDP_PACKAGE, 0, &sa.s, &slen);
  if (n < 0) {
    int err = errno;
    if (err == EINTR || err == EAGAIN) return RES_NONE;
    force_close(ss, s, l, result);
    result->data = strerror(err);
    return RES_ERROR;
  }
  stat_read(ss, s, (uint64_t)n);
  uint8_t *data;
  if (slen == sizeof(sa.v4)) {
    if (s->protocol.load() != PROTO_UDP4) return RES_NONE;
    data = (uint8_t *)malloc(n + 7);
    gen_udp_address(PROTO_UDP4, &sa, data + n);
  } else {
    if (s->protocol.load() != PROTO_UDP6) return RES_NONE;
    data = (uint8_t *)malloc(n + 19);
    gen_udp_address(PROTO_UDP6, &sa, data + n);
  }
  memcpy(data, ss->udpbuffer, n);
  set_result(result, owner(s), s->id.load(), (int)n, (char *)data);
  return RES_UDP;
}

int report_connect(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result) {
  int error;
  socklen_t len = sizeof(error);
  int code = getsockopt(s->fd.load(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (code < 0 || error) {
    int err = code < 0 ? errno : error;
    force_close(ss, s, l, result);
    result->data = strerror(err);
    return RES_ERROR;
  }
  s->type.store(SLOT_CONNECTED);
  set_result(result, owner(s), s->id.load(), 0, nullptr);
  if (nomore_sending_data(s)) {
    if (enable_write(ss, s, false)) {
      force_close(ss, s, l, result);
      result->data = const_cast<char *>("disable write failed");
      return RES_ERROR;
    }
  }
  sockaddr_all u;
  socklen_t slen = sizeof(u);
  if (getpeername(s->fd.load(), &u.s, &slen) == 0) {
    const void *sin_addr = (u.s.sa_family == AF_INET) ? (const void *)&u.v4.sin_addr : (const void *)&u.v6.sin6_addr;
    if (inet_ntop(u.s.sa_family, sin_addr, ss->buffer, sizeof(ss->buffer))) result->data = ss->buffer;
  }
  return RES_OPEN;
}

int getname(const sockaddr_all *u, char *buffer, size_t sz) {
  char tmp[INET6_ADDRSTRLEN];
  const void *sin_addr = (u->s.sa_family == AF_INET) ? (const void *)&u->v4.sin_addr : (const void *)&u->v6.sin6_addr;
  int port = ntohs(u->s.sa_family == AF_INET ? u->v4.sin_port : u->v6.sin6_port);
  if (inet_ntop(u->s.sa_family, sin_addr, tmp, sizeof(tmp))) {
    snprintf(buffer, sz, "%s:%d", tmp, port);
    return 1;
  }
  buffer[0] = '\0';
  return 0;
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Out of descriptors: the connection waits in the backlog while the
// listener is left unwatched for a while. The owner hears of it once per
// episode, which ends with the next accepted connection. 1 when reported.
int pause_accepting(socket_server *ss, struct socket *s, int err, socket_message *result) {
  if (!s->accept_paused && enable_read(ss, s, false) == 0) {
    s->accept_paused = true;
    ss->accept_paused++;
    ss->accept_retry_at = monotonic_ms() + ACCEPT_RETRY_MS;
  }
  if (s->accept_failing) return 0;
  s->accept_failing = true;
  set_result(result, owner(s), s->id.load(), 0, strerror(err));
  return 1;
}

// Watches the paused listeners again once their time is up.
void retry_accepting(socket_server *ss) {
  if (ss->accept_paused == 0 || monotonic_ms() < ss->accept_retry_at) return;
  for (int i = 0; i < MAX_SOCKET && ss->accept_paused > 0; i++) {
    struct socket *s = &ss->slot[i];
    if (!s->accept_paused) continue;
    s->accept_paused = false;
    ss->accept_paused--;
    enable_read(ss, s, true);
  }
}

// How long the next wait may last: until the paused listeners' retry.
int wait_timeout(socket_server *ss) {
  if (ss->accept_paused == 0) return -1;
  int64_t left = ss->accept_retry_at - monotonic_ms();
  return left > 0 ? int(left) : 0;
}

// 1: RES_ACCEPT, -1: RES_ERROR, 0: nothing to report.
int report_accept(socket_server *ss, struct socket *s, socket_message *result) {
  sockaddr_all u;
  socklen_t len = sizeof(u);
  int client_fd = accept(s->fd.load(), &u.s, &len);
  if (client_fd < 0) {
    if (errno == EMFILE || errno == ENFILE) return -pause_accepting(ss, s, errno, result);
    return 0;
  }
  s->accept_failing = false;
  int id = reserve_id(ss);
  if (id < 0) {
    close(client_fd);
    return 0;
  }
  socket_keepalive(client_fd);
  sp_nonblocking(client_fd);
  struct socket *ns = new_fd(ss, id, client_fd, PROTO_TCP, owner(s), false);
  if (ns == nullptr) {
    close(client_fd);
    return 0;
  }
  stat_read(ss, s, 1);
  ns->type.store(SLOT_ACCEPT_PENDING);
  set_result(result, owner(s), s->id.load(), id, nullptr);
  if (getname(&u, ss->buffer, sizeof(ss->buffer))) result->data = ss->buffer;
  return 1;
}

// After a request closed a socket, readiness for its slot still waiting in the
// batch is stale: the slot is free, or already reserved for a new socket.
void clear_closed_event(socket_server *ss, socket_message *result, int type) {
  if (type != RES_CLOSE && type != RES_ERROR) return;
  struct socket *s = &ss->slot[hash_id(result->id)];
  uint8_t state = s->type.load();
  if (state != SLOT_FREE && state != SLOT_RESERVED) return;
  for (int i = ss->event_index; i < ss->event_n; i++) {
    if (ss->ev[i].s == s) ss->ev[i].s = nullptr;
  }
}

// --- statistics --------------------------------------------------------------------

bool query_info(struct socket *s, socket_info *si) {
  sockaddr_all u;
  socklen_t slen = sizeof(u);
  switch (s->type.load()) {
    case SLOT_BOUND:
      si->type = SOCKINFO_BIND;
      si->name[0] = '\0';
      break;
    case SLOT_LISTENING:
      si->type = SOCKINFO_LISTEN;
      if (getsockname(s->fd.load(), &u.s, &slen) == 0) getname(&u, si->name, sizeof(si->name));
      break;
    case SLOT_CONNECTED:
      if (s->protocol.load() == PROTO_TCP) {
        si->type = SOCKINFO_TCP;
        if (getpeername(s->fd.load(), &u.s, &slen) == 0) getname(&u, si->name, sizeof(si->name));
      } else {
        si->type = SOCKINFO_UDP;
        uint8_t address[UDP_ADDRESS_SIZE];
        struct socket_lock l;
        socket_lock_init(s, &l);
        socket_lock(&l);  // the destination may be changing
        memcpy(address, s->p.udp_address, sizeof(address));
        socket_unlock(&l);
        if (udp_socket_address(s, address, &u)) getname(&u, si->name, sizeof(si->name));
      }
      break;
    default:
      return false;
  }
  si->id = s->id.load();
  si->opaque = owner(s);
  si->read = s->stat.read.load(std::memory_order_relaxed);
  si->write = s->stat.write.load(std::memory_order_relaxed);
  si->rtime = s->stat.rtime.load(std::memory_order_relaxed);
  si->wtime = s->stat.wtime.load(std::memory_order_relaxed);
  si->wbuffer = s->wb_size.load(std::memory_order_relaxed);
  si->reading = s->reading.load(std::memory_order_relaxed);
  si->writing = s->writing.load(std::memory_order_relaxed);
  return true;
}

// The addresses of host:port for TCP or UDP (`protocol`), looked up on the
// calling thread: 0, or the resolver's error code (EAI_SERVICE for a port
// out of range).
int resolve(const char *host, int port, int protocol, struct addrinfo **list) {
  *list = nullptr;
  if (port < 0 || port > 65535) return EAI_SERVICE;
  char portstr[16];
  snprintf(portstr, sizeof(portstr), "%d", port);
  struct addrinfo ai_hints;
  memset(&ai_hints, 0, sizeof(ai_hints));
  ai_hints.ai_family = AF_UNSPEC;
  assert(protocol == IPPROTO_TCP || protocol == IPPROTO_UDP);
  ai_hints.ai_socktype = protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
  ai_hints.ai_protocol = protocol;
  int status = getaddrinfo(host, portstr, &ai_hints, list);
  if (status != 0) *list = nullptr;
  return status;
}

// A socket bound to host:port, or -1 with *reason saying why.
int do_bind(const char *host, int port, int protocol, int *family, const char **reason) {
  if (port < 0 || port > 65535) {
    *reason = "invalid port";
    return -1;
  }
  if (host == nullptr || host[0] == 0) host = "0.0.0.0";
  struct addrinfo *ai_list = nullptr;
  int status = resolve(host, port, protocol, &ai_list);
  if (status != 0) {
    *reason = gai_strerror(status);
    return -1;
  }
  *family = ai_list->ai_family;
  int fd = ::socket(*family, ai_list->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = strerror(errno);
    freeaddrinfo(ai_list);
    return -1;
  }
  int reuse = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1 ||
      bind(fd, ai_list->ai_addr, ai_list->ai_addrlen) != 0) {
    *reason = strerror(errno);
    close(fd);
    freeaddrinfo(ai_list);
    return -1;
  }
  freeaddrinfo(ai_list);
  return fd;
}

void post_resumepause(socket_server *ss, char letter, uintptr_t opaque, int id) {
  request_package request;
  request.u.resumepause.id = id;
  request.u.resumepause.opaque = opaque;
  send_request(ss, &request, letter, sizeof(request.u.resumepause));
}

void post_close(socket_server *ss, uintptr_t opaque, int id, int shutdown) {
  request_package request;
  request.u.close.id = id;
  request.u.close.shutdown = shutdown;
  request.u.close.opaque = opaque;
  send_request(ss, &request, 'K', sizeof(request.u.close));
}

void post_send(socket_server *ss, char letter, int id, int counted, const void *buffer, size_t sz) {
  request_package request;
  request.u.send.id = id;
  request.u.send.counted = counted;
  request.u.send.buffer = buffer;
  request.u.send.sz = sz;
  send_request(ss, &request, letter, sizeof(request.u.send));
}

// Lowers the count raised by socket_server_udp_connect when no request
// follows; under the lock so the slot cannot be reused meanwhile.
void cancel_udpconnecting(struct socket *s, int id) {
  struct socket_lock l;
  socket_lock_init(s, &l);
  socket_lock(&l);
  if (!socket_invalid(s, id)) s->udpconnecting.fetch_sub(1);
  socket_unlock(&l);
}

}  // namespace

// --- the exported interface ------------------------------------------------------------

struct socket_server *socket_server_create(uint64_t time, socket_server_report report, void *ud) {
  int efd = sp_create();
  if (sp_invalid(efd)) {
    report_to(report, ud, "socket-server: create event pool failed.");
    return nullptr;
  }
  int fd[2];
  if (pipe2(fd, O_CLOEXEC)) {
    sp_release(efd);
    report_to(report, ud, "socket-server: create socket pair failed.");
    return nullptr;
  }
  if (sp_add(efd, fd[0], nullptr)) {
    report_to(report, ud, "socket-server: can't add server fd to event pool.");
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
  for (int i = 0; i < MAX_SOCKET; i++) spinlock_init(&ss->slot[i].dw_lock);
  fcntl(fd[1], F_SETPIPE_SZ, CONTROL_PIPE_SIZE);
  return ss;
}

void socket_server_updatetime(struct socket_server *ss, uint64_t time) {
  ss->time.store(time, std::memory_order_relaxed);  // only stamps counters
}

void socket_server_release(struct socket_server *ss) {
  socket_message dummy;
  for (int i = 0; i < MAX_SOCKET; i++) {
    struct socket *s = &ss->slot[i];
    if (s->type.load() != SLOT_RESERVED) {
      struct socket_lock l;
      socket_lock_init(s, &l);
      force_close(ss, s, &l, &dummy);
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
      if (has_cmd(ss)) {
        int type = ctrl_cmd(ss, result);
        if (type != RES_NONE) {
          clear_closed_event(ss, result, type);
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
    event *e = &ss->ev[ss->event_index++];
    struct socket *s = (struct socket *)e->s;
    if (s == nullptr) continue;  // the control pipe: looked at through checkctrl
    struct socket_lock l;
    socket_lock_init(s, &l);
    switch (s->type.load()) {
      case SLOT_CONNECTING:
        return report_connect(ss, s, &l, result);
      case SLOT_LISTENING: {
        int ok = report_accept(ss, s, result);
        if (ok > 0) return RES_ACCEPT;
        if (ok < 0) return RES_ERROR;
        break;
      }
      case SLOT_FREE:
      case SLOT_RESERVED:  // stale readiness of a slot closed and taken again
        report(ss, "socket-server: invalid socket");
        break;
      default:
        if (e->read) {
          int type;
          if (s->protocol.load() == PROTO_TCP) {
            type = forward_message_tcp(ss, s, &l, result);
          } else {
            type = forward_message_udp(ss, s, &l, result);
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
          int type = send_buffer(ss, s, &l, result);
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
          force_close(ss, s, &l, result);
          result->data = const_cast<char *>(err);
          return RES_ERROR;
        }
        break;
    }
  }
}

void socket_server_exit(struct socket_server *ss) {
  request_package request;
  send_request(ss, &request, 'X', 0);
}

void socket_server_close(struct socket_server *ss, uintptr_t opaque, int id) { post_close(ss, opaque, id, 0); }

void socket_server_shutdown(struct socket_server *ss, uintptr_t opaque, int id) { post_close(ss, opaque, id, 1); }

void socket_server_start(struct socket_server *ss, uintptr_t opaque, int id) {
  post_resumepause(ss, 'R', opaque, id);
}

void socket_server_pause(struct socket_server *ss, uintptr_t opaque, int id) {
  post_resumepause(ss, 'S', opaque, id);
}

void socket_server_nodelay(struct socket_server *ss, int id) {
  request_package request;
  request.u.setopt.id = id;
  request.u.setopt.what = TCP_NODELAY;
  request.u.setopt.value = 1;
  send_request(ss, &request, 'T', sizeof(request.u.setopt));
}

void socket_server_halfopen(struct socket_server *ss, int id) { post_resumepause(ss, 'H', 0, id); }

int socket_server_connect(struct socket_server *ss, uintptr_t opaque, const char *addr, int port) {
  int id = reserve_id(ss);
  if (id < 0) return -1;
  // Resolved here: a slow lookup holds up its caller, never every socket.
  request_package request;
  request.u.open.opaque = opaque;
  request.u.open.id = id;
  request.u.open.error = resolve(addr, port, IPPROTO_TCP, &request.u.open.list);
  send_request(ss, &request, 'O', sizeof(request.u.open));
  return id;
}

int socket_server_listen(struct socket_server *ss, uintptr_t opaque, const char *addr, int port, int backlog) {
  return socket_server_listen_reason(ss, opaque, addr, port, backlog, nullptr);
}

int socket_server_listen_reason(struct socket_server *ss, uintptr_t opaque, const char *addr, int port, int backlog,
                                const char **reason) {
  const char *why = nullptr;
  int family;
  int fd = do_bind(addr, port, IPPROTO_TCP, &family, &why);
  if (fd >= 0 && listen(fd, backlog) == -1) {
    why = strerror(errno);
    close(fd);
    fd = -1;
  }
  int id = -1;
  if (fd >= 0) {
    id = reserve_id(ss);
    if (id < 0) {
      why = "reach orvane socket number limit";
      close(fd);
    }
  }
  if (id < 0) {
    if (reason) *reason = why;
    return -1;
  }
  request_package request;
  request.u.listen.opaque = opaque;
  request.u.listen.id = id;
  request.u.listen.fd = fd;
  send_request(ss, &request, 'L', sizeof(request.u.listen));
  return id;
}

int socket_server_bind(struct socket_server *ss, uintptr_t opaque, int fd) {
  int id = reserve_id(ss);
  if (id < 0) return -1;
  request_package request;
  request.u.bind.opaque = opaque;
  request.u.bind.id = id;
  request.u.bind.fd = fd;
  send_request(ss, &request, 'B', sizeof(request.u.bind));
  return id;
}

int socket_server_send(struct socket_server *ss, const struct socket_sendbuffer *buf) {
  if (!sendbuffer_supported(ss, buf)) return -1;
  int id = buf->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) {
    free_buffer(ss, buf);
    return -1;
  }
  struct socket_lock l;
  socket_lock_init(s, &l);
  if (can_direct_write(s, id) && socket_trylock(&l)) {
    if (can_direct_write(s, id)) {  // again, under the lock
      send_object so;
      send_object_init_from_sendbuffer(ss, &so, buf);
      ssize_t n;
      if (s->protocol.load() == PROTO_TCP) {
        n = write(s->fd.load(), so.buffer, so.sz);
      } else {
        sockaddr_all sa;
        socklen_t sasz = udp_socket_address(s, s->p.udp_address, &sa);
        if (sasz == 0) {
          report(ss, "socket-server : set udp (%d) address first.", id);
          socket_unlock(&l);
          so.free_func(const_cast<void *>(buf->buffer));
          return -1;
        }
        n = sendto(s->fd.load(), so.buffer, so.sz, 0, &sa.s, sasz);
      }
      if (n < 0) n = 0;  // the socket thread will try again
      stat_write(ss, s, (uint64_t)n);
      if ((size_t)n == so.sz) {
        socket_unlock(&l);
        so.free_func(const_cast<void *>(buf->buffer));
        return 0;
      }
      size_t sz;
      s->dw_buffer.store(clone_buffer(buf, &sz));
      s->dw_size = sz;
      s->dw_offset = (int)n;
      socket_unlock(&l);
      // The remainder alone keeps direct writes off until the flush takes it
      // over, so the in-flight count is not raised for this trigger.
      post_send(ss, 'W', id, 0, nullptr, 0);
      return 0;
    }
    socket_unlock(&l);
  }
  int counted = inc_sending_ref(s, id) ? 1 : 0;
  size_t sz;
  const void *buffer = clone_buffer(buf, &sz);
  post_send(ss, 'D', id, counted, buffer, sz);
  return 0;
}

int socket_server_send_lowpriority(struct socket_server *ss, const struct socket_sendbuffer *buf) {
  if (!sendbuffer_supported(ss, buf)) return -1;
  int id = buf->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) {
    free_buffer(ss, buf);
    return -1;
  }
  int counted = inc_sending_ref(s, id) ? 1 : 0;
  size_t sz;
  const void *buffer = clone_buffer(buf, &sz);
  post_send(ss, 'P', id, counted, buffer, sz);
  return 0;
}

int socket_server_udp(struct socket_server *ss, uintptr_t opaque, const char *addr, int port) {
  int fd;
  int family;
  if (port != 0 || addr != nullptr) {
    const char *reason;
    fd = do_bind(addr, port, IPPROTO_UDP, &family, &reason);
    if (fd < 0) return -1;
  } else {
    family = AF_INET;
    fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
  }
  sp_nonblocking(fd);
  int id = reserve_id(ss);
  if (id < 0) {
    close(fd);
    return -1;
  }
  request_package request;
  request.u.udp.id = id;
  request.u.udp.fd = fd;
  request.u.udp.family = family;
  request.u.udp.opaque = opaque;
  send_request(ss, &request, 'U', sizeof(request.u.udp));
  return id;
}

int socket_server_udp_connect(struct socket_server *ss, int id, const char *addr, int port) {
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) return -1;
  {
    struct socket_lock l;
    socket_lock_init(s, &l);
    socket_lock(&l);
    if (socket_invalid(s, id)) {
      socket_unlock(&l);
      return -1;
    }
    s->udpconnecting.fetch_add(1);
    socket_unlock(&l);
  }
  struct addrinfo *ai_list = nullptr;
  if (resolve(addr, port, IPPROTO_UDP, &ai_list) != 0) {
    cancel_udpconnecting(s, id);
    return -1;
  }
  request_package request;
  request.u.set_udp.id = id;
  int protocol;
  if (ai_list->ai_family == AF_INET) {
    protocol = PROTO_UDP4;
  } else if (ai_list->ai_family == AF_INET6) {
    protocol = PROTO_UDP6;
  } else {
    freeaddrinfo(ai_list);
    cancel_udpconnecting(s, id);
    return -1;
  }
  sockaddr_all sa;
  memcpy(&sa, ai_list->ai_addr, ai_list->ai_addrlen);
  int addrsz = gen_udp_address(protocol, &sa, request.u.set_udp.address);
  freeaddrinfo(ai_list);
  send_request(ss, &request, 'C', (int)(sizeof(request.u.set_udp) - sizeof(request.u.set_udp.address) + addrsz));
  return 0;
}

int socket_server_udp_send(struct socket_server *ss, const char *address, const struct socket_sendbuffer *buf) {
  if (!sendbuffer_supported(ss, buf)) return -1;
  int id = buf->id;
  struct socket *s = &ss->slot[hash_id(id)];
  if (socket_invalid(s, id)) {
    free_buffer(ss, buf);
    return -1;
  }
  const uint8_t *udp_address = (const uint8_t *)address;
  int addrsz;
  switch (udp_address[0]) {
    case PROTO_UDP4:
      addrsz = 7;
      break;
    case PROTO_UDP6:
      addrsz = 19;
      break;
    default:
      free_buffer(ss, buf);
      return -1;
  }
  struct socket_lock l;
  socket_lock_init(s, &l);
  if (can_direct_write(s, id) && socket_trylock(&l)) {
    if (can_direct_write(s, id)) {
      send_object so;
      send_object_init_from_sendbuffer(ss, &so, buf);
      sockaddr_all sa;
      socklen_t sasz = udp_socket_address(s, udp_address, &sa);
      if (sasz == 0) {
        socket_unlock(&l);
        so.free_func(const_cast<void *>(buf->buffer));
        return -1;
      }
      ssize_t n = sendto(s->fd.load(), so.buffer, so.sz, 0, &sa.s, sasz);
      if (n >= 0) {
        stat_write(ss, s, (uint64_t)n);
        socket_unlock(&l);
        so.free_func(const_cast<void *>(buf->buffer));
        return 0;
      }
    }
    socket_unlock(&l);
  }
  request_package request;
  request.u.send_udp.send.id = id;
  request.u.send_udp.send.counted = 0;  // datagrams are not counted
  request.u.send_udp.send.buffer = clone_buffer(buf, &request.u.send_udp.send.sz);
  memcpy(request.u.send_udp.address, udp_address, addrsz);
  send_request(ss, &request, 'A', (int)(sizeof(request.u.send_udp.send) + addrsz));
  return 0;
}

const char *socket_server_udp_address(struct socket_server *, const struct socket_message *msg, int *addrsz) {
  const uint8_t *address = (const uint8_t *)(msg->data + msg->ud);
  switch (address[0]) {
    case PROTO_UDP4:
      *addrsz = 7;
      break;
    case PROTO_UDP6:
      *addrsz = 19;
      break;
    default:
      return nullptr;
  }
  return (const char *)address;
}

struct socket_info *socket_info_create(struct socket_info *last) {
  socket_info *si = (socket_info *)calloc(1, sizeof(socket_info));
  si->next = last;
  return si;
}

void socket_info_release(struct socket_info *si) {
  while (si) {
    socket_info *temp = si;
    si = si->next;
    free(temp);
  }
}

struct socket_info *socket_server_info(struct socket_server *ss) {
  socket_info *si = nullptr;
  for (int i = 0; i < MAX_SOCKET; i++) {
    struct socket *s = &ss->slot[i];
    int id = s->id.load();
    socket_info temp;
    memset(&temp, 0, sizeof(temp));
    if (query_info(s, &temp) && s->id.load() == id) {
      si = socket_info_create(si);
      temp.next = si->next;
      *si = temp;
    }
  }
  return si;
}
