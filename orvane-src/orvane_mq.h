// Messages and service queues: one growable ring per service, and the one
// global run queue through which workers take queues that hold work, and on
// which idle workers wait until a queue is linked.
#ifndef ORVANE_MQ_H
#define ORVANE_MQ_H

#include <cstddef>
#include <atomic>
#include <cstdint>

#include "spinlock.h"

struct orvane_message {
  uint32_t source;  // sender's handle; 0 when the node itself sends
  int32_t session;  // pairs a request with its response; 0 when none is expected
  void *data;       // payload, owned by whoever holds the message
  uint64_t sz;      // payload length in the low 56 bits, message type in the top 8
};

constexpr int MESSAGE_TYPE_SHIFT = 56;
constexpr uint64_t MESSAGE_TYPE_MASK = 0x00FFFFFFFFFFFFFFULL;  // the length bits

inline uint64_t orvane_message_pack(size_t length, int type) {
  return static_cast<uint64_t>(length) | (static_cast<uint64_t>(type) << MESSAGE_TYPE_SHIFT);
}
inline int orvane_message_type(uint64_t sz) { return static_cast<int>(sz >> MESSAGE_TYPE_SHIFT); }
inline size_t orvane_message_length(uint64_t sz) { return static_cast<size_t>(sz & MESSAGE_TYPE_MASK); }

struct mq_lanes;

// One service's queue: a ring that only grows (by doubling) and never rests
// full. `in_global` is 1 while the queue is on the run queue, held by a
// worker, or new and not yet activated; a push to an idle queue schedules it.
//
// A queue that many threads push to at once opens lanes: once a push finds
// the lock taken, every later push goes to one of several rings with locks
// of their own, chosen by the sending service (the pushing thread's current
// handle), so that senders no longer all wait for one lock and each
// sender's messages stay in the order it sent them, in its lane. The holder takes what the ring still holds first (all of it older
// than anything in a lane), then from the lanes.
struct message_queue {
  spinlock lock;  // guards every field but `overload`, `next` and the lanes' contents
  uint32_t handle;
  int cap;
  int head;
  int tail;
  int release;             // 1 once the service is gone and the queue waits to be freed
  // Written under `lock`; read without it by pushes into lanes, hence
  // accessed atomically (std::atomic_ref) where lanes are involved.
  int in_global;
  int overload;            // a length that crossed the threshold, not yet reported
  int overload_threshold;
  // Messages the holding worker has taken out in a batch and not yet
  // delivered: still waiting as far as the length is concerned. Written by
  // that worker only.
  std::atomic<int> in_hand;
  orvane_message *queue;
  message_queue *next;     // link in the global run queue
  // Null until pushes contend; set once, under `lock`, and kept.
  std::atomic<mq_lanes *> lanes;
};

typedef void (*message_drop)(orvane_message *, void *);

void orvane_mq_init();
void orvane_globalmq_push(message_queue *q);
message_queue *orvane_globalmq_pop();

// Waiting for work. A link into the run queue wakes one sleeping worker
// when the queues waiting there outnumber the workers that will look for
// them by themselves: a worker that links a queue while it delivers will
// take a queue once its delivery ends, so only a second waiting queue needs
// another worker; a link made by any other thread (socket, timer, a thread
// of a module) needs one as soon as a queue waits. Nothing polls: a worker
// sleeps only after seeing the run queue empty, and every link after that
// sees it asleep.
//
// Links q as a worker that already holds its next queue: q then needs
// another worker as soon as it waits.
void orvane_globalmq_requeue(message_queue *q);
// A worker's first take after it had nothing to do (it may just have been
// woken): orvane_globalmq_pop, and when more queues wait than the one it
// takes, one more sleeping worker is woken for them.
message_queue *orvane_globalmq_take();
// Marks the calling thread as a worker.
void orvane_globalmq_worker();
// A worker with nothing to do: sleeps until a link wakes it or the node
// stops; returns at once when a queue is waiting or the stop was asked.
void orvane_globalmq_wait();
// Called by the timer thread once per look at the clock: wakes a sleeping
// worker when the queue at the head of the run queue is the one that was
// there at the previous call. That queue was linked by a worker which
// counted on taking it itself and is still busy in a long callback.
void orvane_globalmq_nudge();
// Workers asleep in orvane_globalmq_wait.
int orvane_globalmq_sleeping();
// Asks every worker to stop and wakes the sleeping ones.
void orvane_globalmq_stop();
bool orvane_globalmq_stopping();

message_queue *orvane_mq_create(uint32_t handle);
uint32_t orvane_mq_handle(message_queue *q);
int orvane_mq_length(message_queue *q);
int orvane_mq_overload(message_queue *q);
void orvane_mq_push(message_queue *q, orvane_message *message);
// orvane_mq_push in two steps, for callers that hold a lock of their own
// around the first: enqueue returns what the wake needs (0 when the queue
// was scheduled already), the wake-up is done by orvane_mq_wake.
int orvane_mq_enqueue(message_queue *q, orvane_message *message);
void orvane_mq_wake(int waiting);
int orvane_mq_pop(message_queue *q, orvane_message *message);  // 0: popped, 1: empty
// Moves up to max (>= 1) of the oldest messages into out, oldest first,
// under one acquisition of the lock: as many pops in a row would, overload
// included. Returns how many; 0 when the queue was empty, which idles it as
// an empty pop does. *left gets the number still queued.
int orvane_mq_pop_batch(message_queue *q, orvane_message *out, int max, int *left);
// Idles q if it is empty, as an empty pop does: true then, false (and q
// untouched) when messages wait.
bool orvane_mq_idle_if_empty(message_queue *q);
void orvane_mq_mark_release(message_queue *q);
void orvane_mq_release(message_queue *q, message_drop drop, void *ud);

#endif
