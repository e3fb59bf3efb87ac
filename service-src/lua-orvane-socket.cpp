// orvane.socketdriver: the native half of the Lua socket library. It wraps
// the node's socket calls for the calling service, decodes socket events,
// and keeps each connection's unread bytes in a receive buffer: a chain of
// the data blocks exactly as the socket thread delivered them, consumed in
// place, so reading never rebuilds a growing string. The blocks are held on
// the service's behalf, so they count in its memory (and its limit).
#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "lua-orvane-core.h"
#include "orvane_socket.h"

namespace {

constexpr const char *BUFFER_META = "orvane.socketbuffer";
// Separators up to this length have their search position remembered.
constexpr size_t SEP_MEMO = 16;

struct buffer_node {
  char *msg;  // a data block from the socket thread, freed when consumed
  size_t sz;
  size_t charged;  // what the block and the node count in the service's memory
  buffer_node *next;
};

// Unread bytes of one socket: `size` bytes starting `offset` bytes into the
// head block. `scanned` bytes from the start are known not to begin the
// separator `sep`, so a line that arrives in many pieces is searched once.
struct socket_buffer {
  size_t size;
  size_t offset;
  buffer_node *head;
  buffer_node *tail;
  size_t scanned;
  size_t seplen;
  char sep[SEP_MEMO];
};

socket_buffer *checkbuffer(lua_State *L, int index) {
  return static_cast<socket_buffer *>(luaL_checkudata(L, index, BUFFER_META));
}

void free_node(lua_State *L, buffer_node *node) {
  orlua_charge(L, -ptrdiff_t(node->charged));
  free(node->msg);
  free(node);
}

// Drops the first n bytes (n <= size), freeing the blocks used up.
void consume(lua_State *L, socket_buffer *sb, size_t n) {
  sb->size -= n;
  sb->scanned = sb->scanned > n ? sb->scanned - n : 0;
  while (n > 0) {
    buffer_node *node = sb->head;
    size_t left = node->sz - sb->offset;
    if (n < left) {
      sb->offset += n;
      return;
    }
    n -= left;
    sb->head = node->next;
    sb->offset = 0;
    free_node(L, node);
  }
  if (sb->head == nullptr) sb->tail = nullptr;
}

void clear(lua_State *L, socket_buffer *sb) {
  while (sb->head) {
    buffer_node *node = sb->head;
    sb->head = node->next;
    free_node(L, node);
  }
  sb->tail = nullptr;
  sb->size = sb->offset = sb->scanned = 0;
}

// Pushes the first n bytes (n <= size) as a string without consuming them.
// Only the push can raise (memory), and the buffer is unchanged then.
void push_front(lua_State *L, socket_buffer *sb, size_t n) {
  if (n == 0) {
    lua_pushliteral(L, "");
    return;
  }
  buffer_node *node = sb->head;
  if (node->sz - sb->offset >= n) {
    lua_pushlstring(L, node->msg + sb->offset, n);
    return;
  }
  luaL_Buffer b;
  char *dst = luaL_buffinitsize(L, &b, n);
  size_t at = sb->offset, done = 0;
  while (done < n) {
    size_t take = node->sz - at;
    if (take > n - done) take = n - done;
    memcpy(dst + done, node->msg + at, take);
    done += take;
    node = node->next;
    at = 0;
  }
  luaL_pushresultsize(&b, n);
}

// Whether sep starts at byte `at` of the node `node`, across node ends.
bool sep_at(const buffer_node *node, size_t at, const char *sep, size_t seplen) {
  for (size_t i = 0; i < seplen; i++) {
    while (node && at >= node->sz) {
      node = node->next;
      at = 0;
    }
    if (node == nullptr || node->msg[at] != sep[i]) return false;
    at++;
  }
  return true;
}

// Position of the first sep in the buffer, or -1. Starts where an earlier
// search for the same separator stopped.
ptrdiff_t find_sep(socket_buffer *sb, const char *sep, size_t seplen) {
  bool memo = seplen <= SEP_MEMO;
  size_t from = 0;
  if (memo && sb->seplen == seplen && memcmp(sb->sep, sep, seplen) == 0) from = sb->scanned;
  size_t base = 0;  // position of the current node's first unread byte
  size_t at = sb->offset;
  for (const buffer_node *node = sb->head; node; node = node->next, at = 0) {
    size_t len = node->sz - at;
    if (base + len > from && sb->size >= seplen) {
      size_t skip = from > base ? from - base : 0;
      const char *p = node->msg + at + skip;
      const char *end = node->msg + node->sz;
      while (p < end && (p = static_cast<const char *>(memchr(p, sep[0], size_t(end - p)))) != nullptr) {
        size_t pos = base + size_t(p - (node->msg + at));
        if (pos + seplen > sb->size) break;
        if (sep_at(node, size_t(p - node->msg), sep, seplen)) return ptrdiff_t(pos);
        p++;
      }
    }
    base += len;
  }
  if (memo) {
    memcpy(sb->sep, sep, seplen);
    sb->seplen = seplen;
    sb->scanned = sb->size >= seplen ? sb->size - seplen + 1 : 0;
  }
  return -1;
}

// buffer() -> a new, empty receive buffer.
int lbuffer(lua_State *L) {
  auto *sb = static_cast<socket_buffer *>(lua_newuserdatauv(L, sizeof(socket_buffer), 0));
  memset(sb, 0, sizeof(*sb));
  luaL_setmetatable(L, BUFFER_META);
  return 1;
}

int lbuffer_gc(lua_State *L) {
  clear(L, checkbuffer(L, 1));
  return 0;
}

// push(buffer, msg, sz) -> unread size, and whether the service is now
// above its memory limit. Takes the data block over.
int lpush(lua_State *L) {
  socket_buffer *sb = checkbuffer(L, 1);
  luaL_checktype(L, 2, LUA_TLIGHTUSERDATA);
  auto *msg = static_cast<char *>(lua_touserdata(L, 2));
  lua_Integer sz = luaL_checkinteger(L, 3);
  bool within = true;
  if (sz <= 0) {
    free(msg);
  } else {
    auto *node = static_cast<buffer_node *>(malloc(sizeof(buffer_node)));
    node->msg = msg;
    node->sz = size_t(sz);
    // The whole block counts: a read can fill a small part of a large one.
    node->charged = malloc_usable_size(msg) + sizeof(buffer_node);
    node->next = nullptr;
    if (sb->tail) sb->tail->next = node;
    else sb->head = node;
    sb->tail = node;
    sb->size += size_t(sz);
    within = orlua_charge(L, ptrdiff_t(node->charged));
  }
  lua_pushinteger(L, lua_Integer(sb->size));
  lua_pushboolean(L, !within);
  return 2;
}

// full() -> whether the service is above its memory limit.
int lfull(lua_State *L) {
  lua_pushboolean(L, !orlua_charge(L, 0));
  return 1;
}

// pop(buffer, n) -> the first n bytes, or nil while fewer are there.
int lpop(lua_State *L) {
  socket_buffer *sb = checkbuffer(L, 1);
  lua_Integer n = luaL_checkinteger(L, 2);
  luaL_argcheck(L, n >= 0, 2, "negative size");
  if (size_t(n) > sb->size) return 0;
  push_front(L, sb, size_t(n));
  consume(L, sb, size_t(n));
  return 1;
}

// readline(buffer, sep [, check]) -> the bytes before the first sep (sep
// consumed), or nil; with check, only whether a line is there.
int lreadline(lua_State *L) {
  socket_buffer *sb = checkbuffer(L, 1);
  size_t seplen;
  const char *sep = luaL_checklstring(L, 2, &seplen);
  luaL_argcheck(L, seplen > 0, 2, "empty separator");
  bool check = lua_toboolean(L, 3);
  ptrdiff_t pos = find_sep(sb, sep, seplen);
  if (check) {
    lua_pushboolean(L, pos >= 0);
    return 1;
  }
  if (pos < 0) return 0;
  push_front(L, sb, size_t(pos));
  consume(L, sb, size_t(pos) + seplen);
  return 1;
}

// readall(buffer) -> every unread byte (maybe "").
int lreadall(lua_State *L) {
  socket_buffer *sb = checkbuffer(L, 1);
  size_t n = sb->size;
  push_front(L, sb, n);
  consume(L, sb, n);
  return 1;
}

int lsize(lua_State *L) {
  lua_pushinteger(L, lua_Integer(checkbuffer(L, 1)->size));
  return 1;
}

int lclear(lua_State *L) {
  clear(L, checkbuffer(L, 1));
  return 0;
}

// drop(msg): frees a data block that nobody will read.
int ldrop(lua_State *L) {
  if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) free(lua_touserdata(L, 1));
  return 0;
}

// unpack(msg, sz) -> type, id, ud, then by type: the data block (data), the
// block and the sender's address (udp), or the text (connect, accept, error).
int lunpack(lua_State *L) {
  luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
  auto *m = static_cast<orvane_socket_message *>(lua_touserdata(L, 1));
  lua_Integer sz = luaL_checkinteger(L, 2);
  if (sz < lua_Integer(sizeof(*m))) return luaL_error(L, "socket message too short (%d bytes)", int(sz));
  lua_pushinteger(L, m->type);
  lua_pushinteger(L, m->id);
  lua_pushinteger(L, m->ud);
  switch (m->type) {
    case SOCKET_EVENT_DATA:
      lua_pushlightuserdata(L, m->buffer);
      return 4;
    case SOCKET_EVENT_UDP: {
      int addrsz = 0;
      const char *addr = orvane_socket_udp_address(m, &addrsz);
      lua_pushlightuserdata(L, m->buffer);
      if (addr) lua_pushlstring(L, addr, size_t(addrsz));
      else lua_pushnil(L);
      return 5;
    }
    case SOCKET_EVENT_CONNECT:
    case SOCKET_EVENT_ACCEPT:
    case SOCKET_EVENT_ERROR:
      lua_pushlstring(L, reinterpret_cast<const char *>(m + 1), size_t(sz) - sizeof(*m));
      return 4;
    default:
      return 3;
  }
}

int checkport(lua_State *L, int index) {
  lua_Integer port = luaL_checkinteger(L, index);
  luaL_argcheck(L, port >= 0 && port <= 65535, index, "port out of range");
  return int(port);
}

int push_id(lua_State *L, int id) {
  if (id < 0) return 0;
  lua_pushinteger(L, id);
  return 1;
}

int checkid(lua_State *L, int index) {
  lua_Integer id = luaL_checkinteger(L, index);
  luaL_argcheck(L, id >= 0 && id <= 0x7fffffff, index, "invalid socket id");
  return int(id);
}

// listen(host, port [, backlog]) -> id, or nil and the reason. Resolves
// and binds here.
int llisten(lua_State *L) {
  const char *host = luaL_optstring(L, 1, nullptr);
  int port = checkport(L, 2);
  lua_Integer backlog = luaL_optinteger(L, 3, 128);
  luaL_argcheck(L, backlog > 0 && backlog <= 65535, 3, "backlog out of range");
  const char *reason = "unknown error";
  int id = orvane_socket_listen_reason(orvane_lua_context(L), host, port, int(backlog), &reason);
  if (push_id(L, id)) return 1;
  lua_pushnil(L);
  lua_pushstring(L, reason);
  return 2;
}

// connect(host, port) -> id or nil; the outcome comes as an event.
int lconnect(lua_State *L) {
  const char *host = luaL_checkstring(L, 1);
  int port = checkport(L, 2);
  return push_id(L, orvane_socket_connect(orvane_lua_context(L), host, port));
}

int lbind(lua_State *L) {
  lua_Integer fd = luaL_checkinteger(L, 1);
  luaL_argcheck(L, fd >= 0 && fd <= 0x7fffffff, 1, "invalid descriptor");
  return push_id(L, orvane_socket_bind(orvane_lua_context(L), int(fd)));
}

template <void (*F)(orvane_context *, int)>
int by_id(lua_State *L) {
  F(orvane_lua_context(L), checkid(L, 1));
  return 0;
}

// The data arguments from `index`: a string (copied by the node if it
// cannot go out at once), a table of strings (joined into one block), or a
// data block and its size (handed over).
void sendbuffer(lua_State *L, int index, socket_sendbuffer *buf) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      buf->type = SENDBUF_RAWPTR;
      buf->buffer = lua_tolstring(L, index, &buf->sz);
      return;
    case LUA_TLIGHTUSERDATA: {
      lua_Integer sz = luaL_checkinteger(L, index + 1);
      luaL_argcheck(L, sz >= 0, index + 1, "negative size");
      buf->type = SENDBUF_MEMORY;
      buf->buffer = lua_touserdata(L, index);
      buf->sz = size_t(sz);
      return;
    }
    case LUA_TTABLE: {
      // Raw access, pieces joined in a Lua buffer: no metamethod runs, so
      // a piece cannot change between sizing and copying, and an error
      // leaves nothing to free. The joined string is then copied out as
      // caller's bytes.
      lua_Unsigned n = lua_rawlen(L, index);
      luaL_Buffer b;
      luaL_buffinit(L, &b);
      for (lua_Unsigned i = 1; i <= n; i++) {
        if (lua_rawgeti(L, index, lua_Integer(i)) != LUA_TSTRING)
          luaL_error(L, "piece %d of the data is not a string", int(i));
        luaL_addvalue(&b);
      }
      luaL_pushresult(&b);
      lua_replace(L, index);
      buf->type = SENDBUF_RAWPTR;
      buf->buffer = lua_tolstring(L, index, &buf->sz);
      return;
    }
    default:
      luaL_error(L, "invalid socket data: %s", luaL_typename(L, index));
  }
}

// send(id, data...) / lsend(id, data...) -> true, or false when the id is
// not an open socket.
template <int (*F)(orvane_context *, socket_sendbuffer *)>
int do_send(lua_State *L) {
  socket_sendbuffer buf;
  buf.id = checkid(L, 1);
  orvane_context *ctx = orvane_lua_context(L);
  sendbuffer(L, 2, &buf);
  lua_pushboolean(L, F(ctx, &buf) == 0);
  return 1;
}

// udp([host [, port]]) -> id, or nil and the reason.
int ludp(lua_State *L) {
  const char *host = luaL_optstring(L, 1, nullptr);
  int port = int(luaL_optinteger(L, 2, 0));
  luaL_argcheck(L, port >= 0 && port <= 65535, 2, "port out of range");
  const char *reason = "unknown error";
  int id = orvane_socket_udp_reason(orvane_lua_context(L), host, port, &reason);
  if (push_id(L, id)) return 1;
  lua_pushnil(L);
  lua_pushstring(L, reason);
  return 2;
}

// udp_connect(id, host, port) -> true, or false and the reason.
int ludp_connect(lua_State *L) {
  int id = checkid(L, 1);
  const char *host = luaL_checkstring(L, 2);
  int port = checkport(L, 3);
  const char *reason = "unknown error";
  if (orvane_socket_udp_connect_reason(orvane_lua_context(L), id, host, port, &reason) == 0) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushboolean(L, 0);
  lua_pushstring(L, reason);
  return 2;
}

// The node reads an address encoding by its first byte: anything else
// than a well-formed encoding must not reach it.
const char *checkaddress(lua_State *L, int index) {
  size_t len;
  const char *a = luaL_checklstring(L, index, &len);
  bool ok = (len == SOCKET_UDP_IPV4_SIZE && a[0] == SOCKET_UDP_IPV4) ||
            (len == SOCKET_UDP_IPV6_SIZE && a[0] == SOCKET_UDP_IPV6);
  luaL_argcheck(L, ok, index, "not a UDP address");
  return a;
}

// udp_send(id, address, data...) -> true, or false when refused.
int ludp_send(lua_State *L) {
  socket_sendbuffer buf;
  buf.id = checkid(L, 1);
  const char *address = checkaddress(L, 2);
  orvane_context *ctx = orvane_lua_context(L);
  sendbuffer(L, 3, &buf);
  lua_pushboolean(L, orvane_socket_udp_sendbuffer(ctx, address, &buf) == 0);
  return 1;
}

// udp_address(address) -> host text, port.
int ludp_address(lua_State *L) {
  const char *a = checkaddress(L, 1);
  uint16_t port;
  memcpy(&port, a + 1, 2);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(a[0] == SOCKET_UDP_IPV4 ? AF_INET : AF_INET6, a + 3, text, sizeof(text)) == nullptr) return 0;
  lua_pushstring(L, text);
  lua_pushinteger(L, ntohs(port));
  return 2;
}

// udp_encode(host, port [, family 4 or 6]) -> address encoding, or nil and
// the resolver's error text. Resolves on the calling thread.
int ludp_encode(lua_State *L) {
  const char *host = luaL_checkstring(L, 1);
  int port = checkport(L, 2);
  lua_Integer family = luaL_optinteger(L, 3, 0);
  luaL_argcheck(L, family == 0 || family == 4 || family == 6, 3, "family is 4 or 6");
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *list = nullptr;
  int err = getaddrinfo(host, nullptr, &hints, &list);
  if (err != 0) {
    lua_pushnil(L);
    lua_pushstring(L, gai_strerror(err));
    return 2;
  }
  char out[SOCKET_UDP_IPV6_SIZE];
  size_t len;
  uint16_t nport = htons(uint16_t(port));
  if (list->ai_family == AF_INET) {
    out[0] = SOCKET_UDP_IPV4;
    memcpy(out + 3, &reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr, 4);
    len = SOCKET_UDP_IPV4_SIZE;
  } else {
    out[0] = SOCKET_UDP_IPV6;
    memcpy(out + 3, &reinterpret_cast<sockaddr_in6 *>(list->ai_addr)->sin6_addr, 16);
    len = SOCKET_UDP_IPV6_SIZE;
  }
  memcpy(out + 1, &nport, 2);
  freeaddrinfo(list);
  lua_pushlstring(L, out, len);
  return 1;
}

// wbuffer(id) -> bytes waiting in the socket's send queues now (0 when it
// is not listed). Scans the socket table: for occasional checks only.
int lwbuffer(lua_State *L) {
  int id = checkid(L, 1);
  socket_info *list = orvane_socket_info();
  int64_t queued = 0;
  for (socket_info *si = list; si; si = si->next) {
    if (si->id == id) {
      queued = si->wbuffer;
      break;
    }
  }
  socket_info_release(list);
  lua_pushinteger(L, lua_Integer(queued));
  return 1;
}

}  // namespace

extern "C" int luaopen_orvane_socketdriver(lua_State *L) {
  luaL_checkversion(L);
  if (luaL_newmetatable(L, BUFFER_META)) {
    lua_pushcfunction(L, lbuffer_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  const luaL_Reg funcs[] = {
      {"buffer", lbuffer},
      {"push", lpush},
      {"pop", lpop},
      {"readline", lreadline},
      {"readall", lreadall},
      {"size", lsize},
      {"clear", lclear},
      {"drop", ldrop},
      {"unpack", lunpack},
      {"listen", llisten},
      {"connect", lconnect},
      {"bind", lbind},
      {"start", by_id<orvane_socket_start>},
      {"pause", by_id<orvane_socket_pause>},
      {"close", by_id<orvane_socket_close>},
      {"shutdown", by_id<orvane_socket_shutdown>},
      {"nodelay", by_id<orvane_socket_nodelay>},
      {"halfopen", by_id<orvane_socket_halfopen>},
      {"full", lfull},
      {"send", do_send<orvane_socket_sendbuffer>},
      {"lsend", do_send<orvane_socket_sendbuffer_lowpriority>},
      {"udp", ludp},
      {"udp_connect", ludp_connect},
      {"udp_send", ludp_send},
      {"udp_address", ludp_address},
      {"udp_encode", ludp_encode},
      {"wbuffer", lwbuffer},
      {nullptr, nullptr},
  };
  luaL_newlib(L, funcs);
  return 1;
}
