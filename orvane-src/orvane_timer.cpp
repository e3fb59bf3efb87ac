// The timing wheel and the node time.
//
// A pending timeout sits in `near` when it fires within the 256-tick span of
// the present tick, otherwise in the lowest level whose span holds it. When
// the low bits of the counter roll over, the next slot of the level above is
// emptied and its nodes are placed again, each landing one level lower (or in
// `near`). So a tick touches one near slot and at most one cascading slot.
#include "orvane_timer.h"

#include <cstdlib>
#include <ctime>

#include "orvane_mq.h"
#include "orvane_handle.h"

static timer_wheel *TIMER = nullptr;

static inline void list_init(timer_list *list) {
  list->head.next = nullptr;
  list->tail = &list->head;
}

static inline timer_node *list_clear(timer_list *list) {
  timer_node *first = list->head.next;
  list_init(list);
  return first;
}

static inline void list_append(timer_list *list, timer_node *node) {
  list->tail->next = node;
  list->tail = node;
  node->next = nullptr;
}

// Puts node in the slot for its expiry relative to the present tick. Lock held.
static void add_node(timer_wheel *T, timer_node *node) {
  uint32_t expire = node->expire;
  uint32_t current = T->time;
  if ((expire | TIME_NEAR_MASK) == (current | TIME_NEAR_MASK)) {
    list_append(&T->near[expire & TIME_NEAR_MASK], node);
    return;
  }
  uint32_t mask = TIME_NEAR << TIME_LEVEL_SHIFT;
  int i;
  for (i = 0; i < TIME_LEVELS - 1; i++) {
    if ((expire | (mask - 1)) == (current | (mask - 1))) break;
    mask <<= TIME_LEVEL_SHIFT;
  }
  list_append(&T->t[i][(expire >> (TIME_NEAR_SHIFT + i * TIME_LEVEL_SHIFT)) & TIME_LEVEL_MASK], node);
}

void timer_wheel_init(timer_wheel *T) {
  for (timer_list &slot : T->near) list_init(&slot);
  for (auto &level : T->t)
    for (timer_list &slot : level) list_init(&slot);
  spinlock_init(&T->lock);
  T->time = 0;
  T->current.store(0, std::memory_order_relaxed);
  T->current_point = 0;
  T->pending.store(0, std::memory_order_relaxed);
}

void timer_add(timer_wheel *T, const timer_event *event, int time) {
  // One block for the node and its event, allocated before taking the lock.
  timer_node *node = static_cast<timer_node *>(malloc(sizeof(timer_node) + sizeof(timer_event)));
  *timer_node_event(node) = *event;
  T->pending.fetch_add(1, std::memory_order_relaxed);  // a lone counter
  spinlock_lock(&T->lock);
  node->expire = T->time + static_cast<uint32_t>(time);
  add_node(T, node);
  spinlock_unlock(&T->lock);
}

// Places the nodes of one higher slot again, relative to the new tick. Lock held.
static void move_list(timer_wheel *T, int level, int idx) {
  timer_node *current = list_clear(&T->t[level][idx]);
  while (current) {
    timer_node *next = current->next;
    add_node(T, current);
    current = next;
  }
}

static void timer_shift(timer_wheel *T) {
  uint32_t ct = ++T->time;
  if (ct == 0) {
    move_list(T, TIME_LEVELS - 1, 0);
    return;
  }
  uint32_t mask = TIME_NEAR;
  uint32_t time = ct >> TIME_NEAR_SHIFT;
  int i = 0;
  while ((ct & (mask - 1)) == 0) {
    int idx = time & TIME_LEVEL_MASK;
    if (idx != 0) {
      move_list(T, i, idx);
      break;
    }
    mask <<= TIME_LEVEL_SHIFT;
    time >>= TIME_LEVEL_SHIFT;
    ++i;
  }
}

// Delivers a detached list and frees its nodes; no lock held, so a service
// may schedule again while its expiry is being pushed.
static void dispatch_list(timer_wheel *T, timer_node *current, timer_deliver deliver) {
  while (current) {
    T->pending.fetch_sub(1, std::memory_order_relaxed);
    deliver(timer_node_event(current));
    timer_node *next = current->next;
    free(current);
    current = next;
  }
}

// Fires everything in the present near slot. Entered and left with the lock held.
static void timer_execute(timer_wheel *T, timer_deliver deliver) {
  uint32_t idx = T->time & TIME_NEAR_MASK;
  while (T->near[idx].head.next) {
    timer_node *current = list_clear(&T->near[idx]);
    spinlock_unlock(&T->lock);
    dispatch_list(T, current, deliver);
    spinlock_lock(&T->lock);
  }
}

void timer_update(timer_wheel *T, timer_deliver deliver) {
  spinlock_lock(&T->lock);
  // Every timeout lands at least one tick ahead, so this slot was emptied by
  // the previous tick; the pass costs one check and fires anything left there.
  timer_execute(T, deliver);
  timer_shift(T);
  timer_execute(T, deliver);
  spinlock_unlock(&T->lock);
}

void timer_advance(timer_wheel *T, uint64_t cp, timer_deliver deliver) {
  if (cp < T->current_point) {
    orvane_error(nullptr, "time diff error: change from %lld to %lld", static_cast<long long>(cp),
                 static_cast<long long>(T->current_point));
    T->current_point = cp;
    return;
  }
  if (cp == T->current_point) return;
  uint32_t diff = static_cast<uint32_t>(cp - T->current_point);
  T->current_point = cp;
  // Only this thread writes `current`; relaxed is enough for a lone counter.
  T->current.fetch_add(diff, std::memory_order_relaxed);
  for (uint32_t i = 0; i < diff; i++) timer_update(T, deliver);
}

static orvane_message expiry_message(int32_t session) {
  return orvane_message{0, session, nullptr, orvane_message_pack(0, MTYPE_RESPONSE)};
}

// A timeout for a service that has gone is dropped: nothing to free.
static void push_expiry(const timer_event *event) {
  orvane_message message = expiry_message(event->session);
  orvane_handle_push(event->handle, &message);
}

int orvane_timeout(uint32_t handle, int time, int session) {
  if (time <= 0) {
    orvane_message message = expiry_message(session);
    if (orvane_handle_push(handle, &message)) return -1;
    return session;
  }
  timer_event event{handle, session};
  timer_add(TIMER, &event, time);
  return session;
}

static uint64_t monotonic_centiseconds() {
  timespec ti;
  clock_gettime(CLOCK_MONOTONIC, &ti);
  return static_cast<uint64_t>(ti.tv_sec) * 100 + static_cast<uint64_t>(ti.tv_nsec) / 10000000;
}

void orvane_updatetime(void) { timer_advance(TIMER, monotonic_centiseconds(), push_expiry); }

void orvane_timer_init(void) {
  // Constructed, not just zeroed: the record holds atomics (its lock and
  // `current`), which only exist once constructed.
  timer_wheel *T = new timer_wheel{};
  timer_wheel_init(T);
  timespec ti;
  clock_gettime(CLOCK_REALTIME, &ti);
  T->starttime = static_cast<uint32_t>(ti.tv_sec);
  T->current.store(static_cast<uint64_t>(ti.tv_nsec) / 10000000, std::memory_order_relaxed);
  T->current_point = monotonic_centiseconds();
  TIMER = T;
}

uint32_t orvane_starttime(void) { return TIMER->starttime; }

int orvane_timer_pending(void) { return TIMER->pending.load(std::memory_order_relaxed); }

// Any thread reads the timer thread's counter; a stale value by one tick is fine.
uint64_t orvane_now(void) { return TIMER->current.load(std::memory_order_relaxed); }
