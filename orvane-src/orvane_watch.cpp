// Endless-loop watch records.
#include "orvane_watch.h"

#include "orvane_context.h"

extern "C" {

orvane_monitor *orvane_monitor_new(void) { return new orvane_monitor{}; }

void orvane_monitor_delete(orvane_monitor *sm) { delete sm; }

void orvane_monitor_trigger(orvane_monitor *sm, uint32_t source, uint32_t destination) {
  // Relaxed: the monitor only needs to see these eventually; the version
  // bump after them is what tells it that the worker moved on.
  sm->source.store(source, std::memory_order_relaxed);
  sm->destination.store(destination, std::memory_order_relaxed);
  // Only this worker writes the version: a plain increment, no locked
  // read-modify-write on every delivery.
  sm->version.store(sm->version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void orvane_monitor_check(orvane_monitor *sm) {
  int version = sm->version.load(std::memory_order_acquire);
  if (version != sm->check_version) {
    sm->check_version = version;
    return;
  }
  uint32_t destination = sm->destination.load(std::memory_order_relaxed);
  if (destination == 0) return;
  uint32_t source = sm->source.load(std::memory_order_relaxed);
  orvane_context_endless(destination);
  orvane_error(nullptr,
               "A message from [ :%08x ] to [ :%08x ] maybe in an endless loop (version = %d)",
               source, destination, version);
}
}
