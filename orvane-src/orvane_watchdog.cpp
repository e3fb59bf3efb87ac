// The endless-loop watchdog records.
#include "orvane_watchdog.h"

#include "orvane.h"

orvane_watchdog *orvane_watchdog_new(void) { return new orvane_watchdog{}; }

void orvane_watchdog_delete(orvane_watchdog *w) { delete w; }

void orvane_watchdog_enter(orvane_watchdog *w, uint32_t source, uint32_t destination) {
  // Relaxed: the watchdog thread only needs to see these eventually; the
  // version bump after them is what tells it that the worker moved on.
  w->source.store(source, std::memory_order_relaxed);
  w->destination.store(destination, std::memory_order_relaxed);
  // Only this worker writes the version: a plain increment, no locked
  // read-modify-write on every delivery.
  w->version.store(w->version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void orvane_watchdog_leave(orvane_watchdog *w) { orvane_watchdog_enter(w, 0, 0); }

void orvane_watchdog_check(orvane_watchdog *w, void (*stuck)(uint32_t destination)) {
  int version = w->version.load(std::memory_order_acquire);
  if (version != w->check_version) {
    w->check_version = version;
    return;
  }
  uint32_t destination = w->destination.load(std::memory_order_relaxed);
  if (destination == 0) return;
  uint32_t source = w->source.load(std::memory_order_relaxed);
  stuck(destination);
  orvane_error(nullptr,
               "A message from [ :%08x ] to [ :%08x ] maybe in an endless loop (version = %d)",
               source, destination, version);
}
