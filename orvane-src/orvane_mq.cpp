#include "orvane_mq.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int DEFAULT_QUEUE_SIZE = 64;
static constexpr int MQ_OVERLOAD = 1024;

struct global_queue {
  spinlock lock;
  message_queue *head;
  message_queue *tail;
  // Linked queues. Changed under `lock`; read without it to decide whether
  // to sleep or to wake, which is why the changes and those reads are
  // sequentially consistent (see orvane_globalmq_wait).
  std::atomic<int> length;
  std::atomic<int> sleeping;  // workers in orvane_globalmq_wait
  // A signalled worker has not yet come back to look at the run queue: no
  // second one is woken meanwhile, since that one passes work on when it
  // finds more than it takes (orvane_globalmq_take). Burst after burst of
  // links then wakes workers one by one, as the work proves to need them,
  // instead of all at once onto the same few queues.
  std::atomic<bool> waking;
  std::atomic<bool> stop;
  pthread_mutex_t mutex;      // pairs with `cond`; held to sleep and to signal
  pthread_cond_t cond;
  int waiters;                // workers inside pthread_cond_wait (under `mutex`)
};

static global_queue *Q = nullptr;

// Set on worker threads: a link they make will be served by themselves.
static thread_local bool WORKER = false;

void orvane_mq_init() {
  Q = new global_queue{};
  if (pthread_mutex_init(&Q->mutex, nullptr)) {
    fprintf(stderr, "Init mutex error");
    exit(1);
  }
  if (pthread_cond_init(&Q->cond, nullptr)) {
    fprintf(stderr, "Init cond error");
    exit(1);
  }
}

// Links q and returns the run queue's new length.
static int link_queue(message_queue *q) {
  spinlock_guard g(&Q->lock);
  assert(q->next == nullptr);
  if (Q->tail) {
    Q->tail->next = q;
    Q->tail = q;
  } else {
    Q->head = Q->tail = q;
  }
  return Q->length.fetch_add(1, std::memory_order_seq_cst) + 1;
}

// What the calling thread will take from the run queue by itself.
static int served_here() { return WORKER ? 1 : 0; }

// Wakes one sleeping worker when `waiting` queues are more than `served`.
static void wake_for(int waiting, int served) {
  if (waiting <= served) return;
  if (Q->sleeping.load(std::memory_order_seq_cst) == 0) return;
  if (Q->waking.load(std::memory_order_seq_cst)) return;
  // Under the mutex: a worker between its last look at the run queue and
  // its wait holds it, so the signal cannot fall between the two.
  pthread_mutex_lock(&Q->mutex);
  if (Q->waiters > 0 && !Q->waking.load(std::memory_order_relaxed)) {
    Q->waking.store(true, std::memory_order_seq_cst);
    pthread_cond_signal(&Q->cond);
  }
  pthread_mutex_unlock(&Q->mutex);
}

void orvane_globalmq_push(message_queue *q) { wake_for(link_queue(q), served_here()); }

void orvane_globalmq_requeue(message_queue *q) { wake_for(link_queue(q), 0); }

message_queue *orvane_globalmq_pop() {
  // Nothing linked: no need to take the lock to learn it.
  if (Q->length.load(std::memory_order_relaxed) == 0) return nullptr;
  spinlock_guard g(&Q->lock);
  message_queue *mq = Q->head;
  if (mq) {
    Q->head = mq->next;
    if (Q->head == nullptr) {
      assert(mq == Q->tail);
      Q->tail = nullptr;
    }
    mq->next = nullptr;
    Q->length.fetch_sub(1, std::memory_order_seq_cst);
  }
  return mq;
}

message_queue *orvane_globalmq_take() {
  message_queue *q = orvane_globalmq_pop();
  if (q) wake_for(Q->length.load(std::memory_order_seq_cst), 0);
  return q;
}

void orvane_globalmq_worker() { WORKER = true; }

void orvane_globalmq_wait() {
  if (pthread_mutex_lock(&Q->mutex) != 0) return;  // the caller just looks again
  // The count goes up before the last look at the run queue, and a link
  // counts the queue before it reads the count: one of the two sees the
  // other, so either this worker sees the queue or the link sees it asleep.
  Q->sleeping.fetch_add(1, std::memory_order_seq_cst);
  if (!Q->stop.load(std::memory_order_relaxed) && Q->length.load(std::memory_order_seq_cst) == 0) {
    Q->waiters++;
    pthread_cond_wait(&Q->cond, &Q->mutex);  // a spurious return costs one empty turn
    Q->waiters--;
    // Back to look (whether signalled or not): the next wake may go out.
    // Cleared before this worker takes a queue, so a link that still saw
    // it set is seen by that take.
    Q->waking.store(false, std::memory_order_seq_cst);
  }
  Q->sleeping.fetch_sub(1, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&Q->mutex) != 0) {
    fprintf(stderr, "unlock mutex error");
    exit(1);
  }
}

void orvane_globalmq_nudge() {
  static message_queue *seen = nullptr;  // the timer thread's own
  message_queue *head = nullptr;
  if (Q->length.load(std::memory_order_relaxed) != 0) {
    spinlock_guard g(&Q->lock);
    head = Q->head;
  }
  // Only compared, never followed: the queue may be gone since.
  bool stuck = head != nullptr && head == seen;
  seen = head;
  if (stuck) wake_for(1, 0);
}

int orvane_globalmq_sleeping() { return Q->sleeping.load(std::memory_order_relaxed); }

void orvane_globalmq_stop() {
  pthread_mutex_lock(&Q->mutex);
  Q->stop.store(true, std::memory_order_relaxed);
  pthread_cond_broadcast(&Q->cond);
  pthread_mutex_unlock(&Q->mutex);
}

bool orvane_globalmq_stopping() { return Q->stop.load(std::memory_order_relaxed); }

message_queue *orvane_mq_create(uint32_t handle) {
  auto *q = new message_queue{};
  q->handle = handle;
  q->cap = DEFAULT_QUEUE_SIZE;
  q->head = 0;
  q->tail = 0;
  q->release = 0;
  // A new queue counts as scheduled so that pushes made while the service is
  // still initialising do not put it on the run queue; creation links it once
  // the service is ready.
  q->in_global = 1;
  q->overload = 0;
  q->overload_threshold = MQ_OVERLOAD;
  q->queue = static_cast<orvane_message *>(malloc(sizeof(orvane_message) * q->cap));
  q->next = nullptr;
  return q;
}

static void free_queue(message_queue *q) {
  assert(q->next == nullptr);
  free(q->queue);
  delete q;
}

uint32_t orvane_mq_handle(message_queue *q) { return q->handle; }

static int queue_length(const message_queue *q) {
  int n = q->tail - q->head;
  return n < 0 ? n + q->cap : n;
}

int orvane_mq_length(message_queue *q) {
  spinlock_guard g(&q->lock);
  return queue_length(q) + q->in_hand.load(std::memory_order_relaxed);
}

int orvane_mq_overload(message_queue *q) {
  if (q->overload) {
    int overload = q->overload;
    q->overload = 0;
    return overload;
  }
  return 0;
}

int orvane_mq_pop_batch(message_queue *q, orvane_message *out, int max, int *left) {
  spinlock_guard g(&q->lock);
  int length = queue_length(q);
  if (length == 0) {
    q->overload_threshold = MQ_OVERLOAD;
    q->in_global = 0;
    *left = 0;
    return 0;
  }
  int n = length < max ? length : max;
  // Up to two runs of the ring: from head to its end, then from its start.
  int first = q->cap - q->head < n ? q->cap - q->head : n;
  memcpy(out, q->queue + q->head, sizeof(orvane_message) * first);
  memcpy(out + first, q->queue, sizeof(orvane_message) * (n - first));
  q->head = (q->head + n) % q->cap;
  *left = length - n;
  // Pops one by one would have seen the longest remainder after the first.
  int after_first = length - 1;
  while (after_first > q->overload_threshold) {
    q->overload = after_first;
    q->overload_threshold *= 2;
  }
  return n;
}

bool orvane_mq_idle_if_empty(message_queue *q) {
  spinlock_guard g(&q->lock);
  if (q->head != q->tail) return false;
  q->overload_threshold = MQ_OVERLOAD;
  q->in_global = 0;
  return true;
}

int orvane_mq_pop(message_queue *q, orvane_message *message) {
  int left;
  return orvane_mq_pop_batch(q, message, 1, &left) ? 0 : 1;
}

static void expand_queue(message_queue *q) {
  auto *grown = static_cast<orvane_message *>(malloc(sizeof(orvane_message) * q->cap * 2));
  for (int i = 0; i < q->cap; i++) grown[i] = q->queue[(q->head + i) % q->cap];
  q->head = 0;
  q->tail = q->cap;
  q->cap *= 2;
  free(q->queue);
  q->queue = grown;
}

void orvane_mq_push(message_queue *q, orvane_message *message) {
  orvane_mq_wake(orvane_mq_enqueue(q, message));
}

void orvane_mq_wake(int waiting) {
  if (waiting) wake_for(waiting, served_here());
}

int orvane_mq_enqueue(message_queue *q, orvane_message *message) {
  assert(message);
  spinlock_lock(&q->lock);
  q->queue[q->tail] = *message;
  if (++q->tail >= q->cap) q->tail = 0;
  if (q->head == q->tail) expand_queue(q);
  int waiting = 0;
  if (q->in_global == 0) {
    q->in_global = 1;
    // Linked under the queue's lock, so no pop can idle it in between.
    waiting = link_queue(q);
  }
  spinlock_unlock(&q->lock);
  // Woken for after the unlock: a wake-up may take a system call.
  return waiting;
}

void orvane_mq_mark_release(message_queue *q) {
  spinlock_lock(&q->lock);
  assert(q->release == 0);
  q->release = 1;
  int waiting = q->in_global != 1 ? link_queue(q) : 0;
  spinlock_unlock(&q->lock);
  if (waiting) wake_for(waiting, served_here());
}

void orvane_mq_release(message_queue *q, message_drop drop, void *ud) {
  spinlock_lock(&q->lock);
  if (q->release) {
    spinlock_unlock(&q->lock);
    orvane_message msg;
    while (orvane_mq_pop(q, &msg) == 0) drop(&msg, ud);
    free_queue(q);
  } else {
    int waiting = link_queue(q);
    spinlock_unlock(&q->lock);
    wake_for(waiting, served_here());
  }
}
