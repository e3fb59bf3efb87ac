// The harbor service: carries messages between the nodes of a cluster.
//
// One TCP link per pair of nodes, opened by the node with the lower id (at
// start and again, with back-off, whenever it is lost); both sides prove
// they know the cluster secret before anything else crosses it. Messages
// for another node's handles and for global names reach this service from
// the node's bridge; it frames them onto the link, and frames arriving from
// a link become messages to this node's services, with source and session
// intact. The node keeps the order of messages between two services; each
// link is one ordered stream, and a large message travels in parts that
// small ones may pass, so the receiving side holds later messages of the same
// pair of services until it is whole.
//
// Global names live in a table every node holds whole: a node takes a name
// only when every node it is linked to agrees (a claim), and a node's names
// leave every table when its link goes down.
//
// Services talk to it by text commands (lualib/orvane/cluster.lua is the Lua
// face, docs/cluster.md the guide).
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "harbor_tls.h"
#include "harbor_wire.h"
#include "orvane.h"
#include "orvane_socket.h"

namespace {

constexpr int TICK_CS = 10;               // the service's clock: every 100 ms
constexpr int TICK_SESSION = 0x7ffffff0;  // the session of its own timer
constexpr uint64_t TICKS_PER_SECOND = 100 / TICK_CS;
constexpr uint64_t HANDSHAKE_TICKS = 5 * TICKS_PER_SECOND;
constexpr uint64_t PING_TICKS = TICKS_PER_SECOND;
constexpr uint64_t BACKOFF_MAX_TICKS = 2 * TICKS_PER_SECOND;
constexpr size_t MAX_UNPROVEN = 64;       // connections still in their handshake
constexpr size_t FLUSH_AT = 256 * 1024;   // bytes of frames that go out at once
constexpr size_t PART_BUDGET = 512 * 1024;  // large-message bytes handed over per turn
constexpr size_t MAX_OPEN_BIG = 1 << 16;  // announced large messages not yet whole
constexpr size_t MAX_WATCHES = 1 << 18;   // watches across a link, each way
constexpr size_t MAX_NOTICE = 1024;       // bytes of an end's reason carried
constexpr size_t DEFAULT_QUEUE = 64 << 20;
constexpr int DEFAULT_TIMEOUT_S = 10;
constexpr size_t MIN_SECRET = 16;

// A block of frames being gathered for one socket write; handed over whole
// (the socket server frees it).
struct outbuf {
  char *p = nullptr;
  size_t len = 0, cap = 0;

  uint8_t *grow(size_t n) {
    if (len + n > cap) {
      cap = std::max({cap * 2, len + n, size_t(4096)});
      p = static_cast<char *>(realloc(p, cap));
    }
    uint8_t *at = reinterpret_cast<uint8_t *>(p + len);
    len += n;
    return at;
  }
  void append(const std::string &s) { memcpy(grow(s.size()), s.data(), s.size()); }
  char *take() {
    char *r = p;
    p = nullptr;
    len = cap = 0;
    return r;
  }
  void clear() { free(take()); }
};

// A large message whose parts are still to go out.
struct out_big {
  char *data;
  size_t size, sent;
};

// A message from a link that waits for an earlier large one of the same pair
// of services (or is that large one, while its parts arrive).
struct in_msg {
  uint32_t dest, source, session;
  uint8_t type;
  char *data;
  size_t size, got;
};

enum class link_state { down, connecting, up };

struct conn;

struct link {
  int id = 0;
  std::string address;  // host:port as configured
  std::string host;
  int port = 0;
  bool dialer = false;  // this node opens it (its id is the lower)
  link_state state = link_state::down;
  conn *c = nullptr;
  // Output: frames not yet handed to the socket, large messages' parts.
  outbuf out;
  std::deque<out_big> parts;
  size_t parts_bytes = 0;
  bool busy = false;   // the socket server warned of 1 MiB queued, not drained yet
  bool dirty = false;  // waiting for the next flush
  size_t refused = 0;  // sends refused since the last one taken (reported once)
  // Requests carried to the peer and not answered yet: caller << 32 | session.
  std::unordered_set<uint64_t> pending;
  // Watches of the peer's services by ours: watcher << 32 | session ->
  // target. Each gets the peer's notice, or "nodedown" if the link goes first.
  std::unordered_map<uint64_t, uint32_t> watches;
  // The peer's watches of our services, which this harbor holds as its own:
  // its session -> the peer's watcher << 32 | session, and back.
  std::unordered_map<int, uint64_t> relayed;
  std::unordered_map<uint64_t, int> relayed_by_peer;
  // Input: announced large messages in order, and per pair of services the
  // messages held behind one.
  std::deque<in_msg *> open_big;
  std::unordered_map<uint64_t, std::deque<in_msg *>> held;
  uint64_t bytes_in = 0, bytes_out = 0, msgs_in = 0, msgs_out = 0;
  uint64_t last_in = 0, last_out = 0;
  uint64_t retry_at = 0, backoff = 0;
  std::string reported;  // why the last attempt failed, as logged: the same again is not
};

enum class phase { connecting, hello_wait, challenge_wait, proof_wait, welcome_wait, up };

struct conn {
  int sock = -1;
  phase ph = phase::connecting;
  std::string address;  // the peer, for the log
  link *l = nullptr;    // the link it carries or is opening; null for an unknown caller
  uint8_t nonce[WIRE_NONCE];
  uint8_t peer_nonce[WIRE_NONCE];
  int peer_id = 0;
  std::string in;  // bytes that do not make a whole frame yet
  uint64_t started = 0;
  tls_session *tls = nullptr;  // with cluster_tls_cert: what crosses the socket is TLS
};

struct claim {
  std::string name;
  uint32_t handle, caller;
  int session;
  std::set<int> waiting;
  bool refused = false;
  uint32_t holder = 0;
};

struct waiter {
  uint32_t caller;
  int session, node;
  uint64_t deadline;
};

struct harbor {
  orvane_context *ctx = nullptr;
  uint32_t self = 0;
  int id = 0;
  std::string secret;
  size_t queue_limit = DEFAULT_QUEUE;
  uint64_t timeout_ticks = DEFAULT_TIMEOUT_S * TICKS_PER_SECOND;
  link *links[256] = {};
  std::string listen_address;
  std::unordered_map<int, conn *> conns;
  uint64_t ticks = 0;
  bool flush_scheduled = false;
  std::vector<link *> dirty;
  std::unordered_map<std::string, uint32_t> names;
  std::unordered_map<uint32_t, claim> claims;
  std::unordered_set<std::string> claiming;
  // This node's services that were given a global name are watched, so that
  // their names go when they end: the watch's session -> handle, and back.
  std::unordered_map<int, uint32_t> holder_watches;
  std::unordered_set<uint32_t> holders;
  uint32_t next_claim = 1;
  std::set<uint32_t> watchers;
  std::vector<waiter> waiters;
  harbor_tls *tls = nullptr;
};

uint64_t pair_key(uint32_t a, uint32_t b) { return uint64_t(a) << 32 | b; }
int node_of(uint32_t handle) { return int(handle >> 24); }

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

std::string node_text(const link *l) { return format("node %d (%s)", l->id, l->address.c_str()); }

void reply(harbor *h, uint32_t to, int session, int type, const std::string &text) {
  if (session == 0 || to == 0) return;
  orvane_send(h->ctx, 0, to, type, session, const_cast<char *>(text.data()), text.size());
}

// A message that cannot go where it was sent comes back to its sender as an
// error: with the request's session, so a waiting call fails at once, or
// without one for a plain send. Answers going back get nothing.
void refuse(harbor *h, uint32_t source, uint32_t dest, int type, int session, const std::string &why) {
  if (source == 0 || type == MTYPE_RESPONSE || type == MTYPE_ERROR) return;
  int s = orvane_is_request(type, session) ? session : 0;
  orvane_send(h->ctx, dest ? dest : h->self, source, MTYPE_ERROR, s, const_cast<char *>(why.data()), why.size());
}

// ---- writing ---------------------------------------------------------------

char *copy_block(const std::string &bytes) {
  char *block = static_cast<char *>(malloc(bytes.size()));
  memcpy(block, bytes.data(), bytes.size());
  return block;
}

// Hands a block (ours to give) to the connection's socket. Over TLS it
// becomes records, which must leave in the order they were made: there is
// no low priority then.
void conn_send(harbor *h, conn *c, char *block, size_t n, bool low) {
  if (c->tls) {
    std::string wire;
    tls_session_send(c->tls, block, n, &wire);
    free(block);
    if (wire.empty()) return;
    n = wire.size();
    block = copy_block(wire);
    low = false;
  }
  socket_sendbuffer buf{c->sock, SENDBUF_MEMORY, block, n};
  if (low) {
    orvane_socket_sendbuffer_lowpriority(h->ctx, &buf);
  } else {
    orvane_socket_sendbuffer(h->ctx, &buf);
  }
}

void send_block(harbor *h, link *l, char *block, size_t n, bool low) {
  l->bytes_out += n;
  l->last_out = h->ticks;
  conn_send(h, l->c, block, n, low);
}

void send_now(harbor *h, conn *c, const std::string &frames) { conn_send(h, c, copy_block(frames), frames.size(), false); }

bool queue_empty(harbor *h) {
  const char *n = orvane_command(h->ctx, "STAT", "mqlen");
  return n && n[0] == '0' && n[1] == '\0';
}

void flush_link(harbor *h, link *l);

// The link's frames go out behind a flush message at the end of this
// service's queue: everything sent before it leaves in one write.
void flush_later(harbor *h, link *l) {
  if (l->dirty) return;
  l->dirty = true;
  h->dirty.push_back(l);
  if (!h->flush_scheduled) {
    h->flush_scheduled = true;
    orvane_send(h->ctx, 0, h->self, MTYPE_HARBOR, 0, nullptr, 0);
  }
}

// At once when nothing else waits for this service (a lone call: no one to
// share a write with), else later.
void schedule_flush(harbor *h, link *l) {
  if (l->dirty) return;
  if (!h->flush_scheduled && queue_empty(h)) return flush_link(h, l);
  flush_later(h, l);
}

// Hands the gathered frames to the socket, then some parts of large
// messages at low priority, which the socket server sends only while no
// frames wait: small messages pass them.
void flush_link(harbor *h, link *l) {
  if (l->state != link_state::up || l->busy) return;
  if (l->out.len) {
    size_t n = l->out.len;
    send_block(h, l, l->out.take(), n, false);
  }
  // Over TLS the parts cannot be passed in the socket's queue: fewer go at
  // a time, and what is sent meanwhile goes between them.
  size_t budget = l->c->tls ? WIRE_PART * 2 : PART_BUDGET;
  while (!l->parts.empty() && budget > 0) {
    out_big &b = l->parts.front();
    size_t n = std::min(WIRE_PART, b.size - b.sent);
    char *frame = static_cast<char *>(malloc(WIRE_LENGTH + 1 + n));
    wire_frame_start(reinterpret_cast<uint8_t *>(frame), WIRE_PART_KIND, n);
    memcpy(frame + WIRE_LENGTH + 1, b.data + b.sent, n);
    send_block(h, l, frame, WIRE_LENGTH + 1 + n, true);
    b.sent += n;
    l->parts_bytes -= n;
    budget -= std::min(budget, n);
    if (b.sent == b.size) {
      free(b.data);
      l->parts.pop_front();
    }
  }
  if (!l->parts.empty()) flush_later(h, l);
}

void flush_all(harbor *h) {
  h->flush_scheduled = false;
  std::vector<link *> todo;
  todo.swap(h->dirty);
  for (link *l : todo) {
    l->dirty = false;
    flush_link(h, l);
  }
}

void queue_frames(harbor *h, link *l, const std::string &frames) {
  l->out.append(frames);
  schedule_flush(h, l);
}

void broadcast(harbor *h, const std::string &frames) {
  for (link *l : h->links) {
    if (l && l->state == link_state::up) queue_frames(h, l, frames);
  }
}

// ---- names -----------------------------------------------------------------

std::string name_frame(uint8_t kind, uint32_t handle, const std::string &name) {
  std::string f;
  wire_put_name(f, kind, handle, name.data(), name.size());
  return f;
}

// A service of this node that held names is gone: its names go too.
void forget_handle(harbor *h, uint32_t handle) {
  for (auto it = h->names.begin(); it != h->names.end();) {
    if (it->second == handle) {
      broadcast(h, name_frame(WIRE_UNBIND, handle, it->first));
      it = h->names.erase(it);
    } else {
      ++it;
    }
  }
}

void finish_claim(harbor *h, uint32_t request) {
  auto it = h->claims.find(request);
  claim c = std::move(it->second);
  h->claims.erase(it);
  h->claiming.erase(c.name);
  auto held = h->names.find(c.name);
  if (!c.refused && held == h->names.end()) {
    h->names[c.name] = c.handle;
    if (h->holders.insert(c.handle).second) {
      int watch = atoi(orvane_command(h->ctx, "WATCH", format(":%08x", c.handle).c_str()));
      h->holder_watches[watch] = c.handle;
    }
    broadcast(h, name_frame(WIRE_BIND, c.handle, c.name));
    reply(h, c.caller, c.session, MTYPE_RESPONSE, "OK");
    return;
  }
  broadcast(h, name_frame(WIRE_UNBIND, c.handle, c.name));
  if (held != h->names.end()) c.holder = held->second;
  std::string why = c.holder ? format("ERR global name %s is registered already (by :%08x)", c.name.c_str(), c.holder)
                             : format("ERR global name %s is being registered on another node", c.name.c_str());
  reply(h, c.caller, c.session, MTYPE_RESPONSE, why);
}

void register_name(harbor *h, const std::string &name, uint32_t handle, uint32_t caller, int session) {
  auto held = h->names.find(name);
  if (held != h->names.end()) {
    if (held->second == handle) return reply(h, caller, session, MTYPE_RESPONSE, "OK");
    return reply(h, caller, session, MTYPE_RESPONSE,
                 format("ERR global name %s is registered already (by :%08x)", name.c_str(), held->second));
  }
  if (h->claiming.count(name)) {
    return reply(h, caller, session, MTYPE_RESPONSE,
                 format("ERR global name %s is being registered already", name.c_str()));
  }
  uint32_t request = h->next_claim++;
  claim &c = h->claims[request];
  c = claim{name, handle, caller, session, {}, false, 0};
  h->claiming.insert(name);
  std::string frame;
  wire_put_claim(frame, request, handle, name.data(), name.size());
  for (link *l : h->links) {
    if (l && l->state == link_state::up) {
      c.waiting.insert(l->id);
      queue_frames(h, l, frame);
    }
  }
  if (c.waiting.empty()) finish_claim(h, request);
}

// A node that is no longer linked holds no names: its answer is not needed.
void claims_forget_node(harbor *h, int id) {
  std::vector<uint32_t> done;
  for (auto &[request, c] : h->claims) {
    if (c.waiting.erase(id) && c.waiting.empty()) done.push_back(request);
  }
  for (uint32_t r : done) finish_claim(h, r);
}

void names_forget_node(harbor *h, int id) {
  for (auto it = h->names.begin(); it != h->names.end();) {
    it = node_of(it->second) == id ? h->names.erase(it) : std::next(it);
  }
}

// Two nodes that were apart may both have taken a name: the one held by the
// lower node id stays, on every node alike.
void bind_from_peer(harbor *h, link *l, const std::string &name, uint32_t handle) {
  auto it = h->names.find(name);
  if (it == h->names.end()) {
    h->names[name] = handle;
    return;
  }
  uint32_t old = it->second;
  if (old == handle || (node_of(old) < l->id && node_of(old) != l->id)) return;
  if (node_of(old) == h->id) {
    orvane_error(h->ctx, "cluster: global name %s was held here by :%08x and on %s by :%08x; node %d keeps it",
                 name.c_str(), old, node_text(l).c_str(), handle, l->id);
  }
  it->second = handle;
}

// ---- node events -------------------------------------------------------------

void notify(harbor *h, const std::string &event) {
  for (auto it = h->watchers.begin(); it != h->watchers.end();) {
    if (orvane_send(h->ctx, 0, *it, MTYPE_HARBOR, 0, const_cast<char *>(event.data()), event.size()) < 0) {
      it = h->watchers.erase(it);
    } else {
      ++it;
    }
  }
}

void answer_waiters(harbor *h, int id, bool timed_out_only) {
  for (auto it = h->waiters.begin(); it != h->waiters.end();) {
    link *l = h->links[it->node];
    bool up = l->state == link_state::up;
    if (!timed_out_only && it->node == id && up) {
      reply(h, it->caller, it->session, MTYPE_RESPONSE, "OK");
    } else if (timed_out_only && h->ticks >= it->deadline) {
      reply(h, it->caller, it->session, MTYPE_RESPONSE, format("ERR %s is not up", node_text(l).c_str()));
    } else {
      ++it;
      continue;
    }
    it = h->waiters.erase(it);
  }
}

// ---- links going up and down -----------------------------------------------

void free_input(link *l) {
  for (auto &[pair, q] : l->held) {
    for (in_msg *m : q) {
      free(m->data);
      delete m;
    }
  }
  l->held.clear();
  l->open_big.clear();  // each is in held too
}

void drop_conn(harbor *h, conn *c) {
  tls_session_free(c->tls);
  if (c->sock >= 0) {
    h->conns.erase(c->sock);
    orvane_socket_shutdown(h->ctx, c->sock);
  }
  if (c->l && c->l->c == c) c->l->c = nullptr;
  delete c;
}

void link_down(harbor *h, link *l, const std::string &why) {
  bool was_up = l->state == link_state::up;
  if (l->c) drop_conn(h, l->c);
  l->state = link_state::down;
  l->busy = false;
  l->out.clear();
  for (out_big &b : l->parts) free(b.data);
  l->parts.clear();
  l->parts_bytes = 0;
  free_input(l);
  // Requests it carried, answered or not, will not be answered now.
  std::string failed = format("%s went down: %s", node_text(l).c_str(), why.c_str());
  for (uint64_t key : l->pending) {
    orvane_send(h->ctx, h->self, uint32_t(key >> 32), MTYPE_ERROR, int(uint32_t(key)),
                const_cast<char *>(failed.data()), failed.size());
  }
  l->pending.clear();
  std::string nodedown = "nodedown " + failed;
  for (auto &[key, target] : l->watches) {
    orvane_send(h->ctx, target, uint32_t(key >> 32), MTYPE_EXIT, int(uint32_t(key)),
                const_cast<char *>(nodedown.data()), nodedown.size());
  }
  l->watches.clear();
  for (auto &[mine, peer] : l->relayed) orvane_command(h->ctx, "UNWATCH", std::to_string(mine).c_str());
  l->relayed.clear();
  l->relayed_by_peer.clear();
  names_forget_node(h, l->id);
  claims_forget_node(h, l->id);
  if (was_up) {
    orvane_error(h->ctx, "cluster: %s is down: %s", node_text(l).c_str(), why.c_str());
    notify(h, format("down %d %s", l->id, why.c_str()));
  } else if (l->reported != why) {
    orvane_error(h->ctx, "cluster: can't link to %s: %s (trying again)", node_text(l).c_str(), why.c_str());
  }
  l->reported = why;
  if (l->dialer) {
    l->backoff = std::min(std::max<uint64_t>(1, l->backoff * 2), BACKOFF_MAX_TICKS);
    l->retry_at = h->ticks + l->backoff;
  }
}

void link_up(harbor *h, link *l, conn *c) {
  c->ph = phase::up;
  l->c = c;
  l->state = link_state::up;
  l->backoff = 0;
  l->reported.clear();
  l->last_in = l->last_out = h->ticks;
  orvane_error(h->ctx, "cluster: %s is up", node_text(l).c_str());
  for (auto &[name, handle] : h->names) {
    if (node_of(handle) == h->id) l->out.append(name_frame(WIRE_BIND, handle, name));
  }
  flush_link(h, l);
  notify(h, format("up %d %s", l->id, l->address.c_str()));
  answer_waiters(h, l->id, false);
}

void dial(harbor *h, link *l) {
  int sock = orvane_socket_connect(h->ctx, l->host.c_str(), l->port);
  if (sock < 0) {
    l->state = link_state::connecting;  // so that link_down reports and backs off
    link_down(h, l, "can't resolve or connect to " + l->address);
    return;
  }
  conn *c = new conn{};
  c->sock = sock;
  c->ph = phase::connecting;
  c->address = l->address;
  c->l = l;
  c->peer_id = l->id;
  c->started = h->ticks;
  h->conns[sock] = c;
  l->c = c;
  l->state = link_state::connecting;
}

// A connection that failed or misbehaved: the link it carried or was
// opening goes down; an unknown caller's is just closed.
void conn_failed(harbor *h, conn *c, const std::string &why) {
  link *l = c->l;
  if (l && l->c == c) {
    link_down(h, l, why);
  } else {
    if (c->ph != phase::connecting) {
      orvane_error(h->ctx, "cluster: closed the connection from %s: %s", c->address.c_str(), why.c_str());
    }
    drop_conn(h, c);
  }
}

// ---- sending to other nodes --------------------------------------------------

// Frames one message for the link (up, or being opened). The payload is
// ours; false when it was refused (the caller answers the sender).
bool frame_message(harbor *h, link *l, uint32_t dest, uint32_t source, int session, int type, char *data,
                   size_t sz, std::string *why) {
  size_t queued = l->out.len + l->parts_bytes;
  if (queued + sz + WIRE_MSG_HEADER > h->queue_limit) {
    *why = format("the link to %s holds %zu bytes already (cluster_queue is %zu)", node_text(l).c_str(), queued,
                  h->queue_limit);
    return false;
  }
  if (sz <= WIRE_INLINE_MAX) {
    uint8_t *at = l->out.grow(WIRE_MSG_HEADER + sz);
    size_t n = wire_msg_header(at, WIRE_MSG, dest, source, uint32_t(session), uint8_t(type), sz);
    if (sz) memcpy(at + n, data, sz);
    free(data);
  } else {
    uint8_t *at = l->out.grow(WIRE_MSG_HEADER + 4);
    wire_msg_header(at, WIRE_BIG, dest, source, uint32_t(session), uint8_t(type), sz);
    l->parts.push_back(out_big{data, sz, 0});
    l->parts_bytes += sz;
  }
  if (orvane_is_request(type, session)) l->pending.insert(pair_key(source, uint32_t(session)));
  l->msgs_out++;
  if (l->out.len >= FLUSH_AT) flush_link(h, l);
  schedule_flush(h, l);
  return true;
}

// Delivers to a service of this node; false when it is gone (its names go
// with it).
bool deliver_local(harbor *h, uint32_t source, uint32_t dest, int type, int session, char *data, size_t sz) {
  if (orvane_send(h->ctx, source, dest, type | MTAG_DONTCOPY, session, data, sz) >= 0) return true;
  forget_handle(h, dest);
  return false;
}

void forward(harbor *h, const remote_message *rmsg, uint32_t source, int session) {
  char *data = static_cast<char *>(rmsg->message);
  int type = rmsg->type;
  uint32_t dest = rmsg->destination.handle;
  std::string why;
  if (dest == 0) {
    std::string name(rmsg->destination.name, strnlen(rmsg->destination.name, WIRE_NAME_MAX));
    auto it = h->names.find(name);
    if (it == h->names.end()) {
      free(data);
      return refuse(h, source, 0, type, session, format("no service has the global name %s", name.c_str()));
    }
    dest = it->second;
    if (node_of(dest) == h->id) {
      if (!deliver_local(h, source, dest, type, session, data, rmsg->sz)) {
        refuse(h, source, dest, type, session, format("the service named %s is gone", name.c_str()));
      }
      return;
    }
  }
  link *l = h->links[node_of(dest)];
  if (l == nullptr) {
    why = format("node %d is not a member of the cluster", node_of(dest));
  } else if (l->state == link_state::down) {
    why = node_text(l) + " is down";
  } else if (rmsg->sz > WIRE_MAX_MESSAGE) {
    why = format("a message of %zu bytes is too large to go to another node", rmsg->sz);
  } else if (frame_message(h, l, dest, source, session, type, data, rmsg->sz, &why)) {
    if (l->refused) {
      orvane_error(h->ctx, "cluster: the link to %s takes messages again (%zu refused)", node_text(l).c_str(),
                   l->refused);
      l->refused = 0;
    }
    return;
  }
  free(data);
  if (l && l->refused++ == 0) orvane_error(h->ctx, "cluster: refusing messages: %s", why.c_str());
  refuse(h, source, dest, type, session, why);
}

// ---- watches across the link -------------------------------------------------

// A watch's notice for the peer's watcher: the same MTYPE_EXIT message the
// node sends, from the ended service, with the watch's session. Notices
// pass the queue's bound: they are small, and one per watch at most.
void send_notice(harbor *h, link *l, uint32_t watcher, uint32_t target, uint32_t session, const char *text,
                 size_t sz) {
  sz = std::min(sz, MAX_NOTICE);
  uint8_t *at = l->out.grow(WIRE_MSG_HEADER + sz);
  size_t n = wire_msg_header(at, WIRE_MSG, watcher, target, session, MTYPE_EXIT, sz);
  if (sz) memcpy(at + n, text, sz);
  l->msgs_out++;
  schedule_flush(h, l);
}

// MONITOR :TARGET SESSION, from the node on behalf of a watcher of ours.
void watch_remote(harbor *h, uint32_t watcher, uint32_t target, int session) {
  auto gone = [&](const std::string &text) {
    orvane_send(h->ctx, target, watcher, MTYPE_EXIT, session, const_cast<char *>(text.data()), text.size());
  };
  link *l = h->links[node_of(target)];
  if (session == 0 || node_of(target) == h->id || (target & 0xffffff) == 0) return;
  if (l == nullptr) return gone(format("gone node %d is not a member of the cluster", node_of(target)));
  if (l->state == link_state::down) return gone("nodedown " + node_text(l) + " is down");
  if (l->watches.size() >= MAX_WATCHES) {
    return gone(format("gone this node watches %zu services of %s already", l->watches.size(), node_text(l).c_str()));
  }
  l->watches[pair_key(watcher, uint32_t(session))] = target;
  std::string f;
  wire_put_watch(f, WIRE_WATCH, target, watcher, uint32_t(session));
  queue_frames(h, l, f);
}

// DEMONITOR SESSION: the watcher took it back.
void unwatch_remote(harbor *h, uint32_t watcher, int session) {
  uint64_t key = pair_key(watcher, uint32_t(session));
  for (link *l : h->links) {
    if (l == nullptr) continue;
    auto it = l->watches.find(key);
    if (it == l->watches.end()) continue;
    std::string f;
    wire_put_watch(f, WIRE_UNWATCH, it->second, watcher, uint32_t(session));
    l->watches.erase(it);
    return queue_frames(h, l, f);
  }
}

// The peer watches target: this harbor watches it on the peer's behalf.
void watch_for_peer(harbor *h, link *l, const wire_frame &f) {
  uint64_t key = pair_key(f.source, f.session);
  if (l->relayed_by_peer.count(key)) return;
  if (l->relayed.size() >= MAX_WATCHES) {
    std::string why = format("gone node %d holds %zu watches for node %d already", h->id, l->relayed.size(), l->id);
    return send_notice(h, l, f.source, f.dest, f.session, why.data(), why.size());
  }
  int mine = atoi(orvane_command(h->ctx, "WATCH", format(":%08x", f.dest).c_str()));
  l->relayed[mine] = key;
  l->relayed_by_peer[key] = mine;
}

void unwatch_for_peer(harbor *h, link *l, const wire_frame &f) {
  auto it = l->relayed_by_peer.find(pair_key(f.source, f.session));
  if (it == l->relayed_by_peer.end()) return;  // its notice is on its way
  orvane_command(h->ctx, "UNWATCH", std::to_string(it->second).c_str());
  l->relayed.erase(it->second);
  l->relayed_by_peer.erase(it);
}

// The notice of a watch held for a peer: passed on to its watcher.
void relay_notice(harbor *h, uint32_t target, int mine, const char *text, size_t sz) {
  for (link *l : h->links) {
    if (l == nullptr) continue;
    auto it = l->relayed.find(mine);
    if (it == l->relayed.end()) continue;
    uint64_t key = it->second;
    l->relayed.erase(it);
    l->relayed_by_peer.erase(key);
    return send_notice(h, l, uint32_t(key >> 32), target, uint32_t(key), text, sz);
  }
}

// ---- receiving from other nodes ----------------------------------------------

void deliver_remote(harbor *h, link *l, in_msg *m) {
  if ((m->type == MTYPE_RESPONSE || m->type == MTYPE_ERROR) && m->session != 0) {
    l->pending.erase(pair_key(m->dest, m->session));
  }
  // A watch's notice ends it; one for a watch taken back meanwhile is dropped.
  if (m->type == MTYPE_EXIT && m->session != 0 && l->watches.erase(pair_key(m->dest, m->session)) == 0) {
    free(m->data);
    return;
  }
  if (!deliver_local(h, m->source, m->dest, m->type, int(m->session), m->data, m->size) &&
      orvane_is_request(m->type, int(m->session))) {
    // The caller is on the peer: the error goes back over the link.
    std::string why = format("no such service :%08x on node %d", m->dest, h->id);
    char *text = static_cast<char *>(malloc(why.size()));
    memcpy(text, why.data(), why.size());
    std::string ignored;
    frame_message(h, l, m->source, m->dest, int(m->session), MTYPE_ERROR, text, why.size(), &ignored);
  }
}

// Delivers the messages held behind large ones that are now whole.
void release_held(harbor *h, link *l, uint64_t pair) {
  auto it = l->held.find(pair);
  std::deque<in_msg *> &q = it->second;
  while (!q.empty() && q.front()->got == q.front()->size) {
    in_msg *m = q.front();
    q.pop_front();
    deliver_remote(h, l, m);
    delete m;
  }
  if (q.empty()) l->held.erase(it);
}

bool valid_message(harbor *h, link *l, const wire_frame &f, std::string *why) {
  if (node_of(f.dest) != h->id || (f.dest & 0xffffff) == 0) {
    *why = format("it sent a message for :%08x, which is not a service of this node", f.dest);
  } else if (node_of(f.source) != l->id) {
    *why = format("it sent a message from :%08x, which is not a service of node %d", f.source, l->id);
  } else if (f.type == MTYPE_SYSTEM || f.type == MTYPE_HARBOR) {
    *why = format("it sent a message of type %d, which is not carried between nodes", f.type);
  } else {
    return true;
  }
  return false;
}

bool on_frame(harbor *h, link *l, const wire_frame &f, std::string *why) {
  switch (f.kind) {
    case WIRE_MSG: {
      if (!valid_message(h, l, f, why)) return false;
      char *data = static_cast<char *>(malloc(f.len + 1));
      if (f.len) memcpy(data, f.data, f.len);
      in_msg m{f.dest, f.source, f.session, f.type, data, f.len, f.len};
      l->msgs_in++;
      auto held = l->held.find(pair_key(f.source, f.dest));
      if (held == l->held.end()) {
        deliver_remote(h, l, &m);
      } else {
        held->second.push_back(new in_msg(m));
      }
      return true;
    }
    case WIRE_BIG: {
      if (!valid_message(h, l, f, why)) return false;
      if (l->open_big.size() >= MAX_OPEN_BIG) return *why = "it announced too many large messages", false;
      in_msg *m = new in_msg{f.dest, f.source, f.session, f.type, static_cast<char *>(malloc(f.size)), f.size, 0};
      l->msgs_in++;
      l->open_big.push_back(m);
      l->held[pair_key(f.source, f.dest)].push_back(m);
      return true;
    }
    case WIRE_PART_KIND: {
      if (l->open_big.empty()) return *why = "it sent a message part with no large message announced", false;
      in_msg *m = l->open_big.front();
      if (f.len > m->size - m->got) return *why = "it sent a message part beyond its message's size", false;
      memcpy(m->data + m->got, f.data, f.len);
      m->got += f.len;
      if (m->got == m->size) {
        l->open_big.pop_front();
        release_held(h, l, pair_key(m->source, m->dest));
      }
      return true;
    }
    case WIRE_BIND:
    case WIRE_UNBIND:
    case WIRE_CLAIM: {
      if (node_of(f.handle) != l->id) return *why = format("it sent a name for :%08x of another node", f.handle), false;
      std::string name(reinterpret_cast<const char *>(f.data), f.len);
      if (f.kind == WIRE_BIND) {
        bind_from_peer(h, l, name, f.handle);
      } else if (f.kind == WIRE_UNBIND) {
        auto it = h->names.find(name);
        if (it != h->names.end() && it->second == f.handle) h->names.erase(it);
      } else {
        auto it = h->names.find(name);
        bool mine = h->claiming.count(name) != 0;
        bool taken = it != h->names.end() && it->second != f.handle;
        if (!mine && !taken) h->names[name] = f.handle;
        std::string g;
        wire_put_grant(g, f.request, !mine && !taken, taken ? it->second : 0);
        queue_frames(h, l, g);
      }
      return true;
    }
    case WIRE_GRANT: {
      auto it = h->claims.find(f.request);
      if (it == h->claims.end() || !it->second.waiting.erase(l->id)) return true;  // stale
      if (!f.granted) {
        it->second.refused = true;
        if (f.holder) it->second.holder = f.holder;
      }
      if (it->second.waiting.empty()) finish_claim(h, f.request);
      return true;
    }
    case WIRE_WATCH:
    case WIRE_UNWATCH:
      if (node_of(f.dest) != h->id || node_of(f.source) != l->id || f.session == 0) {
        return *why = format("it sent a watch of :%08x by :%08x", f.dest, f.source), false;
      }
      if (f.kind == WIRE_WATCH) {
        watch_for_peer(h, l, f);
      } else {
        unwatch_for_peer(h, l, f);
      }
      return true;
    case WIRE_PING:
      return true;
    default:
      *why = "it sent a handshake frame on a link that is up";
      return false;
  }
}

// ---- the handshake ---------------------------------------------------------

void random_nonce(uint8_t *nonce) {
  if (RAND_bytes(nonce, int(WIRE_NONCE)) != 1) abort();  // no randomness: nothing safe to do
}

bool on_handshake(harbor *h, conn *c, const wire_frame &f, std::string *why) {
  uint8_t proof[WIRE_PROOF];
  if (c->ph == phase::hello_wait && f.kind == WIRE_HELLO) {
    link *l = h->links[f.id];
    if (f.version != WIRE_VERSION) return *why = format("it speaks link version %d, not %d", f.version, WIRE_VERSION), false;
    if (l == nullptr || f.id == h->id) return *why = format("it says it is node %d, which is not a member", f.id), false;
    if (l->dialer) {
      // Links are opened by the lower id; a higher one dialing is misconfigured.
      return *why = format("it says it is node %d, which waits for this node to link", f.id), false;
    }
    c->peer_id = f.id;
    memcpy(c->peer_nonce, f.nonce, WIRE_NONCE);
    random_nonce(c->nonce);
    wire_make_proof(h->secret, 'A', uint8_t(f.id), uint8_t(h->id), c->peer_nonce, c->nonce, proof);
    std::string out;
    wire_put_hello(out, WIRE_CHALLENGE, uint8_t(h->id), c->nonce, proof);
    send_now(h, c, out);
    c->ph = phase::proof_wait;
    return true;
  }
  if (c->ph == phase::challenge_wait && f.kind == WIRE_CHALLENGE) {
    if (f.version != WIRE_VERSION || f.id != c->peer_id) {
      return *why = format("the node there says it is node %d (link version %d)", f.id, f.version), false;
    }
    memcpy(c->peer_nonce, f.nonce, WIRE_NONCE);
    wire_make_proof(h->secret, 'A', uint8_t(h->id), uint8_t(c->peer_id), c->nonce, c->peer_nonce, proof);
    if (!wire_proof_matches(proof, f.proof)) return *why = "it does not know the cluster secret", false;
    wire_make_proof(h->secret, 'C', uint8_t(h->id), uint8_t(c->peer_id), c->nonce, c->peer_nonce, proof);
    std::string out;
    wire_put_proof(out, proof);
    send_now(h, c, out);
    c->ph = phase::welcome_wait;
    return true;
  }
  if (c->ph == phase::proof_wait && f.kind == WIRE_PROOF_KIND) {
    wire_make_proof(h->secret, 'C', uint8_t(c->peer_id), uint8_t(h->id), c->peer_nonce, c->nonce, proof);
    if (!wire_proof_matches(proof, f.proof)) {
      return *why = format("it claimed to be node %d but does not know the cluster secret", c->peer_id), false;
    }
    link *l = h->links[c->peer_id];
    // The peer started again before its old link was seen to fail.
    if (l->c) link_down(h, l, "it linked again");
    c->l = l;
    std::string out;
    wire_put_empty(out, WIRE_WELCOME);
    send_now(h, c, out);
    link_up(h, l, c);
    return true;
  }
  if (c->ph == phase::welcome_wait && f.kind == WIRE_WELCOME) {
    link_up(h, c->l, c);
    return true;
  }
  *why = format("it sent frame kind %d out of turn in the handshake", f.kind);
  return false;
}

// Decodes every whole frame of the bytes; false when the connection was
// closed for what it sent.
bool on_bytes(harbor *h, conn *c, const uint8_t *p, size_t n, size_t *consumed) {
  size_t at = 0;
  for (;;) {
    bool proven = c->ph == phase::up;
    wire_frame f;
    size_t used;
    const char *bad = nullptr;
    wire_result r = wire_decode(p + at, n - at, proven ? WIRE_MAX_FRAME : WIRE_MAX_HANDSHAKE_FRAME, &f, &used, &bad);
    if (r == WIRE_NEED_MORE) break;
    std::string why;
    if (r == WIRE_BAD) {
      why = std::string("it sent an invalid frame: ") + bad;
    } else if (proven ? on_frame(h, c->l, f, &why) : on_handshake(h, c, f, &why)) {
      at += used;
      continue;
    }
    conn_failed(h, c, why);
    return false;
  }
  *consumed = at;
  return true;
}

void send_hello(harbor *h, conn *c) {
  random_nonce(c->nonce);
  std::string out;
  wire_put_hello(out, WIRE_HELLO, uint8_t(h->id), c->nonce, nullptr);
  send_now(h, c, out);
  c->ph = phase::challenge_wait;
}

// Socket bytes through the connection's TLS session: the plaintext, or
// false when the session failed (the connection is gone then).
bool tls_unwrap(harbor *h, conn *c, char *buf, size_t n, std::string *plain) {
  std::string wire, why;
  bool ok = tls_session_receive(c->tls, buf, n, plain, &wire, &why);
  free(buf);
  if (!wire.empty()) {
    socket_sendbuffer sb{c->sock, SENDBUF_MEMORY, copy_block(wire), wire.size()};
    orvane_socket_sendbuffer(h->ctx, &sb);
  }
  if (!ok) {
    conn_failed(h, c, why);
    return false;
  }
  // The connector's own handshake starts once TLS is up.
  if (c->ph == phase::connecting && tls_session_ready(c->tls)) send_hello(h, c);
  return true;
}

void on_data(harbor *h, conn *c, char *buf, size_t n) {
  if (c->l && c->ph == phase::up) {
    c->l->bytes_in += n;
    c->l->last_in = h->ticks;
  }
  if (c->tls) {
    std::string plain;
    if (!tls_unwrap(h, c, buf, n, &plain) || plain.empty()) return;
    n = plain.size();
    buf = copy_block(plain);
  }
  size_t used = 0;
  if (c->in.empty()) {
    // Most reads end on a frame boundary: decode in place, keep the rest.
    if (on_bytes(h, c, reinterpret_cast<uint8_t *>(buf), n, &used)) c->in.assign(buf + used, n - used);
  } else {
    c->in.append(buf, n);
    if (on_bytes(h, c, reinterpret_cast<const uint8_t *>(c->in.data()), c->in.size(), &used)) c->in.erase(0, used);
  }
  free(buf);
}

// ---- sockets -----------------------------------------------------------------

size_t unproven(harbor *h) {
  size_t n = 0;
  for (auto &[sock, c] : h->conns) n += c->ph != phase::up;
  return n;
}

void on_socket(harbor *h, const orvane_socket_message *m, size_t sz) {
  auto it = h->conns.find(m->type == SOCKET_EVENT_ACCEPT ? -1 : m->id);
  conn *c = it == h->conns.end() ? nullptr : it->second;
  size_t text_len = sz > sizeof(*m) ? sz - sizeof(*m) : 0;
  std::string text(reinterpret_cast<const char *>(m + 1), text_len);
  switch (m->type) {
    case SOCKET_EVENT_DATA:
      if (c) {
        on_data(h, c, m->buffer, size_t(m->ud));
      } else {
        free(m->buffer);
      }
      break;
    case SOCKET_EVENT_CONNECT:
      if (c && c->ph == phase::connecting) {
        orvane_socket_nodelay(h->ctx, c->sock);
        if (h->tls == nullptr) {
          send_hello(h, c);
        } else {
          c->tls = tls_session_new(h->tls, true, c->l->host);
          send_now(h, c, "");  // the TLS handshake's first record
        }
      }
      break;
    case SOCKET_EVENT_ACCEPT: {
      if (unproven(h) >= MAX_UNPROVEN) {
        orvane_error(h->ctx, "cluster: too many connections in their handshake; closed one from %s", text.c_str());
        orvane_socket_shutdown(h->ctx, m->ud);
        break;
      }
      conn *n = new conn{};
      n->sock = m->ud;
      n->ph = phase::hello_wait;
      n->address = text;
      n->started = h->ticks;
      if (h->tls) n->tls = tls_session_new(h->tls, false, "");
      h->conns[n->sock] = n;
      orvane_socket_start(h->ctx, n->sock);
      orvane_socket_nodelay(h->ctx, n->sock);
      break;
    }
    case SOCKET_EVENT_CLOSE:
    case SOCKET_EVENT_ERROR:
      if (c) {
        h->conns.erase(c->sock);
        c->sock = -1;
        std::string why = m->type == SOCKET_EVENT_CLOSE ? "connection closed" : text;
        // Already gone: no shutdown to ask for.
        conn_failed(h, c, why);
      } else if (m->type == SOCKET_EVENT_ERROR) {
        orvane_error(h->ctx, "cluster: socket %d: %s", m->id, text.c_str());
      }
      break;
    case SOCKET_EVENT_WARNING:
      if (c && c->l && c->l->c == c) {
        c->l->busy = m->ud > 0;
        if (!c->l->busy) flush_link(h, c->l);
      }
      break;
    default:
      break;
  }
}

// ---- the clock ---------------------------------------------------------------

void tick(harbor *h) {
  h->ticks++;
  std::vector<conn *> late;
  for (auto &[sock, c] : h->conns) {
    if (c->ph != phase::up && h->ticks - c->started > HANDSHAKE_TICKS) late.push_back(c);
  }
  for (conn *c : late) conn_failed(h, c, "no handshake within 5 s");
  for (link *l : h->links) {
    if (l == nullptr) continue;
    if (l->state == link_state::up) {
      if (h->ticks - l->last_in > h->timeout_ticks) {
        link_down(h, l, format("nothing heard from it for %llu s", (unsigned long long)(h->timeout_ticks / TICKS_PER_SECOND)));
      } else if (h->ticks - l->last_out >= PING_TICKS) {
        std::string ping;
        wire_put_empty(ping, WIRE_PING);
        queue_frames(h, l, ping);
      }
    } else if (l->state == link_state::down && l->dialer && h->ticks >= l->retry_at) {
      dial(h, l);
    }
  }
  answer_waiters(h, 0, true);
  orvane_timeout(h->self, TICK_CS, TICK_SESSION);
}

// ---- commands of local services -------------------------------------------------

std::string nodes_text(harbor *h) {
  std::string out = format("%d self %s 0 0 0 0 0\n", h->id, h->listen_address.c_str());
  for (link *l : h->links) {
    if (l == nullptr) continue;
    const char *state = l->state == link_state::up ? "up" : l->state == link_state::connecting ? "connecting" : "down";
    out += format("%d %s %s %llu %llu %llu %llu %zu\n", l->id, state, l->address.c_str(),
                  (unsigned long long)l->bytes_in, (unsigned long long)l->bytes_out, (unsigned long long)l->msgs_in,
                  (unsigned long long)l->msgs_out, l->out.len + l->parts_bytes);
  }
  return out;
}

void command(harbor *h, uint32_t source, int session, const char *msg, size_t sz) {
  std::istringstream in(std::string(msg, sz));
  std::string cmd, arg;
  in >> cmd >> arg;
  auto ok = [&](const std::string &text) { reply(h, source, session, MTYPE_RESPONSE, text); };
  if (cmd == "REGISTER" || cmd == "UNREGISTER") {
    if (!wire_valid_name(arg.data(), arg.size())) {
      return ok(format("ERR invalid global name \"%s\" (1 to 16 bytes, no white space, not starting with . or :)",
                       arg.c_str()));
    }
    if (cmd == "UNREGISTER") {
      auto it = h->names.find(arg);
      if (it == h->names.end() || node_of(it->second) != h->id) return ok("ERR not registered on this node");
      broadcast(h, name_frame(WIRE_UNBIND, it->second, arg));
      h->names.erase(it);
      return ok("OK");
    }
    std::string handle_text;
    in >> handle_text;
    uint32_t handle = handle_text.empty() ? source : uint32_t(strtoul(handle_text.c_str() + 1, nullptr, 16));
    if (node_of(handle) != h->id || orvane_module_name(handle) == nullptr) {
      return ok(format("ERR :%08x is not a live service of this node", handle));
    }
    return register_name(h, arg, handle, source, session);
  }
  if (cmd == "QUERY") {
    auto it = h->names.find(arg);
    return ok(it == h->names.end() ? "" : format(":%08x", it->second));
  }
  if (cmd == "NODES") return ok(nodes_text(h));
  if (cmd == "WATCH") {
    // The answer first, then the nodes up now: a watcher never misses a
    // node that came up before it asked.
    h->watchers.insert(source);
    ok("OK");
    for (link *l : h->links) {
      if (l && l->state == link_state::up) {
        std::string event = format("up %d %s", l->id, l->address.c_str());
        orvane_send(h->ctx, 0, source, MTYPE_HARBOR, 0, const_cast<char *>(event.data()), event.size());
      }
    }
    return;
  }
  if (cmd == "UNWATCH") {
    h->watchers.erase(source);
    return ok("OK");
  }
  // From the node (orvane_harbor_watch): watches of other nodes' services.
  if (cmd == "MONITOR") {
    int watch_session = 0;
    in >> watch_session;
    if (arg.size() == 9 && arg[0] == ':') watch_remote(h, source, uint32_t(strtoul(arg.c_str() + 1, nullptr, 16)), watch_session);
    return;
  }
  if (cmd == "DEMONITOR") return unwatch_remote(h, source, atoi(arg.c_str()));
  if (cmd == "WAIT") {
    int id = atoi(arg.c_str());
    long cs = 0;
    in >> cs;
    if (id == h->id) return ok("OK");
    if (id < 1 || id > 255 || h->links[id] == nullptr) return ok(format("ERR node %s is not a member", arg.c_str()));
    if (h->links[id]->state == link_state::up) return ok("OK");
    h->waiters.push_back(waiter{source, session, id, h->ticks + uint64_t(std::max(cs, 0L)) / TICK_CS + 1});
    return;
  }
  reply(h, source, session, MTYPE_ERROR, "unknown harbor command " + cmd);
}

int harbor_cb(orvane_context *ctx, void *ud, int type, int session, uint32_t source, const void *msg, size_t sz) {
  (void)ctx;
  harbor *h = static_cast<harbor *>(ud);
  switch (type) {
    case MTYPE_SYSTEM:
      if (sz == sizeof(remote_message)) forward(h, static_cast<const remote_message *>(msg), source, session);
      break;
    case MTYPE_SOCKET:
      on_socket(h, static_cast<const orvane_socket_message *>(msg), sz);
      break;
    case MTYPE_HARBOR:
      if (source == h->self) flush_all(h);
      break;
    case MTYPE_RESPONSE:
      if (session == TICK_SESSION && source == 0) tick(h);
      break;
    case MTYPE_TEXT:
      command(h, source, session, static_cast<const char *>(msg), sz);
      break;
    case MTYPE_EXIT: {
      auto holder = h->holder_watches.find(session);
      if (holder != h->holder_watches.end()) {
        forget_handle(h, holder->second);
        h->holders.erase(holder->second);
        h->holder_watches.erase(holder);
      } else if (session != 0) {
        relay_notice(h, source, session, static_cast<const char *>(msg), sz);
      }
      break;
    }
    default:
      if (orvane_is_request(type, session)) reply(h, source, session, MTYPE_ERROR, "the harbor takes text commands");
  }
  return 0;
}

// ---- configuration -----------------------------------------------------------

bool split_address(const std::string &text, std::string *host, int *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  char *end = nullptr;
  long p = strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p < 1 || p > 65535 || end == text.c_str() + colon + 1) return false;
  *port = int(p);
  return true;
}

std::string read_secret(const char *file, std::string *secret) {
  struct stat st;
  if (stat(file, &st) != 0) return format("cluster_secret_file %s: %s", file, strerror(errno));
  if (!S_ISREG(st.st_mode)) return format("cluster_secret_file %s is not a regular file", file);
  if (st.st_mode & 077) {
    return format("cluster_secret_file %s can be read or written by others (mode %03o): chmod 600 it", file,
                  unsigned(st.st_mode & 0777));
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return format("cluster_secret_file %s can't be read", file);
  *secret = ss.str();
  while (!secret->empty() && isspace(static_cast<unsigned char>(secret->back()))) secret->pop_back();
  return "";
}

std::string configure(harbor *h) {
  const char *id = orvane_getenv("harbor");
  h->id = id ? atoi(id) : 1;
  if (h->id < 1 || h->id > 255) return format("a cluster node needs a harbor id from 1 to 255, not %d", h->id);
  const char *members = orvane_getenv("cluster_members");
  if (members == nullptr) return "cluster_members is not set (e.g. \"1=10.0.0.1:7000 2=10.0.0.2:7000\")";
  std::string list = members;
  for (char &ch : list) {
    if (ch == ',') ch = ' ';
  }
  std::istringstream words(list);
  for (std::string w; words >> w;) {
    size_t eq = w.find('=');
    char *end = nullptr;
    long mid = eq == std::string::npos ? 0 : strtol(w.c_str(), &end, 10);
    link l;
    if (eq == std::string::npos || end != w.c_str() + eq || mid < 1 || mid > 255 ||
        !split_address(w.substr(eq + 1), &l.host, &l.port)) {
      return format("cluster_members: \"%s\" is not ID=HOST:PORT (ID from 1 to 255)", w.c_str());
    }
    if (h->links[mid] || (mid == h->id && !h->listen_address.empty())) {
      return format("cluster_members: node %ld is listed twice", mid);
    }
    if (mid == h->id) {
      h->listen_address = w.substr(eq + 1);
      continue;
    }
    link *nl = new link(l);
    nl->id = int(mid);
    nl->address = w.substr(eq + 1);
    nl->dialer = h->id < mid;
    h->links[mid] = nl;
  }
  if (const char *listen = orvane_getenv("cluster_listen")) h->listen_address = listen;
  if (h->listen_address.empty()) {
    return format("this node (harbor %d) is not in cluster_members and cluster_listen is not set", h->id);
  }
  const char *secret = orvane_getenv("cluster_secret");
  const char *secret_file = orvane_getenv("cluster_secret_file");
  if (secret && secret_file) return "set cluster_secret or cluster_secret_file, not both";
  if (secret) {
    h->secret = secret;
  } else if (secret_file) {
    std::string err = read_secret(secret_file, &h->secret);
    if (!err.empty()) return err;
  } else {
    return "no cluster secret: set cluster_secret_file (or cluster_secret)";
  }
  if (h->secret.size() < MIN_SECRET) {
    return format("the cluster secret is too short (%zu bytes; at least %zu, e.g. from openssl rand -hex 32)",
                  h->secret.size(), MIN_SECRET);
  }
  const char *cert = orvane_getenv("cluster_tls_cert");
  const char *key = orvane_getenv("cluster_tls_key");
  const char *ca = orvane_getenv("cluster_tls_ca");
  if (cert || key || ca) {
    if (!cert || !key || !ca) return "TLS needs all of cluster_tls_cert, cluster_tls_key and cluster_tls_ca";
    std::string why;
    h->tls = harbor_tls_new(cert, key, ca, &why);
    if (h->tls == nullptr) return why;
  }
  if (const char *q = orvane_getenv("cluster_queue")) h->queue_limit = size_t(strtoull(q, nullptr, 10));
  if (const char *t = orvane_getenv("cluster_timeout")) h->timeout_ticks = strtoull(t, nullptr, 10) * TICKS_PER_SECOND;
  return "";
}

}  // namespace

extern "C" {

void *harbor_create(void) { return new harbor(); }

void harbor_release(void *inst) {
  harbor *h = static_cast<harbor *>(inst);
  for (auto &[sock, c] : h->conns) {
    tls_session_free(c->tls);
    delete c;
  }
  for (link *l : h->links) {
    if (l == nullptr) continue;
    l->out.clear();
    for (out_big &b : l->parts) free(b.data);
    free_input(l);
    delete l;
  }
  harbor_tls_free(h->tls);
  delete h;
}

int harbor_init(void *inst, orvane_context *ctx, const char *param) {
  (void)param;
  harbor *h = static_cast<harbor *>(inst);
  h->ctx = ctx;
  h->self = orvane_context_handle(ctx);
  std::string err = configure(h);
  std::string host;
  int port = 0;
  if (err.empty() && !split_address(h->listen_address, &host, &port)) {
    err = format("cluster_listen: \"%s\" is not HOST:PORT", h->listen_address.c_str());
  }
  const char *reason = nullptr;
  int listener = err.empty() ? orvane_socket_listen_reason(ctx, host.c_str(), port, 64, &reason) : -1;
  if (err.empty() && listener < 0) {
    err = format("can't listen on %s: %s", h->listen_address.c_str(), reason ? reason : "failed");
  }
  if (!err.empty()) {
    // A node that cannot join its cluster must not run as if alone.
    orvane_error(ctx, "cluster: %s", err.c_str());
    fprintf(stderr, "cluster: %s\n", err.c_str());
    return 1;
  }
  orvane_callback(ctx, h, harbor_cb);
  orvane_socket_start(ctx, listener);
  orvane_command(ctx, "REG", ".harbor");
  orvane_harbor_start(ctx);
  for (link *l : h->links) {
    if (l && l->dialer) dial(h, l);
  }
  orvane_timeout(h->self, TICK_CS, TICK_SESSION);
  orvane_error(ctx, "cluster: node %d listening on %s%s", h->id, h->listen_address.c_str(),
               h->tls ? " (TLS)" : "");
  return 0;
}

}  // extern "C"
