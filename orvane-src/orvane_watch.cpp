// Watches, kept in two ordered sets so that both ends of a watch find it:
// the watched service's end notifies its watchers, and a watcher's end
// drops the watches it held. One mutex guards everything; it is a leaf:
// nothing is sent and no context released while it is held, since a
// release may delete a context, which comes back here.
#include "orvane_watch.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "orvane_handle.h"
#include "orvane_harbor.h"
#include "orvane_context.h"

namespace {

struct notice {
  uint32_t from, to;
  int session;
  std::string text;
};

struct watch_table {
  std::mutex lock;
  std::set<std::tuple<uint32_t, uint32_t, int>> watched;  // (target, watcher, session)
  std::map<std::pair<uint32_t, int>, uint32_t> held;        // (watcher, session) -> target
  // Retired services that have watchers, until they are deleted: the
  // reason they ended with.
  std::unordered_map<uint32_t, std::string> reasons;
};

watch_table W;

void send_notice(const notice &n) {
  orvane_send(nullptr, n.from, n.to, MTYPE_EXIT, n.session, const_cast<char *>(n.text.data()),
              n.text.size());
}

bool has_watchers(uint32_t target) {
  auto it = W.watched.lower_bound({target, 0, 0});
  return it != W.watched.end() && std::get<0>(*it) == target;
}

}  // namespace

int orvane_watch_add(orvane_context *watcher, uint32_t target) {
  uint32_t self = orvane_context_handle(watcher);
  int session = orvane_context_newsession(watcher);
  if (target != 0 && orvane_harbor_message_isremote(target)) {
    if (orvane_harbor_watch(self, target, session) < 0) {
      send_notice({target, self, session, "gone the service is on another node, which only a harbor service reaches"});
    }
    return session;
  }
  // Held while the watch goes in, the target cannot be deleted meanwhile:
  // its end, later, finds the watch. Not live now: it ended (or never was)
  // before the watch, and no later end will notify it.
  orvane_context *ctx = target ? orvane_handle_grab(target) : nullptr;
  if (ctx == nullptr) {
    send_notice({target, self, session, "gone no such service"});
    return session;
  }
  {
    std::lock_guard<std::mutex> guard(W.lock);
    W.watched.insert({target, self, session});
    W.held[{self, session}] = target;
  }
  orvane_context_release(ctx);
  return session;
}

bool orvane_watch_remove(uint32_t watcher, int session) {
  std::lock_guard<std::mutex> guard(W.lock);
  auto it = W.held.find({watcher, session});
  if (it == W.held.end()) return false;
  W.watched.erase({it->second, watcher, session});
  W.held.erase(it);
  return true;
}

void orvane_watch_reason(uint32_t handle, const char *reason) {
  std::lock_guard<std::mutex> guard(W.lock);
  if (has_watchers(handle)) W.reasons[handle] = reason;
}

void orvane_watch_ended(uint32_t handle) {
  std::vector<notice> notices;
  {
    std::lock_guard<std::mutex> guard(W.lock);
    auto first = W.watched.lower_bound({handle, 0, 0});
    auto last = first;
    if (first != W.watched.end() && std::get<0>(*first) == handle) {
      auto found = W.reasons.find(handle);
      std::string reason = found == W.reasons.end() ? "killed" : found->second;
      if (found != W.reasons.end()) W.reasons.erase(found);
      for (; last != W.watched.end() && std::get<0>(*last) == handle; ++last) {
        auto [target, watcher, session] = *last;
        notices.push_back({target, watcher, session, reason});
        W.held.erase({watcher, session});
      }
      W.watched.erase(first, last);
    }
    // What it watched itself no longer matters to anyone.
    auto mine = W.held.lower_bound({handle, 0});
    auto end = mine;
    for (; end != W.held.end() && end->first.first == handle; ++end) {
      W.watched.erase({end->second, handle, end->first.second});
    }
    W.held.erase(mine, end);
  }
  for (const notice &n : notices) send_notice(n);
}
