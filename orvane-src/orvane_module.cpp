// Module table: finds a service module library through the search pattern,
// resolves its entry points by the module's base name, and keeps it loaded.
#include "orvane_module.h"

#include <dlfcn.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "orvane_malloc.h"

namespace {

struct modules {
  // Published with release order after the entry below it is complete, so
  // the lock-free first lookup never sees a half-written entry.
  std::atomic<int> count;
  // A mutex, not a spinlock: a load holds it over dlopen, which reads files
  // and runs the library's constructors.
  std::mutex lock;
  const char *path;
  orvane_module m[MAX_MODULE_TYPE];
};

modules *MODULES = nullptr;

// Walks the ";"-separated templates, putting name where the "?" is, and
// returns the first library that opens.
void *try_open(modules *m, const char *name) {
  const char *path = m->path;
  size_t path_size = strlen(path);
  size_t name_size = strlen(name);
  size_t sz = path_size + name_size + 1;
  char *tmp = static_cast<char *>(malloc(sz));
  void *dl = nullptr;
  const char *l = path;
  for (;;) {
    while (*l == ';') l++;
    if (*l == '\0') break;
    const char *end = strchr(l, ';');
    size_t len = end ? size_t(end - l) : strlen(l);
    memset(tmp, 0, sz);
    const char *q = static_cast<const char *>(memchr(l, '?', len));
    if (q == nullptr) {  // names no module; the configuration refuses it
      l += len;
      continue;
    }
    size_t before = size_t(q - l);
    memcpy(tmp, l, before);
    memcpy(tmp + before, name, name_size);
    memcpy(tmp + before + name_size, q + 1, len - before - 1);
    dl = dlopen(tmp, RTLD_NOW | RTLD_GLOBAL);
    if (dl != nullptr) break;
    l += len;
  }
  free(tmp);
  if (dl == nullptr) {
    // dlerror() is null when the pattern held no template at all.
    const char *err = dlerror();
    fprintf(stderr, "try open %s failed : %s\n", name, err ? err : "no template in the search path");
  }
  return dl;
}

orvane_module *find_loaded(modules *m, const char *name, int count) {
  for (int i = 0; i < count; i++) {
    if (strcmp(m->m[i].name, name) == 0) return &m->m[i];
  }
  return nullptr;
}

// Looks up name + suffix by the module's base name: "pkg.x" + "_init" is "x_init".
void *get_api(void *dl, const char *name, const char *suffix) {
  size_t name_size = strlen(name);
  size_t suffix_size = strlen(suffix);
  char *tmp = static_cast<char *>(malloc(name_size + suffix_size + 1));
  memcpy(tmp, name, name_size);
  memcpy(tmp + name_size, suffix, suffix_size + 1);
  const char *base = strrchr(tmp, '.');
  base = base ? base + 1 : tmp;
  void *sym = dlsym(dl, base);
  free(tmp);
  return sym;
}

bool open_sym(orvane_module *mod) {
  mod->create = reinterpret_cast<orvane_dl_create>(get_api(mod->module, mod->name, "_create"));
  mod->init = reinterpret_cast<orvane_dl_init>(get_api(mod->module, mod->name, "_init"));
  mod->release = reinterpret_cast<orvane_dl_release>(get_api(mod->module, mod->name, "_release"));
  mod->signal = reinterpret_cast<orvane_dl_signal>(get_api(mod->module, mod->name, "_signal"));
  return mod->init != nullptr;
}

}  // namespace

extern "C" {

void orvane_module_init(const char *path) {
  assert(MODULES == nullptr);
  modules *m = new modules{};
  m->count.store(0, std::memory_order_relaxed);
  m->path = orvane_strdup(path);
  MODULES = m;
}

orvane_module *orvane_module_query(const char *name) {
  orvane_module *result = find_loaded(MODULES, name, MODULES->count.load(std::memory_order_acquire));
  if (result) return result;

  std::lock_guard<std::mutex> guard(MODULES->lock);
  int count = MODULES->count.load(std::memory_order_relaxed);  // writers hold the lock
  result = find_loaded(MODULES, name, count);
  if (result || count >= MAX_MODULE_TYPE) return result;

  void *dl = try_open(MODULES, name);
  if (dl == nullptr) return nullptr;
  orvane_module *mod = &MODULES->m[count];
  mod->name = name;
  mod->module = dl;
  if (!open_sym(mod)) return nullptr;  // the slot is reused by the next load
  mod->name = orvane_strdup(name);
  MODULES->count.store(count + 1, std::memory_order_release);
  return mod;
}

void orvane_module_insert(orvane_module *mod) {
  std::lock_guard<std::mutex> guard(MODULES->lock);
  int count = MODULES->count.load(std::memory_order_relaxed);
  if (find_loaded(MODULES, mod->name, count) != nullptr || count >= MAX_MODULE_TYPE ||
      mod->init == nullptr) {
    fprintf(stderr, "Can't insert module %s\n", mod->name);
    return;
  }
  MODULES->m[count] = *mod;
  MODULES->count.store(count + 1, std::memory_order_release);
}

void *orvane_module_instance_create(orvane_module *m) {
  if (m->create) return m->create();
  return reinterpret_cast<void *>(~uintptr_t(0));
}

int orvane_module_instance_init(orvane_module *m, void *inst, orvane_context *ctx, const char *parm) {
  return m->init(inst, ctx, parm);
}

void orvane_module_instance_release(orvane_module *m, void *inst) {
  if (m->release) m->release(inst);
}

void orvane_module_instance_signal(orvane_module *m, void *inst, int signal) {
  if (m->signal) m->signal(inst, signal);
}
}
