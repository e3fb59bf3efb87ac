// Endless-loop detection. The worker bumps `version` before and after each
// delivery; if the monitor thread finds the same version and a destination
// twice in a row, one delivery has outlived a whole check period.
#include "orvane_monitor.h"

#include <cstdlib>
#include <new>

#include "orvane.h"

// Exported by the message core: flags the service for STAT endless.
extern "C" void orvane_context_endless(uint32_t handle);

extern "C" orvane_monitor *orvane_monitor_new(void) {
  auto *sm = static_cast<orvane_monitor *>(malloc(sizeof(orvane_monitor)));
  new (sm) orvane_monitor{};
  return sm;
}

extern "C" void orvane_monitor_delete(orvane_monitor *sm) {
  sm->~orvane_monitor();
  free(sm);
}

extern "C" void orvane_monitor_trigger(orvane_monitor *sm, uint32_t source, uint32_t destination) {
  // Relaxed: the release increment below publishes both fields together.
  sm->source.store(source, std::memory_order_relaxed);
  sm->destination.store(destination, std::memory_order_relaxed);
  sm->version.fetch_add(1, std::memory_order_release);
}

extern "C" void orvane_monitor_check(orvane_monitor *sm) {
  int version = sm->version.load(std::memory_order_acquire);
  if (version != sm->check_version) {
    sm->check_version = version;
    return;
  }
  uint32_t destination = sm->destination.load(std::memory_order_relaxed);
  if (destination) {
    uint32_t source = sm->source.load(std::memory_order_relaxed);
    orvane_context_endless(destination);
    orvane_error(nullptr, "A message from [ :%08x ] to [ :%08x ] maybe in an endless loop (version = %d)",
                 source, destination, version);
  }
}
