// The reader of PostgreSQL's backend messages: bytes from the server are
// fed in as they arrive; next() cuts off one whole message (a type byte and
// a length that counts itself) and decodes it into Lua values. Every field
// is read against the message's own length, so a malformed or hostile
// stream raises a protocol error and never reads past what arrived.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pgwire.h"

namespace {

constexpr const char *READER_META = "orvane.pgwire.reader";
constexpr const char *COLUMNS_META = "orvane.pgwire.columns";
// The server's own limit for one value is 1 GB; a message a little larger
// can carry one. Anything beyond is a broken stream, not data.
constexpr uint32_t MAX_MESSAGE = (1u << 30) + (1u << 20);

// Type ids of the values decoded into Lua types; others stay text.
constexpr uint32_t OID_BOOL = 16, OID_BYTEA = 17, OID_INT8 = 20, OID_INT2 = 21, OID_INT4 = 23,
                   OID_OID = 26, OID_FLOAT4 = 700, OID_FLOAT8 = 701;

struct pg_reader {
  char *buf;
  size_t cap;
  size_t start;  // unread bytes are buf[start, end)
  size_t end;
};

struct pg_column {
  uint32_t oid;
  int16_t format;  // 0 text, 1 binary
};

// A row description: the columns' types; their names are in the user value.
struct pg_columns {
  int n;
  pg_column col[1];
};

// A bounded view of one message's body.
struct cursor {
  const char *p;
  size_t left;
};

[[noreturn]] void malformed(lua_State *L, char tag) {
  luaL_error(L, "postgres protocol error: malformed '%c' message", tag);
  abort();  // not reached: luaL_error does not return
}

uint32_t be32(const char *p) {
  auto u = reinterpret_cast<const unsigned char *>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

bool take(cursor &c, size_t n, const char **out) {
  if (c.left < n) return false;
  *out = c.p;
  c.p += n;
  c.left -= n;
  return true;
}

bool int16_at(cursor &c, int16_t *v) {
  const char *p;
  if (!take(c, 2, &p)) return false;
  auto u = reinterpret_cast<const unsigned char *>(p);
  *v = int16_t(uint16_t(u[0] << 8 | u[1]));
  return true;
}

bool int32_at(cursor &c, int32_t *v) {
  const char *p;
  if (!take(c, 4, &p)) return false;
  *v = int32_t(be32(p));
  return true;
}

// A NUL-terminated string inside the body (the NUL is consumed).
bool cstring_at(cursor &c, const char **s, size_t *len) {
  const void *nul = memchr(c.p, 0, c.left);
  if (nul == nullptr) return false;
  *s = c.p;
  *len = size_t(static_cast<const char *>(nul) - c.p);
  c.p += *len + 1;
  c.left -= *len + 1;
  return true;
}

pg_reader *checkreader(lua_State *L) {
  return static_cast<pg_reader *>(luaL_checkudata(L, 1, READER_META));
}

int lreader_gc(lua_State *L) {
  auto *r = static_cast<pg_reader *>(luaL_checkudata(L, 1, READER_META));
  free(r->buf);
  r->buf = nullptr;
  r->cap = r->start = r->end = 0;
  return 0;
}

// reader:feed(bytes): appends bytes received from the server.
int lfeed(lua_State *L) {
  pg_reader *r = checkreader(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  if (len == 0) return 0;
  size_t unread = r->end - r->start;
  if (r->cap - r->end < len) {
    // Move the unread bytes to the front, and grow when that is not enough.
    if (r->start > 0) {
      memmove(r->buf, r->buf + r->start, unread);
      r->start = 0;
      r->end = unread;
    }
    if (r->cap - r->end < len) {
      size_t cap = r->cap ? r->cap : 4096;
      while (cap - unread < len) cap *= 2;
      char *buf = static_cast<char *>(realloc(r->buf, cap));
      if (buf == nullptr) return luaL_error(L, "not enough memory");
      r->buf = buf;
      r->cap = cap;
    }
  }
  memcpy(r->buf + r->end, data, len);
  r->end += len;
  return 0;
}

// reader:buffered() -> bytes fed and not yet taken by next().
int lbuffered(lua_State *L) {
  pg_reader *r = checkreader(L);
  lua_pushinteger(L, lua_Integer(r->end - r->start));
  return 1;
}

// Text-format integers: an optional '-' and digits that fit 64 bits.
bool parse_integer(const char *s, size_t len, lua_Integer *out) {
  size_t i = 0;
  bool neg = len > 0 && s[0] == '-';
  if (neg) i = 1;
  if (i == len || len - i > 19) return false;
  uint64_t v = 0;
  for (; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + uint64_t(s[i] - '0');
  }
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (v > limit) return false;
  *out = neg ? lua_Integer(0 - v) : lua_Integer(v);
  return true;
}

// Text-format floats, including NaN and (-)Infinity as the server writes them.
bool parse_float(const char *s, size_t len, lua_Number *out) {
  char tmp[64];
  if (len == 0 || len >= sizeof(tmp)) return false;
  memcpy(tmp, s, len);
  tmp[len] = 0;
  char *end;
  *out = strtod(tmp, &end);
  return end == tmp + len;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in its text form "\x0a1b..."; false when it is not in that form.
bool push_hex_bytea(lua_State *L, const char *s, size_t len) {
  if (len < 2 || s[0] != '\\' || s[1] != 'x' || (len - 2) % 2 != 0) return false;
  for (size_t i = 2; i < len; i++)
    if (hexval(s[i]) < 0) return false;
  size_t n = (len - 2) / 2;
  luaL_Buffer b;
  char *dst = luaL_buffinitsize(L, &b, n);
  for (size_t i = 0; i < n; i++) dst[i] = char(hexval(s[2 + 2 * i]) << 4 | hexval(s[3 + 2 * i]));
  luaL_pushresultsize(&b, n);
  return true;
}

// One column value as a Lua value: integers, floats, booleans and bytea
// by their type, everything else (numeric, dates, json, ...) as its text.
void push_value(lua_State *L, const pg_column &col, const char *s, size_t len) {
  if (col.format == 0) {
    switch (col.oid) {
      case OID_BOOL:
        if (len == 1 && (s[0] == 't' || s[0] == 'f')) {
          lua_pushboolean(L, s[0] == 't');
          return;
        }
        break;
      case OID_INT2:
      case OID_INT4:
      case OID_INT8:
      case OID_OID: {
        lua_Integer v;
        if (parse_integer(s, len, &v)) {
          lua_pushinteger(L, v);
          return;
        }
        break;
      }
      case OID_FLOAT4:
      case OID_FLOAT8: {
        lua_Number v;
        if (parse_float(s, len, &v)) {
          lua_pushnumber(L, v);
          return;
        }
        break;
      }
      case OID_BYTEA:
        if (push_hex_bytea(L, s, len)) return;
        break;
      default:
        break;
    }
  }
  lua_pushlstring(L, s, len);
}

// 'T': the columns descriptor (userdata, names in its user value) and the
// list of column names.
int row_description(lua_State *L, cursor c) {
  int16_t n;
  if (!int16_at(c, &n) || n < 0) malformed(L, 'T');
  size_t size = sizeof(pg_columns) + sizeof(pg_column) * size_t(n > 0 ? n - 1 : 0);
  auto *cols = static_cast<pg_columns *>(lua_newuserdatauv(L, size, 1));
  cols->n = 0;
  luaL_setmetatable(L, COLUMNS_META);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; i++) {
    const char *name, *fixed;
    size_t len;
    if (!cstring_at(c, &name, &len) || !take(c, 18, &fixed)) malformed(L, 'T');
    // table oid (4), column number (2), type oid (4), size (2), modifier (4), format (2)
    cols->col[i].oid = be32(fixed + 6);
    cols->col[i].format = int16_t(uint16_t(uint8_t(fixed[16]) << 8 | uint8_t(fixed[17])));
    cols->n = i + 1;
    lua_pushlstring(L, name, len);
    lua_rawseti(L, -2, i + 1);
  }
  lua_pushvalue(L, -1);
  lua_setiuservalue(L, -3, 1);
  return 2;
}

// 'D': one row as a table keyed by column name (NULL as the null sentinel).
int data_row(lua_State *L, cursor c, int colsarg) {
  auto *cols = static_cast<pg_columns *>(luaL_testudata(L, colsarg, COLUMNS_META));
  if (cols == nullptr) return luaL_error(L, "postgres protocol error: a data row without a row description");
  int16_t n;
  if (!int16_at(c, &n) || n != cols->n) malformed(L, 'D');
  lua_getiuservalue(L, colsarg, 1);
  int names = lua_gettop(L);
  lua_createtable(L, 0, n);
  for (int i = 0; i < n; i++) {
    int32_t len;
    const char *s;
    if (!int32_at(c, &len)) malformed(L, 'D');
    lua_rawgeti(L, names, i + 1);
    if (len == -1) {
      lua_pushlightuserdata(L, nullptr);
    } else {
      if (len < 0 || !take(c, size_t(len), &s)) malformed(L, 'D');
      push_value(L, cols->col[i], s, size_t(len));
    }
    lua_rawset(L, -3);
  }
  lua_remove(L, names);
  return 1;
}

// 'E' and 'N': the fields by name (sqlstate, message, detail, ...).
int notice_fields(lua_State *L, cursor c, char tag) {
  lua_createtable(L, 0, 4);
  for (;;) {
    const char *code, *s;
    size_t len;
    if (!take(c, 1, &code)) malformed(L, tag);
    if (*code == 0) break;
    if (!cstring_at(c, &s, &len)) malformed(L, tag);
    const char *name = nullptr;
    switch (*code) {
      case 'S': case 'V': name = "severity"; break;
      case 'C': name = "sqlstate"; break;
      case 'M': name = "message"; break;
      case 'D': name = "detail"; break;
      case 'H': name = "hint"; break;
      case 'P': name = "position"; break;
      case 'W': name = "where"; break;
      case 's': name = "schema"; break;
      case 't': name = "table"; break;
      case 'c': name = "column"; break;
      case 'd': name = "datatype"; break;
      case 'n': name = "constraint"; break;
      default: break;  // internal query, source file and line: not for clients
    }
    if (name) {
      lua_pushlstring(L, s, len);
      lua_setfield(L, -2, name);
    }
  }
  return 1;
}

// 'R': the authentication request's code, and its data: the salt (MD5),
// the list of mechanisms (SASL) or the server's SASL message.
int authentication(lua_State *L, cursor c) {
  int32_t code;
  if (!int32_at(c, &code)) malformed(L, 'R');
  lua_pushinteger(L, code);
  if (code == 5) {
    const char *salt;
    if (!take(c, 4, &salt)) malformed(L, 'R');
    lua_pushlstring(L, salt, 4);
    return 2;
  }
  if (code == 10) {
    lua_newtable(L);
    for (int i = 1;; i++) {
      const char *s;
      size_t len;
      if (!cstring_at(c, &s, &len)) malformed(L, 'R');
      if (len == 0) break;
      lua_pushlstring(L, s, len);
      lua_rawseti(L, -2, i);
    }
    return 2;
  }
  if (code == 11 || code == 12) {
    lua_pushlstring(L, c.p, c.left);
    return 2;
  }
  return 1;
}

// reader:next([columns]) -> nothing until a whole message is buffered;
// else its type (a one-letter string) and its decoded contents.
int lnext(lua_State *L) {
  pg_reader *r = checkreader(L);
  size_t avail = r->end - r->start;
  if (avail < 5) return 0;
  const char *head = r->buf + r->start;
  char tag = head[0];
  uint32_t len = be32(head + 1);
  if (len < 4 || len > MAX_MESSAGE)
    return luaL_error(L, "postgres protocol error: message length %I", lua_Integer(len));
  if (avail - 1 < len) return 0;
  // Taken now: the bytes stay in place until the next feed.
  r->start += 1 + len;
  if (r->start == r->end) r->start = r->end = 0;
  cursor c{head + 5, len - 4};
  lua_pushlstring(L, &tag, 1);
  switch (tag) {
    case 'D':
      return 1 + data_row(L, c, 2);
    case 'T':
      return 1 + row_description(L, c);
    case 'C': {
      const char *s;
      size_t n;
      if (!cstring_at(c, &s, &n)) malformed(L, tag);
      lua_pushlstring(L, s, n);
      return 2;
    }
    case 'Z': {
      const char *s;
      if (!take(c, 1, &s)) malformed(L, tag);
      lua_pushlstring(L, s, 1);
      return 2;
    }
    case 'E':
    case 'N':
      return 1 + notice_fields(L, c, tag);
    case 'R':
      return 1 + authentication(L, c);
    case 'S': {
      const char *k, *v;
      size_t kn, vn;
      if (!cstring_at(c, &k, &kn) || !cstring_at(c, &v, &vn)) malformed(L, tag);
      lua_pushlstring(L, k, kn);
      lua_pushlstring(L, v, vn);
      return 3;
    }
    case 'K': {
      int32_t pid, key;
      if (!int32_at(c, &pid) || !int32_at(c, &key)) malformed(L, tag);
      lua_pushinteger(L, pid);
      lua_pushinteger(L, key);
      return 3;
    }
    case 't': {
      int16_t n;
      if (!int16_at(c, &n) || n < 0) malformed(L, tag);
      lua_createtable(L, n, 0);
      for (int i = 1; i <= n; i++) {
        int32_t oid;
        if (!int32_at(c, &oid)) malformed(L, tag);
        lua_pushinteger(L, lua_Integer(uint32_t(oid)));
        lua_rawseti(L, -2, i);
      }
      return 2;
    }
    case 'A': {
      int32_t pid;
      const char *ch, *payload;
      size_t chn, pn;
      if (!int32_at(c, &pid) || !cstring_at(c, &ch, &chn) || !cstring_at(c, &payload, &pn)) malformed(L, tag);
      lua_pushinteger(L, pid);
      lua_pushlstring(L, ch, chn);
      lua_pushlstring(L, payload, pn);
      return 4;
    }
    default:
      // ParseComplete, BindComplete, NoData and the like carry nothing we
      // use; the body is passed on as it is.
      lua_pushlstring(L, c.p, c.left);
      return 2;
  }
}

}  // namespace

// result_formats(columns) -> the list of format codes to ask for: binary
// for bytea (its bytes as they are, not doubled into hex), text for the
// rest. The descriptor is changed to match, for decoding the rows.
int pgwire_result_formats(lua_State *L) {
  auto *cols = static_cast<pg_columns *>(luaL_checkudata(L, 1, COLUMNS_META));
  lua_createtable(L, cols->n, 0);
  for (int i = 0; i < cols->n; i++) {
    cols->col[i].format = cols->col[i].oid == OID_BYTEA ? 1 : 0;
    lua_pushinteger(L, cols->col[i].format);
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

int pgwire_reader(lua_State *L) {
  auto *r = static_cast<pg_reader *>(lua_newuserdatauv(L, sizeof(pg_reader), 0));
  memset(r, 0, sizeof(*r));
  luaL_setmetatable(L, READER_META);
  return 1;
}

void pgwire_reader_init(lua_State *L) {
  if (luaL_newmetatable(L, READER_META)) {
    lua_pushcfunction(L, lreader_gc);
    lua_setfield(L, -2, "__gc");
    const luaL_Reg methods[] = {{"feed", lfeed}, {"next", lnext}, {"buffered", lbuffered}, {nullptr, nullptr}};
    luaL_newlib(L, methods);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  luaL_newmetatable(L, COLUMNS_META);
  lua_pop(L, 1);
}
