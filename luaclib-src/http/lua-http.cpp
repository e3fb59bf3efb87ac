// orvane.http.parser: HTTP/1.x messages from bytes, over Node's http-parser
// (Debian's libhttp-parser). One parser per connection; it is fed whatever
// the socket delivered and reports whole messages, one at a time, so that
// pipelined requests are answered in order and nothing beyond the current
// message is parsed ahead. Limits on the request line, the header block,
// the number of headers and the body are checked while parsing: a message
// that breaks one is refused with the HTTP status to answer, before its
// bytes pile up.
//
// The message table is built while parsing (the parser's callbacks write
// into it directly; http-parser is C, so a Lua memory error unwinding
// through it skips nothing), kept as the parser's user value until the
// message is complete. Header names are lowercased; the headers table's
// metatable lowercases lookups too, so h["Content-Type"] finds it.
#include <http_parser.h>

#include <lua.hpp>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *PARSER_META = "orvane.http.parser";
constexpr const char *HEADERS_META = "orvane.http.headers";

// Stack slots used while execute() runs: the parser, the data, the message
// table and its headers table.
constexpr int SLOT_PARSER = 1, SLOT_MESSAGE = 4, SLOT_HEADERS = 5;

// Every function of the module shares these upvalues: the two metatables,
// the message table's keys and the version texts as ready-made strings
// (a field set from C by name would look its name up each time), and the
// method names by number. A message is built by a dozen of these sets, so
// this is most of the module's cost per request.
enum upvalue {
  UV_PARSER_META = 1, UV_HEADERS_META, UV_METHODS,
  K_METHOD, K_TARGET, K_PATH, K_QUERY, K_STATUS, K_REASON, K_VERSION, K_KEEPALIVE, K_CHUNKED,
  K_HEADERS, K_BODY, K_UPGRADE, V_11, V_10,
  UV_COUNT = V_10
};
const char *const UPVALUE_TEXT[] = {
  "method", "target", "path", "query", "status", "reason", "version", "keepalive", "chunked",
  "headers", "body", "upgrade", "1.1", "1.0",
};

void push_upvalue(lua_State *L, int uv) { lua_pushvalue(L, lua_upvalueindex(uv)); }

// message[key] = the value on top of the stack (popped).
void set_field(lua_State *L, int key) {
  push_upvalue(L, key);
  lua_insert(L, -2);
  lua_rawset(L, SLOT_MESSAGE);
}

// A growing byte buffer owned by the parser (freed by its __gc).
struct bytes {
  char *data = nullptr;
  size_t len = 0, cap = 0;

  bool append(const char *p, size_t n) {
    if (n == 0) return true;
    if (len + n > cap) {
      size_t c = cap ? cap : 256;
      while (c < len + n) c *= 2;
      char *d = static_cast<char *>(realloc(data, c));
      if (d == nullptr) return false;
      data = d;
      cap = c;
    }
    memcpy(data + len, p, n);
    len += n;
    return true;
  }
  // Keeps the block when it is small, so a connection does not allocate
  // per message; gives a large one back.
  void reset() {
    len = 0;
    if (cap > 64 * 1024) {
      free(data);
      data = nullptr;
      cap = 0;
    }
  }
  void release() {
    free(data);
    data = nullptr;
    len = cap = 0;
  }
};

struct limits {
  size_t line;     // request target (URL) bytes
  size_t header;   // bytes of all header lines
  size_t headers;  // number of header lines
  size_t body;     // body bytes (after chunked decoding)
};

struct parser {
  http_parser p;
  limits max;
  lua_State *L;     // the state running execute(), for the callbacks
  bytes url, status, field, value, body;
  size_t header_bytes, header_count;
  bool in_value;    // the last header callback was a value
  bool complete;    // on_message_complete ran in this execute()
  bool head_done;   // the current message's header is complete
  bool head_reported;  // and execute() has returned it
  bool no_body;     // a response to HEAD (or a 1xx/204/304 the caller expects)
  int refuse;       // HTTP status of a broken limit, 0 if none
  const char *why;  // its message
};

parser *checkparser(lua_State *L) {
  void *p = lua_touserdata(L, SLOT_PARSER);
  if (p == nullptr || !lua_getmetatable(L, SLOT_PARSER) || !lua_rawequal(L, -1, lua_upvalueindex(UV_PARSER_META)))
    luaL_typeerror(L, SLOT_PARSER, PARSER_META);
  lua_pop(L, 1);
  return static_cast<parser *>(p);
}

parser *of(http_parser *p) { return static_cast<parser *>(p->data); }

// A non-zero callback result stops the parser. (From on_headers_complete,
// 1 and 2 mean "no body"; anything else stops it there too.)
constexpr int STOP = 3;

int refuse(parser *ps, int status, const char *why) {
  ps->refuse = status;
  ps->why = why;
  return STOP;
}

// The header pair collected so far goes into the headers table: name
// lowercased, surrounding blanks of the value dropped, a repeated name's
// values joined with ", " (how HTTP combines repeated fields).
int commit_header(parser *ps) {
  ps->in_value = false;
  bytes &f = ps->field, &v = ps->value;
  if (f.len == 0) return 0;
  lua_State *L = ps->L;
  if (ps->p.flags & F_TRAILING) {  // trailer fields after a chunked body: counted, not kept
    f.len = v.len = 0;
    return 0;
  }
  for (size_t i = 0; i < f.len; i++) f.data[i] = char(tolower(static_cast<unsigned char>(f.data[i])));
  size_t vlen = v.len;
  while (vlen > 0 && (v.data[vlen - 1] == ' ' || v.data[vlen - 1] == '\t')) vlen--;
  lua_pushlstring(L, f.data, f.len);
  lua_pushvalue(L, -1);
  if (lua_rawget(L, SLOT_HEADERS) == LUA_TSTRING) {
    lua_pushliteral(L, ", ");
    lua_pushlstring(L, v.data, vlen);
    lua_concat(L, 3);
  } else {
    lua_pop(L, 1);
    lua_pushlstring(L, v.data, vlen);
  }
  lua_rawset(L, SLOT_HEADERS);
  f.len = v.len = 0;
  return 0;
}

int on_message_begin(http_parser *p) {
  parser *ps = of(p);
  lua_State *L = ps->L;
  ps->url.len = ps->status.len = ps->field.len = ps->value.len = 0;
  ps->body.reset();
  ps->header_bytes = ps->header_count = 0;
  ps->in_value = false;
  lua_createtable(L, 0, 16);  // room for the parsed fields and a server's own few
  lua_replace(L, SLOT_MESSAGE);
  lua_createtable(L, 0, 8);
  push_upvalue(L, UV_HEADERS_META);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  set_field(L, K_HEADERS);
  lua_replace(L, SLOT_HEADERS);
  lua_pushvalue(L, SLOT_MESSAGE);
  lua_setiuservalue(L, SLOT_PARSER, 1);
  return 0;
}

int on_url(http_parser *p, const char *at, size_t len) {
  parser *ps = of(p);
  if (ps->url.len + len > ps->max.line) return refuse(ps, 414, "request target too long");
  return ps->url.append(at, len) ? 0 : refuse(ps, 500, "out of memory");
}

int on_status(http_parser *p, const char *at, size_t len) {
  parser *ps = of(p);
  if (ps->status.len + len > ps->max.line) return refuse(ps, 502, "status line too long");
  return ps->status.append(at, len) ? 0 : refuse(ps, 500, "out of memory");
}

int count_header_bytes(parser *ps, size_t len) {
  ps->header_bytes += len;
  if (ps->header_bytes > ps->max.header) return refuse(ps, 431, "header fields too large");
  return 0;
}

int on_header_field(http_parser *p, const char *at, size_t len) {
  parser *ps = of(p);
  if (ps->in_value) commit_header(ps);
  if (ps->field.len == 0) {
    if (++ps->header_count > ps->max.headers) return refuse(ps, 431, "too many header fields");
    ps->header_bytes += 4;  // ": " and CRLF
  }
  if (count_header_bytes(ps, len)) return STOP;
  return ps->field.append(at, len) ? 0 : refuse(ps, 500, "out of memory");
}

int on_header_value(http_parser *p, const char *at, size_t len) {
  parser *ps = of(p);
  ps->in_value = true;
  if (count_header_bytes(ps, len)) return STOP;
  return ps->value.append(at, len) ? 0 : refuse(ps, 500, "out of memory");
}

void set_string(lua_State *L, int key, const char *s, size_t len) {
  lua_pushlstring(L, s, len);
  set_field(L, key);
}

int on_headers_complete(http_parser *p) {
  parser *ps = of(p);
  lua_State *L = ps->L;
  commit_header(ps);
  if (p->http_major != 1) return refuse(ps, 505, "HTTP version not supported");
  if ((p->flags & F_CONTENTLENGTH) && p->content_length > ps->max.body) return refuse(ps, 413, "body too large");
  if (p->type == HTTP_REQUEST) {
    lua_rawgeti(L, lua_upvalueindex(UV_METHODS), p->method);
    set_field(L, K_METHOD);
    set_string(L, K_TARGET, ps->url.data, ps->url.len);
    const char *q = ps->url.len ? static_cast<const char *>(memchr(ps->url.data, '?', ps->url.len)) : nullptr;
    size_t path_len = q ? size_t(q - ps->url.data) : ps->url.len;
    set_string(L, K_PATH, ps->url.data, path_len);
    if (q) set_string(L, K_QUERY, q + 1, ps->url.len - path_len - 1);
  } else {
    lua_pushinteger(L, p->status_code);
    set_field(L, K_STATUS);
    set_string(L, K_REASON, ps->status.data, ps->status.len);
  }
  push_upvalue(L, p->http_minor == 1 ? V_11 : V_10);  // the major version is 1 here
  set_field(L, K_VERSION);
  lua_pushboolean(L, http_should_keep_alive(p));
  set_field(L, K_KEEPALIVE);
  lua_pushboolean(L, (p->flags & F_CHUNKED) != 0);
  set_field(L, K_CHUNKED);
  ps->head_done = true;
  // A response to HEAD, or one the caller knows has no body: 1 tells the
  // parser not to look for one.
  return ps->no_body ? 1 : 0;
}

int on_body(http_parser *p, const char *at, size_t len) {
  parser *ps = of(p);
  if (ps->body.len + len > ps->max.body) return refuse(ps, 413, "body too large");
  return ps->body.append(at, len) ? 0 : refuse(ps, 500, "out of memory");
}

int on_message_complete(http_parser *p) {
  parser *ps = of(p);
  ps->complete = true;
  http_parser_pause(p, 1);  // one message per execute(): the caller answers it first
  return 0;
}

const http_parser_settings settings = [] {
  http_parser_settings s;
  http_parser_settings_init(&s);
  s.on_message_begin = on_message_begin;
  s.on_url = on_url;
  s.on_status = on_status;
  s.on_header_field = on_header_field;
  s.on_header_value = on_header_value;
  s.on_headers_complete = on_headers_complete;
  s.on_body = on_body;
  s.on_message_complete = on_message_complete;
  return s;
}();

size_t opt_limit(lua_State *L, int index, const char *key, size_t def) {
  if (lua_type(L, index) != LUA_TTABLE) return def;
  lua_getfield(L, index, key);
  lua_Integer v = luaL_optinteger(L, -1, lua_Integer(def));
  lua_pop(L, 1);
  if (v < 0) luaL_error(L, "limit %s must not be negative", key);
  return size_t(v);
}

int new_parser(lua_State *L, http_parser_type type) {
  limits max{opt_limit(L, 1, "max_line", 8192), opt_limit(L, 1, "max_header", 16384),
             opt_limit(L, 1, "max_headers", 100), opt_limit(L, 1, "max_body", 1024 * 1024)};
  auto *ps = static_cast<parser *>(lua_newuserdatauv(L, sizeof(parser), 1));
  new (ps) parser{};
  http_parser_init(&ps->p, type);
  ps->p.data = ps;
  ps->max = max;
  push_upvalue(L, UV_PARSER_META);
  lua_setmetatable(L, -2);
  return 1;
}

// request([limits]) / response([limits]) -> a parser. limits: max_line
// (8192), max_header (16384 bytes of header lines), max_headers (100),
// max_body (1 MiB).
int lrequest(lua_State *L) { return new_parser(L, HTTP_REQUEST); }
int lresponse(lua_State *L) { return new_parser(L, HTTP_RESPONSE); }

int parser_gc(lua_State *L) {
  parser *ps = checkparser(L);
  ps->url.release();
  ps->status.release();
  ps->field.release();
  ps->value.release();
  ps->body.release();
  return 0;
}

// Pushes the results of a refused or malformed message: nil, why, status.
int push_error(lua_State *L, parser *ps) {
  lua_pushnil(L);
  if (ps->refuse) {
    lua_pushstring(L, ps->why);
    lua_pushinteger(L, ps->refuse);
    return 3;
  }
  http_errno err = HTTP_PARSER_ERRNO(&ps->p);
  lua_pushstring(L, http_errno_description(err));
  lua_pushinteger(L, err == HPE_HEADER_OVERFLOW ? 431 : 400);
  return 3;
}

// The message just completed: its body set, the user value cleared.
int push_message(lua_State *L, parser *ps, size_t next) {
  ps->complete = false;
  ps->head_done = ps->head_reported = false;
  lua_pushlstring(L, ps->body.data, ps->body.len);
  set_field(L, K_BODY);
  if (ps->p.upgrade) {
    lua_pushboolean(L, 1);
    set_field(L, K_UPGRADE);
  }
  ps->body.reset();
  lua_pushnil(L);
  lua_setiuservalue(L, SLOT_PARSER, 1);
  lua_pushvalue(L, SLOT_MESSAGE);
  lua_pushinteger(L, lua_Integer(next));
  return 2;
}

// execute(parser, data [, init]) parses data from position init (default
// 1). Results:
//   message, next     a whole message; next is the position of the first
//                     byte after it (more pipelined messages may follow;
//                     after an upgrade, the bytes of the new protocol)
//   false, next [, head]  all bytes used, the message is not complete yet;
//                     head is the message table (without body) the first
//                     time its header is complete (for "Expect: 100-continue")
//   nil, why, status  a malformed message or a broken limit; status is the
//                     HTTP status to answer with (400, 413, 414, 431, 505)
// After an error, or after a message that does not keep the connection
// alive, the parser takes no more input.
int lexecute(lua_State *L) {
  parser *ps = checkparser(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  lua_Integer init = luaL_optinteger(L, 3, 1);
  luaL_argcheck(L, init >= 1 && size_t(init) <= len + 1, 3, "position out of range");
  lua_settop(L, 3);
  if (ps->refuse || (HTTP_PARSER_ERRNO(&ps->p) != HPE_OK && HTTP_PARSER_ERRNO(&ps->p) != HPE_PAUSED))
    return push_error(L, ps);
  lua_getiuservalue(L, SLOT_PARSER, 1);  // SLOT_MESSAGE: the message begun earlier, or nil
  if (lua_istable(L, SLOT_MESSAGE)) lua_getfield(L, SLOT_MESSAGE, "headers");
  else lua_pushnil(L);                   // SLOT_HEADERS
  if (HTTP_PARSER_ERRNO(&ps->p) == HPE_PAUSED) http_parser_pause(&ps->p, 0);
  ps->L = L;
  size_t from = size_t(init) - 1;
  size_t used = len > from ? http_parser_execute(&ps->p, &settings, data + from, len - from) : 0;
  size_t next = from + used + 1;
  if (ps->complete) return push_message(L, ps, next);
  if (ps->p.upgrade && ps->head_done) return push_message(L, ps, next);
  if (ps->refuse || HTTP_PARSER_ERRNO(&ps->p) != HPE_OK) return push_error(L, ps);
  lua_pushboolean(L, 0);
  lua_pushinteger(L, lua_Integer(next));
  if (ps->head_done && !ps->head_reported) {
    ps->head_reported = true;
    lua_pushvalue(L, SLOT_MESSAGE);
    return 3;
  }
  return 2;
}

// finish(parser): the connection ended. -> the message whose body ran until
// the end (a response without length), nil when no message was under way,
// or nil, why, status when the end cut a message short.
int lfinish(lua_State *L) {
  parser *ps = checkparser(L);
  lua_settop(L, 1);
  lua_pushnil(L);
  lua_pushnil(L);
  lua_getiuservalue(L, SLOT_PARSER, 1);
  if (!lua_istable(L, SLOT_MESSAGE)) return 0;
  lua_getfield(L, SLOT_MESSAGE, "headers");
  if (ps->refuse) return push_error(L, ps);
  if (HTTP_PARSER_ERRNO(&ps->p) == HPE_PAUSED) http_parser_pause(&ps->p, 0);
  ps->L = L;
  http_parser_execute(&ps->p, &settings, nullptr, 0);
  if (!ps->complete) return push_error(L, ps);
  push_message(L, ps, 1);
  lua_pop(L, 1);
  return 1;
}

// no_body(parser, flag): the next response has no body whatever its header
// says (the answer to a HEAD request).
int lno_body(lua_State *L) {
  checkparser(L)->no_body = lua_toboolean(L, 2);
  return 0;
}

// headers([t]) -> t (or a new table) with the case-insensitive lookup of
// parsed headers; its own keys should be lowercase.
int lheaders(lua_State *L) {
  if (lua_isnoneornil(L, 1)) lua_newtable(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  push_upvalue(L, UV_HEADERS_META);
  lua_setmetatable(L, 1);
  return 1;
}

// headers[k] for a key not found as given: the lowercase key.
int headers_index(lua_State *L) {
  size_t len;
  const char *k = lua_tolstring(L, 2, &len);
  if (k == nullptr || lua_type(L, 2) != LUA_TSTRING) return 0;
  luaL_Buffer b;
  char *lower = luaL_buffinitsize(L, &b, len);
  bool changed = false;
  for (size_t i = 0; i < len; i++) {
    char c = char(tolower(static_cast<unsigned char>(k[i])));
    changed = changed || c != k[i];
    lower[i] = c;
  }
  if (!changed) return 0;
  luaL_pushresultsize(&b, len);
  lua_rawget(L, 1);
  return 1;
}

// Pushes the shared upvalues, in the order of enum upvalue.
void push_upvalues(lua_State *L) {
  luaL_newmetatable(L, PARSER_META);
  luaL_newmetatable(L, HEADERS_META);
  lua_pushcfunction(L, headers_index);
  lua_setfield(L, -2, "__index");
  lua_createtable(L, 40, 0);
  for (int m = 0;; m++) {
    const char *name = http_method_str(static_cast<http_method>(m));
    if (strcmp(name, "<unknown>") == 0) break;
    lua_pushstring(L, name);
    lua_rawseti(L, -2, m);
  }
  for (const char *text : UPVALUE_TEXT) lua_pushstring(L, text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_orvane_http_parser(lua_State *L) {
  const luaL_Reg methods[] = {
      {"execute", lexecute}, {"finish", lfinish}, {"no_body", lno_body}, {"__gc", parser_gc}, {nullptr, nullptr}};
  const luaL_Reg funcs[] = {
      {"request", lrequest}, {"response", lresponse}, {"headers", lheaders}, {nullptr, nullptr}};
  lua_createtable(L, 0, 3);        // the module
  push_upvalues(L);
  luaL_setfuncs(L, funcs, UV_COUNT);
  push_upvalues(L);
  lua_createtable(L, 0, 4);        // the parser's methods
  lua_insert(L, -UV_COUNT - 1);
  luaL_setfuncs(L, methods, UV_COUNT);
  luaL_getmetatable(L, PARSER_META);
  lua_getfield(L, -2, "__gc");
  lua_setfield(L, -2, "__gc");
  lua_insert(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  return 1;
}
