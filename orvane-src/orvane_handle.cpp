// Handle registry: a power-of-two slot array indexed by local id, and a
// name table kept sorted for binary search. One reader-writer lock guards
// both; lookups (every send) only read. It reads the contexts it holds
// (their handle and queue) but calls nothing of their module: references
// go through the functions given at start-up.
#include "orvane_handle.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane_malloc.h"
#include "orvane_context.h"
#include "rwlock.h"

namespace {

constexpr int DEFAULT_SLOT_SIZE = 4;
constexpr int MAX_SLOT_SIZE = 0x40000000;  // name table limit
constexpr uint32_t MAX_SLOTS = 1u << 24;   // one slot per possible local id

struct handle_name {
  char *name;
  uint32_t handle;
};

struct handle_storage {
  rwlock lock;
  void (*retain)(orvane_context *ctx);
  orvane_context *(*release)(orvane_context *ctx);
  uint32_t harbor;
  uint32_t handle_index;
  int slot_size;
  orvane_context **slot;
  int name_cap;
  int name_count;
  handle_name *name;
};

handle_storage *REGISTRY = nullptr;

// Moves every context to the index of its own handle in an array twice as
// large. False when the array is already as large as the id space.
bool grow_slots(handle_storage *s) {
  if (uint32_t(s->slot_size) >= MAX_SLOTS) return false;
  int size = s->slot_size * 2;
  orvane_context **slot = static_cast<orvane_context **>(calloc(size, sizeof(*slot)));
  for (int i = 0; i < s->slot_size; i++) {
    orvane_context *ctx = s->slot[i];
    if (ctx == nullptr) continue;
    int hash = int(ctx->handle & uint32_t(size - 1));
    assert(slot[hash] == nullptr);
    slot[hash] = ctx;
  }
  free(s->slot);
  s->slot = slot;
  s->slot_size = size;
  return true;
}

// Index of the first entry not smaller than name; *found tells whether it
// is equal. Callers hold the lock.
int search_name(handle_storage *s, const char *name, bool *found) {
  int begin = 0;
  int end = s->name_count - 1;
  while (begin <= end) {
    int mid = (begin + end) / 2;
    int c = strcmp(s->name[mid].name, name);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0) {
      begin = mid + 1;
    } else {
      end = mid - 1;
    }
  }
  *found = false;
  return begin;
}

bool insert_name_at(handle_storage *s, char *name, uint32_t handle, int before) {
  if (s->name_count >= s->name_cap) {
    if (s->name_cap >= MAX_SLOT_SIZE) return false;
    int cap = s->name_cap * 2;
    handle_name *n = static_cast<handle_name *>(malloc(cap * sizeof(handle_name)));
    memcpy(n, s->name, before * sizeof(handle_name));
    memcpy(n + before + 1, s->name + before, (s->name_count - before) * sizeof(handle_name));
    free(s->name);
    s->name = n;
    s->name_cap = cap;
  } else {
    memmove(s->name + before + 1, s->name + before, (s->name_count - before) * sizeof(handle_name));
  }
  s->name[before].name = name;
  s->name[before].handle = handle;
  s->name_count++;
  return true;
}

}  // namespace

extern "C" {

void orvane_handle_init(int harbor, void (*retain)(orvane_context *ctx),
                        orvane_context *(*release)(orvane_context *ctx)) {
  assert(REGISTRY == nullptr);
  handle_storage *s = new handle_storage{};
  rwlock_init(&s->lock);
  s->retain = retain;
  s->release = release;
  s->harbor = uint32_t(harbor & 0xFF) << HANDLE_REMOTE_SHIFT;
  s->handle_index = 1;
  s->slot_size = DEFAULT_SLOT_SIZE;
  s->slot = static_cast<orvane_context **>(calloc(s->slot_size, sizeof(orvane_context *)));
  s->name_cap = 2;
  s->name_count = 0;
  s->name = static_cast<handle_name *>(malloc(s->name_cap * sizeof(handle_name)));
  REGISTRY = s;
}

uint32_t orvane_handle_register(orvane_context *ctx) {
  handle_storage *s = REGISTRY;
  rwlock_wlock(&s->lock);
  for (;;) {
    uint32_t handle = s->handle_index;
    for (int i = 0; i < s->slot_size; i++, handle++) {
      if (handle > HANDLE_MASK) handle = 1;  // 0 is never issued
      int hash = int(handle & uint32_t(s->slot_size - 1));
      if (s->slot[hash] == nullptr) {
        // The context learns its handle under the lock, so that a slot
        // array growing on another thread always finds it in place.
        ctx->handle = handle | s->harbor;
        s->slot[hash] = ctx;
        s->handle_index = handle + 1;
        rwlock_wunlock(&s->lock);
        return handle | s->harbor;
      }
    }
    if (!grow_slots(s)) {
      rwlock_wunlock(&s->lock);
      return 0;
    }
  }
}

int orvane_handle_retire(uint32_t handle) {
  handle_storage *s = REGISTRY;
  orvane_context *ctx = nullptr;
  rwlock_wlock(&s->lock);
  int hash = int(handle & uint32_t(s->slot_size - 1));
  orvane_context *found = s->slot[hash];
  if (found != nullptr && found->handle == handle) {
    s->slot[hash] = nullptr;
    ctx = found;
    int j = 0;
    for (int i = 0; i < s->name_count; i++) {
      if (s->name[i].handle == handle) {
        free(s->name[i].name);
        continue;
      }
      if (i != j) s->name[j] = s->name[i];
      j++;
    }
    s->name_count = j;
  }
  rwlock_wunlock(&s->lock);
  // Deleting a context takes other locks, so it happens outside ours.
  if (ctx == nullptr) return 0;
  s->release(ctx);
  return 1;
}

void orvane_handle_retireall(void (*retired)(orvane_context *ctx, void *ud), void *ud) {
  handle_storage *s = REGISTRY;
  for (;;) {
    int n = 0;
    for (int i = 0;; i++) {
      rwlock_rlock(&s->lock);
      if (i >= s->slot_size) {
        rwlock_runlock(&s->lock);
        break;
      }
      orvane_context *ctx = s->slot[i];
      if (ctx) s->retain(ctx);
      rwlock_runlock(&s->lock);
      if (ctx == nullptr) continue;
      if (orvane_handle_retire(ctx->handle)) {
        n++;
        if (retired) retired(ctx, ud);
      }
      s->release(ctx);
    }
    if (n == 0) return;
  }
}

void orvane_handle_each(void (*f)(uint32_t handle, void *ud), void *ud) {
  handle_storage *s = REGISTRY;
  std::vector<uint32_t> live;
  rwlock_rlock(&s->lock);
  for (int i = 0; i < s->slot_size; i++) {
    if (s->slot[i]) live.push_back(s->slot[i]->handle);
  }
  rwlock_runlock(&s->lock);
  for (uint32_t handle : live) f(handle, ud);
}

orvane_context *orvane_handle_grab(uint32_t handle) {
  handle_storage *s = REGISTRY;
  orvane_context *result = nullptr;
  rwlock_rlock(&s->lock);
  orvane_context *ctx = s->slot[handle & uint32_t(s->slot_size - 1)];
  if (ctx && ctx->handle == handle) {
    result = ctx;
    s->retain(result);
  }
  rwlock_runlock(&s->lock);
  return result;
}

int orvane_handle_push(uint32_t handle, orvane_message *message) {
  handle_storage *s = REGISTRY;
  int waiting = -1;
  rwlock_rlock(&s->lock);
  orvane_context *ctx = s->slot[handle & uint32_t(s->slot_size - 1)];
  if (ctx && ctx->handle == handle) {
    message_queue *q = ctx->queue.load(std::memory_order_acquire);
    if (q) waiting = orvane_mq_enqueue(q, message);
  }
  rwlock_runlock(&s->lock);
  if (waiting < 0) return -1;
  // Waking may take a system call: not while holding the lock.
  orvane_mq_wake(waiting);
  return 0;
}

uint32_t orvane_handle_findname(const char *name) {
  handle_storage *s = REGISTRY;
  rwlock_rlock(&s->lock);
  bool found;
  int at = search_name(s, name, &found);
  uint32_t handle = found ? s->name[at].handle : 0;
  rwlock_runlock(&s->lock);
  return handle;
}

const char *orvane_handle_namehandle(uint32_t handle, const char *name) {
  handle_storage *s = REGISTRY;
  rwlock_wlock(&s->lock);
  bool found;
  int at = search_name(s, name, &found);
  char *result = nullptr;
  if (!found) {
    result = orvane_strdup(name);
    if (!insert_name_at(s, result, handle, at)) {
      free(result);
      result = nullptr;
    }
  }
  rwlock_wunlock(&s->lock);
  return result;
}
}
