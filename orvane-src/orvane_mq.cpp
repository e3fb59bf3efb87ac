#include "orvane_mq.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

static constexpr int DEFAULT_QUEUE_SIZE = 64;
static constexpr int MQ_OVERLOAD = 1024;
static constexpr int MQ_LANES = 8;

// One lane: a growable ring of its own, filled under its own lock by the
// senders whose handles hash to it, emptied by the queue's holder.
struct alignas(64) mq_lane {
  spinlock lock;
  int cap = 0;
  int head = 0;
  int tail = 0;
  orvane_message *ring = nullptr;  // allocated by the first push
  // Messages in the ring. Changed under `lock`; read without it, by the
  // holder deciding whether the queue is empty (sequentially consistent,
  // against the push's look at `in_global`: see lane_push).
  std::atomic<int> count{0};
};

struct mq_lanes {
  mq_lane lane[MQ_LANES];
  int next_pop = 0;  // the lane the holder starts from next time (holder only)
};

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

static global_queue *RUN_QUEUE = nullptr;

// Set on worker threads: a link they make will be served by themselves.
static thread_local bool WORKER = false;

void orvane_mq_init() {
  RUN_QUEUE = new global_queue{};
  if (pthread_mutex_init(&RUN_QUEUE->mutex, nullptr)) {
    fprintf(stderr, "Init mutex error");
    exit(1);
  }
  if (pthread_cond_init(&RUN_QUEUE->cond, nullptr)) {
    fprintf(stderr, "Init cond error");
    exit(1);
  }
}

// Links q and returns the run queue's new length.
static int link_queue(message_queue *q) {
  spinlock_guard g(&RUN_QUEUE->lock);
  assert(q->next == nullptr);
  if (RUN_QUEUE->tail) {
    RUN_QUEUE->tail->next = q;
    RUN_QUEUE->tail = q;
  } else {
    RUN_QUEUE->head = RUN_QUEUE->tail = q;
  }
  return RUN_QUEUE->length.fetch_add(1, std::memory_order_seq_cst) + 1;
}

// What the calling thread will take from the run queue by itself.
static int served_here() { return WORKER ? 1 : 0; }

// Wakes one sleeping worker when `waiting` queues are more than `served`.
static void wake_for(int waiting, int served) {
  if (waiting <= served) return;
  if (RUN_QUEUE->sleeping.load(std::memory_order_seq_cst) == 0) return;
  if (RUN_QUEUE->waking.load(std::memory_order_seq_cst)) return;
  // Under the mutex: a worker between its last look at the run queue and
  // its wait holds it, so the signal cannot fall between the two.
  pthread_mutex_lock(&RUN_QUEUE->mutex);
  if (RUN_QUEUE->waiters > 0 && !RUN_QUEUE->waking.load(std::memory_order_relaxed)) {
    RUN_QUEUE->waking.store(true, std::memory_order_seq_cst);
    pthread_cond_signal(&RUN_QUEUE->cond);
  }
  pthread_mutex_unlock(&RUN_QUEUE->mutex);
}

void orvane_globalmq_push(message_queue *q) { wake_for(link_queue(q), served_here()); }

void orvane_globalmq_requeue(message_queue *q) { wake_for(link_queue(q), 0); }

message_queue *orvane_globalmq_pop() {
  // Nothing linked: no need to take the lock to learn it.
  if (RUN_QUEUE->length.load(std::memory_order_relaxed) == 0) return nullptr;
  spinlock_guard g(&RUN_QUEUE->lock);
  message_queue *mq = RUN_QUEUE->head;
  if (mq) {
    RUN_QUEUE->head = mq->next;
    if (RUN_QUEUE->head == nullptr) {
      assert(mq == RUN_QUEUE->tail);
      RUN_QUEUE->tail = nullptr;
    }
    mq->next = nullptr;
    RUN_QUEUE->length.fetch_sub(1, std::memory_order_seq_cst);
  }
  return mq;
}

message_queue *orvane_globalmq_take() {
  message_queue *q = orvane_globalmq_pop();
  if (q) wake_for(RUN_QUEUE->length.load(std::memory_order_seq_cst), 0);
  return q;
}

void orvane_globalmq_worker() { WORKER = true; }

void orvane_globalmq_wait() {
  if (pthread_mutex_lock(&RUN_QUEUE->mutex) != 0) return;  // the caller just looks again
  // The count goes up before the last look at the run queue, and a link
  // counts the queue before it reads the count: one of the two sees the
  // other, so either this worker sees the queue or the link sees it asleep.
  RUN_QUEUE->sleeping.fetch_add(1, std::memory_order_seq_cst);
  if (!RUN_QUEUE->stop.load(std::memory_order_relaxed) && RUN_QUEUE->length.load(std::memory_order_seq_cst) == 0) {
    RUN_QUEUE->waiters++;
    pthread_cond_wait(&RUN_QUEUE->cond, &RUN_QUEUE->mutex);  // a spurious return costs one empty turn
    RUN_QUEUE->waiters--;
    // Back to look (whether signalled or not): the next wake may go out.
    // Cleared before this worker takes a queue, so a link that still saw
    // it set is seen by that take.
    RUN_QUEUE->waking.store(false, std::memory_order_seq_cst);
  }
  RUN_QUEUE->sleeping.fetch_sub(1, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&RUN_QUEUE->mutex) != 0) {
    fprintf(stderr, "unlock mutex error");
    exit(1);
  }
}

void orvane_globalmq_nudge() {
  static message_queue *seen = nullptr;  // the timer thread's own
  message_queue *head = nullptr;
  if (RUN_QUEUE->length.load(std::memory_order_relaxed) != 0) {
    spinlock_guard g(&RUN_QUEUE->lock);
    head = RUN_QUEUE->head;
  }
  // Only compared, never followed: the queue may be gone since.
  bool stuck = head != nullptr && head == seen;
  seen = head;
  if (stuck) wake_for(1, 0);
}

int orvane_globalmq_sleeping() { return RUN_QUEUE->sleeping.load(std::memory_order_relaxed); }

void orvane_globalmq_stop() {
  pthread_mutex_lock(&RUN_QUEUE->mutex);
  RUN_QUEUE->stop.store(true, std::memory_order_relaxed);
  pthread_cond_broadcast(&RUN_QUEUE->cond);
  pthread_mutex_unlock(&RUN_QUEUE->mutex);
}

bool orvane_globalmq_stopping() { return RUN_QUEUE->stop.load(std::memory_order_relaxed); }

// A block for a ring to grow into, allocated while the ring's lock is not
// held: an allocation may take the allocator's own locks or a system call,
// and every other pusher would spin for its length.
struct ring_spare {
  orvane_message *slots = nullptr;
  int cap = 0;   // messages `slots` holds
  int want = 0;  // the size the ring asked for at its last look
};

static void spare_allocate(ring_spare *spare) {
  free(spare->slots);
  spare->slots = static_cast<orvane_message *>(malloc(sizeof(orvane_message) * spare->want));
  spare->cap = spare->want;
}

// The size the ring must grow to before it takes one more message, so that
// it never rests full: 0 when it has room, a first ring's size when it has
// none yet, else twice its size.
static int ring_growth(const orvane_message *ring, int cap, int head, int tail) {
  if (ring == nullptr) return DEFAULT_QUEUE_SIZE;
  int n = tail - head;
  if (n < 0) n += cap;
  return n + 1 < cap ? 0 : cap * 2;
}

// With the ring's lock held: makes room for one more message. Growing moves
// the messages, oldest first, to the start of the spare block and leaves the
// old block in *old, for the caller to free after unlocking. When the spare
// block is not of the size wanted, returns false: the caller unlocks, calls
// spare_allocate, locks again and asks again (the ring may have changed).
static bool ring_make_room(orvane_message **ring, int *cap, int *head, int *tail, ring_spare *spare,
                           orvane_message **old) {
  int want = ring_growth(*ring, *cap, *head, *tail);
  if (want == 0) return true;
  if (spare->cap != want) {
    spare->want = want;
    return false;
  }
  int n = *ring == nullptr ? 0 : *cap - 1;
  for (int i = 0; i < n; i++) spare->slots[i] = (*ring)[(*head + i) % *cap];
  *old = *ring;
  *ring = spare->slots;
  *cap = want;
  *head = 0;
  *tail = n;
  spare->slots = nullptr;
  spare->cap = 0;
  return true;
}

// After the unlock: the blocks a push no longer needs.
static void free_unused(orvane_message *old, ring_spare *spare) {
  if (old != nullptr) free(old);
  if (spare->slots != nullptr) free(spare->slots);
}

// Stores m in a ring that ring_make_room made room in.
static void ring_store(orvane_message *ring, int cap, int head, int *tail, const orvane_message &m) {
  ring[*tail] = m;
  if (++*tail >= cap) *tail = 0;
  assert(*tail != head);
  (void)head;
}

// Moves the n oldest messages of a ring to out: up to two runs, from head
// to the ring's end, then from its start.
static void ring_take(const orvane_message *ring, int cap, int *head, orvane_message *out, int n) {
  int first = cap - *head < n ? cap - *head : n;
  memcpy(out, ring + *head, sizeof(orvane_message) * first);
  memcpy(out + first, ring, sizeof(orvane_message) * (n - first));
  *head = (*head + n) % cap;
}

static std::atomic_ref<int> in_global_of(message_queue *q) { return std::atomic_ref<int>(q->in_global); }

static int lanes_count(mq_lanes *ls) {
  int n = 0;
  for (mq_lane &l : ls->lane) n += l.count.load(std::memory_order_seq_cst);
  return n;
}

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
  if (mq_lanes *ls = q->lanes.load(std::memory_order_acquire)) {
    for (mq_lane &l : ls->lane) free(l.ring);
    delete ls;
  }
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
  mq_lanes *ls = q->lanes.load(std::memory_order_relaxed);
  return queue_length(q) + (ls ? lanes_count(ls) : 0) + q->in_hand.load(std::memory_order_relaxed);
}

int orvane_mq_overload(message_queue *q) {
  if (q->overload) {
    int overload = q->overload;
    q->overload = 0;
    return overload;
  }
  return 0;
}

// Idles q when nothing waits in it. Lock held. A push into a lane that
// raced with this is seen either by the second look at the lanes here or
// by the push's own look at `in_global` afterwards (both sequentially
// consistent), never by neither; in the first case q stays scheduled.
static bool idle_if_empty_locked(message_queue *q, mq_lanes *ls) {
  if (q->head != q->tail) return false;
  if (ls && lanes_count(ls) != 0) return false;
  in_global_of(q).store(0, std::memory_order_seq_cst);
  if (ls && lanes_count(ls) != 0) {
    in_global_of(q).store(1, std::memory_order_relaxed);
    return false;
  }
  q->overload_threshold = MQ_OVERLOAD;
  return true;
}

// Takes up to max messages from the lanes, one lane after another. Lock held.
static int take_from_lanes(mq_lanes *ls, orvane_message *out, int max) {
  int n = 0;
  for (int i = 0; i < MQ_LANES && n < max; i++) {
    mq_lane &l = ls->lane[(ls->next_pop + i) % MQ_LANES];
    if (l.count.load(std::memory_order_relaxed) == 0) continue;
    spinlock_guard g(&l.lock);
    int have = l.count.load(std::memory_order_relaxed);
    int k = have < max - n ? have : max - n;
    ring_take(l.ring, l.cap, &l.head, out + n, k);
    l.count.store(have - k, std::memory_order_seq_cst);
    n += k;
  }
  // The next take starts with the following lane: no lane waits behind a
  // busy one for long.
  ls->next_pop = (ls->next_pop + 1) % MQ_LANES;
  return n;
}

int orvane_mq_pop_batch(message_queue *q, orvane_message *out, int max, int *left) {
  spinlock_guard g(&q->lock);
  mq_lanes *ls = q->lanes.load(std::memory_order_relaxed);  // set under this lock
  int in_ring = queue_length(q);
  int length = in_ring + (ls ? lanes_count(ls) : 0);
  if (length == 0 && idle_if_empty_locked(q, ls)) {
    *left = 0;
    return 0;
  }
  // The ring first: whatever it holds is older than anything in a lane.
  int n = in_ring < max ? in_ring : max;
  ring_take(q->queue, q->cap, &q->head, out, n);
  if (n < max && ls) n += take_from_lanes(ls, out + n, max - n);
  // Not idled means something was seen waiting, and only the holder takes.
  assert(n > 0);
  if (length < n) length = n;  // lanes grew meanwhile, or the idling raced a push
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
  return idle_if_empty_locked(q, q->lanes.load(std::memory_order_relaxed));
}

int orvane_mq_pop(message_queue *q, orvane_message *message) {
  int left;
  return orvane_mq_pop_batch(q, message, 1, &left) ? 0 : 1;
}

void orvane_mq_push(message_queue *q, orvane_message *message) {
  orvane_mq_wake(orvane_mq_enqueue(q, message));
}

void orvane_mq_wake(int waiting) {
  if (waiting) wake_for(waiting, served_here());
}

// Opens q's lanes, once. The pointer is set under q's lock, so a push into
// the ring, which checks it under that lock, never follows one into a lane.
static mq_lanes *open_lanes(message_queue *q) {
  auto *fresh = new mq_lanes{};
  spinlock_guard g(&q->lock);
  mq_lanes *ls = q->lanes.load(std::memory_order_relaxed);
  if (ls) {
    delete fresh;
    return ls;
  }
  q->lanes.store(fresh, std::memory_order_release);
  return fresh;
}

// The lane of the sending service (the pushing thread's current handle,
// not the message's source, which a service may set to another's): all of
// one sender's pushes go to one lane, in the order it made them.
static int lane_of_sender() {
  return static_cast<int>((orvane_current_handle() * 0x9E3779B1u) >> 29) % MQ_LANES;
}

static int lane_push(message_queue *q, mq_lanes *ls, const orvane_message &m) {
  mq_lane &l = ls->lane[lane_of_sender()];
  ring_spare spare;
  orvane_message *old = nullptr;
  spinlock_lock(&l.lock);
  while (!ring_make_room(&l.ring, &l.cap, &l.head, &l.tail, &spare, &old)) {
    spinlock_unlock(&l.lock);
    spare_allocate(&spare);
    spinlock_lock(&l.lock);
  }
  ring_store(l.ring, l.cap, l.head, &l.tail, m);
  // Counted before the look at `in_global`: see idle_if_empty_locked.
  l.count.store(l.count.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  spinlock_unlock(&l.lock);
  free_unused(old, &spare);
  if (in_global_of(q).load(std::memory_order_seq_cst) != 0) return 0;
  spinlock_guard g(&q->lock);
  if (q->in_global != 0) return 0;
  in_global_of(q).store(1, std::memory_order_relaxed);
  return link_queue(q);
}

int orvane_mq_enqueue(message_queue *q, orvane_message *message) {
  assert(message);
  mq_lanes *ls = q->lanes.load(std::memory_order_acquire);
  if (ls == nullptr) {
    // Into the ring while nobody else pushes at the same moment; the first
    // push that has to wait for the lock opens the lanes instead.
    if (!spinlock_trylock(&q->lock)) return lane_push(q, open_lanes(q), *message);
    ring_spare spare;
    orvane_message *old = nullptr;
    // Growing lets the lock go meanwhile; a push that found it taken then
    // may have opened the lanes, which this one follows.
    while ((ls = q->lanes.load(std::memory_order_relaxed)) == nullptr &&
           !ring_make_room(&q->queue, &q->cap, &q->head, &q->tail, &spare, &old)) {
      spinlock_unlock(&q->lock);
      spare_allocate(&spare);
      spinlock_lock(&q->lock);
    }
    if (ls == nullptr) {
      ring_store(q->queue, q->cap, q->head, &q->tail, *message);
      int waiting = 0;
      if (q->in_global == 0) {
        in_global_of(q).store(1, std::memory_order_relaxed);
        // Linked under the queue's lock, so no pop can idle it in between.
        waiting = link_queue(q);
      }
      spinlock_unlock(&q->lock);
      free_unused(old, &spare);
      // Woken for after the unlock: a wake-up may take a system call.
      return waiting;
    }
    spinlock_unlock(&q->lock);
    free_unused(old, &spare);
  }
  return lane_push(q, ls, *message);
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
