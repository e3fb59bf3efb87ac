#include "orvane_mq.h"

#include <cassert>
#include <cstdlib>
#include <cstring>


static constexpr int DEFAULT_QUEUE_SIZE = 64;
static constexpr int MQ_OVERLOAD = 1024;

struct global_queue {
  message_queue *head;
  message_queue *tail;
  spinlock lock;
};

static global_queue *Q = nullptr;

void orvane_mq_init() {
  Q = static_cast<global_queue *>(calloc(1, sizeof(global_queue)));
  spinlock_init(&Q->lock);
}

void orvane_globalmq_push(message_queue *q) {
  spinlock_guard g(&Q->lock);
  assert(q->next == nullptr);
  if (Q->tail) {
    Q->tail->next = q;
    Q->tail = q;
  } else {
    Q->head = Q->tail = q;
  }
}

message_queue *orvane_globalmq_pop() {
  spinlock_guard g(&Q->lock);
  message_queue *mq = Q->head;
  if (mq) {
    Q->head = mq->next;
    if (Q->head == nullptr) {
      assert(mq == Q->tail);
      Q->tail = nullptr;
    }
    mq->next = nullptr;
  }
  return mq;
}

message_queue *orvane_mq_create(uint32_t handle) {
  auto *q = static_cast<message_queue *>(malloc(sizeof(message_queue)));
  spinlock_init(&q->lock);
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
  free(q);
}

uint32_t orvane_mq_handle(message_queue *q) { return q->handle; }

static int queue_length(const message_queue *q) {
  int n = q->tail - q->head;
  return n < 0 ? n + q->cap : n;
}

int orvane_mq_length(message_queue *q) {
  spinlock_guard g(&q->lock);
  return queue_length(q);
}

int orvane_mq_overload(message_queue *q) {
  if (q->overload) {
    int overload = q->overload;
    q->overload = 0;
    return overload;
  }
  return 0;
}

int orvane_mq_pop(message_queue *q, orvane_message *message) {
  spinlock_guard g(&q->lock);
  if (q->head == q->tail) {
    q->overload_threshold = MQ_OVERLOAD;
    q->in_global = 0;
    return 1;
  }
  *message = q->queue[q->head++];
  if (q->head >= q->cap) q->head = 0;
  int length = queue_length(q);
  while (length > q->overload_threshold) {
    q->overload = length;
    q->overload_threshold *= 2;
  }
  return 0;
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
  assert(message);
  spinlock_guard g(&q->lock);
  q->queue[q->tail] = *message;
  if (++q->tail >= q->cap) q->tail = 0;
  if (q->head == q->tail) expand_queue(q);
  if (q->in_global == 0) {
    q->in_global = 1;
    orvane_globalmq_push(q);
  }
}

void orvane_mq_mark_release(message_queue *q) {
  spinlock_guard g(&q->lock);
  assert(q->release == 0);
  q->release = 1;
  if (q->in_global != 1) orvane_globalmq_push(q);
}

void orvane_mq_release(message_queue *q, message_drop drop, void *ud) {
  spinlock_lock(&q->lock);
  if (q->release) {
    spinlock_unlock(&q->lock);
    orvane_message msg;
    while (orvane_mq_pop(q, &msg) == 0) drop(&msg, ud);
    free_queue(q);
  } else {
    orvane_globalmq_push(q);
    spinlock_unlock(&q->lock);
  }
}
