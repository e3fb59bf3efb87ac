// Wire format: one tag byte per value, then its payload in little-endian
// order. Integers and string lengths use the narrowest width that fits. A
// table is its array part (count, then values) followed by key/value pairs
// and an end tag. The format is private to a node's services and peers built
// from the same sources, so it carries no version.
#include "lua-serialize.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

enum : uint8_t {
  T_NIL = 0,
  T_FALSE,
  T_TRUE,
  T_INT8,
  T_INT16,
  T_INT32,
  T_INT64,
  T_REAL,
  T_STR8,
  T_STR16,
  T_STR32,
  T_TABLE,
  T_END,
};

constexpr int MAX_DEPTH = 32;

using wbuf = luaseri_buffer;

// c.pack and c.packstring write into a buffer that each state keeps in a
// userdata box in its registry, whose __gc frees it, so a Lua error raised
// halfway (an unpackable value) leaks nothing. Packing never yields or runs
// Lua code, so one pack is over before the next begins, and a message
// costs no new userdata to finalize. A buffer grown past KEEP_CAP is let go
// again.
constexpr size_t KEEP_CAP = 4096;  // so that 10,000 idle services keep at most 40 MB
const char BUFFER_KEY = 0;  // its address is the registry key of the box

int wbuf_gc(lua_State *L) {
  auto *b = static_cast<wbuf *>(lua_touserdata(L, 1));
  free(b->p);
  b->p = nullptr;
  return 0;
}

// The state's buffer; pushes nothing.
wbuf *wbuf_get(lua_State *L) {
  bool found = lua_rawgetp(L, LUA_REGISTRYINDEX, &BUFFER_KEY) == LUA_TUSERDATA;
  auto *b = static_cast<wbuf *>(lua_touserdata(L, -1));
  lua_pop(L, 1);  // the registry keeps the box alive
  if (!found) {
    b = static_cast<wbuf *>(lua_newuserdatauv(L, sizeof(wbuf), 0));
    *b = {};
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, wbuf_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &BUFFER_KEY);
  }
  return b;
}

// Room for n more bytes at the end of the buffer.
char *reserve(lua_State *L, wbuf *b, size_t n) {
  if (n > b->cap - b->size) {
    if (n > SIZE_MAX / 2 - b->size) luaL_error(L, "packed data too large");
    size_t cap = b->cap ? b->cap : 128;
    while (cap < b->size + n) cap *= 2;
    auto *p = static_cast<char *>(realloc(b->p, cap));
    if (p == nullptr) luaL_error(L, "not enough memory to pack");
    b->p = p;
    b->cap = cap;
  }
  return b->p + b->size;
}

void put_tag(lua_State *L, wbuf *b, uint8_t tag) {
  *reserve(L, b, 1) = char(tag);
  b->size += 1;
}

template <class T>
void put_le(lua_State *L, wbuf *b, uint8_t tag, T v) {
  char *p = reserve(L, b, 1 + sizeof v);
  p[0] = char(tag);
  memcpy(p + 1, &v, sizeof v);  // x86-64 is little-endian
  b->size += 1 + sizeof v;
}

void pack_integer(lua_State *L, wbuf *b, lua_Integer v) {
  if (v >= INT8_MIN && v <= INT8_MAX) put_le(L, b, T_INT8, int8_t(v));
  else if (v >= INT16_MIN && v <= INT16_MAX) put_le(L, b, T_INT16, int16_t(v));
  else if (v >= INT32_MIN && v <= INT32_MAX) put_le(L, b, T_INT32, int32_t(v));
  else put_le(L, b, T_INT64, int64_t(v));
}

template <class T>
void put_string(lua_State *L, wbuf *b, uint8_t tag, const char *s, size_t len) {
  char *p = reserve(L, b, 1 + sizeof(T) + len);
  p[0] = char(tag);
  T n = T(len);
  memcpy(p + 1, &n, sizeof n);
  memcpy(p + 1 + sizeof n, s, len);
  b->size += 1 + sizeof n + len;
}

void pack_string(lua_State *L, wbuf *b, const char *s, size_t len) {
  if (len <= UINT8_MAX) put_string<uint8_t>(L, b, T_STR8, s, len);
  else if (len <= UINT16_MAX) put_string<uint16_t>(L, b, T_STR16, s, len);
  else if (len <= UINT32_MAX) put_string<uint32_t>(L, b, T_STR32, s, len);
  else luaL_error(L, "can't pack a string of %I bytes", lua_Integer(len));
}

void pack_value(lua_State *L, wbuf *b, int index, int depth, int seen);

// Tables on the current path are marked in `seen`, so a cycle is an error
// while the same table reached twice by different paths is packed twice.
// `seen` holds nil until the first table comes.
void pack_table(lua_State *L, wbuf *b, int index, int depth, int seen) {
  if (depth > MAX_DEPTH) luaL_error(L, "can't pack a table nested deeper than %d levels", MAX_DEPTH);
  luaL_checkstack(L, 4, nullptr);
  if (lua_isnil(L, seen)) {
    lua_newtable(L);
    lua_replace(L, seen);
  }
  lua_pushvalue(L, index);
  if (lua_rawget(L, seen) != LUA_TNIL) luaL_error(L, "can't pack a table with a reference cycle");
  lua_pop(L, 1);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, seen);

  lua_Unsigned n = lua_rawlen(L, index);
  if (n > UINT32_MAX) luaL_error(L, "table too large to pack");
  put_le(L, b, T_TABLE, uint32_t(n));
  for (lua_Unsigned i = 1; i <= n; i++) {
    lua_rawgeti(L, index, lua_Integer(i));
    pack_value(L, b, lua_gettop(L), depth + 1, seen);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_isinteger(L, -2)) {
      lua_Integer k = lua_tointeger(L, -2);
      if (k >= 1 && lua_Unsigned(k) <= n) {  // already in the array part
        lua_pop(L, 1);
        continue;
      }
    }
    pack_value(L, b, lua_gettop(L) - 1, depth + 1, seen);
    pack_value(L, b, lua_gettop(L), depth + 1, seen);
    lua_pop(L, 1);
  }
  put_tag(L, b, T_END);

  lua_pushvalue(L, index);
  lua_pushnil(L);
  lua_rawset(L, seen);
}

void pack_value(lua_State *L, wbuf *b, int index, int depth, int seen) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      put_tag(L, b, T_NIL);
      break;
    case LUA_TBOOLEAN:
      put_tag(L, b, lua_toboolean(L, index) ? T_TRUE : T_FALSE);
      break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) pack_integer(L, b, lua_tointeger(L, index));
      else put_le(L, b, T_REAL, double(lua_tonumber(L, index)));
      break;
    case LUA_TSTRING: {
      size_t len;
      const char *s = lua_tolstring(L, index, &len);
      pack_string(L, b, s, len);
      break;
    }
    case LUA_TTABLE:
      pack_table(L, b, index, depth, seen);
      break;
    default:
      luaL_error(L, "can't pack a %s value", luaL_typename(L, index));
  }
}

// Packs the values from index `first` to the top into b, emptied first.
void pack_args(lua_State *L, wbuf *b, int first) {
  int n = lua_gettop(L);
  b->size = 0;
  lua_pushnil(L);  // tables on the current path, made on demand
  int seen = lua_gettop(L);
  for (int i = first; i <= n; i++) pack_value(L, b, i, 0, seen);
  lua_settop(L, n);
}

struct rbuf {
  const uint8_t *p;
  size_t left;
};

[[noreturn]] void truncated(lua_State *L) {
  luaL_error(L, "can't unpack: data truncated");
  abort();  // luaL_error does not return
}

const uint8_t *take(lua_State *L, rbuf *r, size_t n) {
  if (n > r->left) truncated(L);
  const uint8_t *p = r->p;
  r->p += n;
  r->left -= n;
  return p;
}

template <class T>
T get_le(lua_State *L, rbuf *r) {
  T v;
  memcpy(&v, take(L, r, sizeof v), sizeof v);
  return v;
}

void unpack_value(lua_State *L, rbuf *r, int depth);

void unpack_table(lua_State *L, rbuf *r, int depth) {
  if (depth > MAX_DEPTH) luaL_error(L, "can't unpack: tables nested deeper than %d levels", MAX_DEPTH);
  uint32_t n = get_le<uint32_t>(L, r);
  // Every value takes at least one byte: a count beyond what is left is a
  // lie that must not size an allocation.
  if (n > r->left) truncated(L);
  luaL_checkstack(L, 4, nullptr);
  lua_createtable(L, int(n > INT32_MAX ? INT32_MAX : n), 0);
  for (uint32_t i = 1; i <= n; i++) {
    unpack_value(L, r, depth + 1);
    lua_rawseti(L, -2, i);
  }
  for (;;) {
    if (r->left == 0) truncated(L);
    if (*r->p == T_END) {
      take(L, r, 1);
      return;
    }
    unpack_value(L, r, depth + 1);
    if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TNUMBER && std::isnan(lua_tonumber(L, -1))))
      luaL_error(L, "can't unpack: invalid table key");
    unpack_value(L, r, depth + 1);
    lua_rawset(L, -3);
  }
}

void unpack_string(lua_State *L, rbuf *r, size_t len) {
  const uint8_t *s = take(L, r, len);
  lua_pushlstring(L, reinterpret_cast<const char *>(s), len);
}

void unpack_value(lua_State *L, rbuf *r, int depth) {
  luaL_checkstack(L, 2, nullptr);
  uint8_t tag = *take(L, r, 1);
  switch (tag) {
    case T_NIL: lua_pushnil(L); break;
    case T_FALSE: lua_pushboolean(L, 0); break;
    case T_TRUE: lua_pushboolean(L, 1); break;
    case T_INT8: lua_pushinteger(L, get_le<int8_t>(L, r)); break;
    case T_INT16: lua_pushinteger(L, get_le<int16_t>(L, r)); break;
    case T_INT32: lua_pushinteger(L, get_le<int32_t>(L, r)); break;
    case T_INT64: lua_pushinteger(L, get_le<int64_t>(L, r)); break;
    case T_REAL: lua_pushnumber(L, get_le<double>(L, r)); break;
    case T_STR8: unpack_string(L, r, get_le<uint8_t>(L, r)); break;
    case T_STR16: unpack_string(L, r, get_le<uint16_t>(L, r)); break;
    case T_STR32: unpack_string(L, r, get_le<uint32_t>(L, r)); break;
    case T_TABLE: unpack_table(L, r, depth); break;
    default: luaL_error(L, "can't unpack: invalid tag %d", int(tag));
  }
}

}  // namespace

void luaseri_pack_into(lua_State *L, luaseri_buffer *b, int first) { pack_args(L, b, first); }

void luaseri_buffer_trim(luaseri_buffer *b) {
  if (b->cap > KEEP_CAP) {
    free(b->p);
    b->p = nullptr;
    b->cap = 0;
  }
  b->size = 0;
}

int luaseri_pack(lua_State *L) {
  wbuf *b = wbuf_get(L);
  pack_args(L, b, 1);
  // A block of its own, exactly the size, which the caller hands over with
  // the message (no values: still a valid block).
  auto *msg = static_cast<char *>(malloc(b->size ? b->size : 1));
  if (b->size) memcpy(msg, b->p, b->size);
  size_t size = b->size;
  luaseri_buffer_trim(b);
  lua_pushlightuserdata(L, msg);
  lua_pushinteger(L, lua_Integer(size));
  return 2;
}

int luaseri_packstring(lua_State *L) {
  wbuf *b = wbuf_get(L);
  pack_args(L, b, 1);
  lua_pushlstring(L, b->p ? b->p : "", b->size);
  luaseri_buffer_trim(b);
  return 1;
}

int luaseri_unpack(lua_State *L) {
  rbuf r;
  if (lua_type(L, 1) == LUA_TSTRING) {
    size_t len;
    r.p = reinterpret_cast<const uint8_t *>(lua_tolstring(L, 1, &len));
    r.left = len;
  } else {
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    lua_Integer len = luaL_checkinteger(L, 2);
    luaL_argcheck(L, len >= 0, 2, "negative size");
    r.p = static_cast<const uint8_t *>(lua_touserdata(L, 1));
    r.left = size_t(len);
    if (r.p == nullptr && r.left > 0) luaL_argerror(L, 1, "null message");
  }
  lua_settop(L, 2);  // keeps a string argument alive while we read it
  int n = 0;
  while (r.left > 0) {
    unpack_value(L, &r, 0);
    n++;
  }
  return n;
}
