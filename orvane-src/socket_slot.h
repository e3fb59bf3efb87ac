// The socket server's records: the server itself, its 65,536 slots and
// their send queues, and the operations on one slot that every part of the
// server shares (ids, registration, the slot lock, read and write
// interest, closing). Internal to the socket server; socket_server.h is
// its face.
#ifndef ORVANE_SOCKET_SLOT_H
#define ORVANE_SOCKET_SLOT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "socket_poll.h"
#include "socket_server.h"

constexpr int MAX_SOCKET_P = 16;
constexpr int MAX_SOCKET = 1 << MAX_SOCKET_P;
constexpr int MAX_EVENT = 64;
constexpr int MIN_READ_BUFFER = 64;
// The read size doubles while reads fill it; it stops here, so that one
// read never takes a block as large as the kernel's whole buffer.
constexpr int MAX_READ_BUFFER = 1 << 20;
constexpr int MAX_UDP_PACKAGE = 65535;
constexpr int UDP_ADDRESS_SIZE = SOCKET_UDP_IPV6_SIZE;  // room for either encoding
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

// A UDP socket's protocol is the code of its addresses' encoding.
enum : uint8_t { PROTO_TCP = 0, PROTO_UDP4 = SOCKET_UDP_IPV4, PROTO_UDP6 = SOCKET_UDP_IPV6, PROTO_NONE = 255 };
enum { PRIO_HIGH = 0, PRIO_LOW = 1 };

inline int hash_id(int id) { return id & (MAX_SOCKET - 1); }
inline uint32_t id_tag16(int id) { return (uint32_t)id >> MAX_SOCKET_P; }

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

struct write_queue {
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
struct socket_slot {
  std::atomic<uintptr_t> opaque{0};
  write_queue high;
  write_queue low;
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
  // The slot lock. A mutex, not a spinlock, because its holders make system
  // calls under it: the direct write's write(), the socket thread's flush of
  // a whole queue, close(), getsockname(). Those who must wait for it (the
  // socket thread closing or re-aiming the socket, a statistics reader) then
  // sleep instead of burning a core for the length of the call. A direct
  // writer never waits: it only tries the lock and, when it is held, queues
  // through the socket thread (see direct_write). Uncontended, taking and
  // releasing it is one atomic operation each way, as with a spinlock.
  std::mutex dw_lock;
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
  poll_event ev[MAX_EVENT]{};
  struct socket_slot slot[MAX_SOCKET];
  char buffer[128]{};
  uint8_t udpbuffer[MAX_UDP_PACKAGE]{};
  // Listeners waiting to accept again, and when (monotonic milliseconds).
  int accept_paused = 0;
  int64_t accept_retry_at = 0;
};

// The slot lock as one holder uses it (see slot_lock).
struct slot_hold {
  std::mutex *lock;
  int count;
};

// Reports one line through the server's report function.
__attribute__((format(printf, 2, 3))) void socket_report(socket_server *ss, const char *fmt, ...);
__attribute__((format(printf, 3, 4))) void socket_report_to(socket_server_report fn, void *ud, const char *fmt, ...);

// Only the socket thread changes the owner; other readers are statistics.
inline uintptr_t slot_owner(struct socket_slot *s) { return s->opaque.load(std::memory_order_relaxed); }

// Every result names the owner to address, the socket, a count and a text.
inline void set_result(socket_message *result, uintptr_t opaque, int id, int ud, const char *data) {
  result->opaque = opaque;
  result->id = id;
  result->ud = ud;
  result->data = const_cast<char *>(data);
}

// Whether slot s no longer holds socket id (freed, or taken by another id).
inline bool slot_invalid(struct socket_slot *s, int id) {
  return s->id.load() != id || s->type.load() == SLOT_FREE;
}

// The slot of id, whatever it holds now.
inline socket_slot *slot_at(socket_server *ss, int id) { return &ss->slot[hash_id(id)]; }

// The slot of id while it holds that socket, else null.
inline socket_slot *slot_of(socket_server *ss, int id) {
  socket_slot *s = slot_at(ss, id);
  return slot_invalid(s, id) ? nullptr : s;
}

// The slot lock through a hold on the caller's stack, which counts how often
// its holder took it: the socket thread's flush may close the slot while it
// holds the lock. slot_trylock: 0 when another thread holds it.
void slot_hold_init(struct socket_slot *s, struct slot_hold *l);
void slot_lock(struct slot_hold *l);
int slot_trylock(struct slot_hold *l);
void slot_unlock(struct slot_hold *l);

// Traffic counters: n bytes (for a listener, connections) and the time.
void slot_count_read(socket_server *ss, struct socket_slot *s, uint64_t n);
void slot_count_write(socket_server *ss, struct socket_slot *s, uint64_t n);
void socket_keepalive(int fd);

// Both send queues are empty.
bool slot_queues_empty(struct socket_slot *s);
// Neither a queue nor a direct-write remainder holds bytes.
bool slot_nothing_queued(struct socket_slot *s);
// Besides, no posted send is on its way to a queue.
bool slot_no_sends_pending(struct socket_slot *s);

// Socket thread: turns read or write interest on or off; 0, or the failure
// of the epoll change.
int slot_enable_write(socket_server *ss, struct socket_slot *s, bool enable);
int slot_enable_read(socket_server *ss, struct socket_slot *s, bool enable);

// Any thread: a fresh id whose slot is now SLOT_RESERVED, or -1 when the
// table is full.
int slot_reserve(socket_server *ss);
// Socket thread: registers fd in the reserved slot of id (state still
// SLOT_RESERVED; the caller sets the final one), or null (slot freed).
struct socket_slot *slot_register(socket_server *ss, int id, int fd, int protocol, uintptr_t opaque, bool reading);
// Releases a payload handed to the server: a user object through the
// installed interface, a heap block with free().
void payload_release(socket_server *ss, const void *buffer, bool userobject);
// Releases every entry of a send queue and empties it.
void queue_free(socket_server *ss, write_queue *list);

// Socket thread: closes the slot at once, releasing everything it holds,
// and fills result (id, owner) for the caller to report.
void slot_close(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result);

#endif
