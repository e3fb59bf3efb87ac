// orvane.resp: the Redis protocol (RESP) for the Lua Redis client. Replies
// are parsed by hiredis's reader, used on its own: the bytes come from the
// node's sockets, so none of hiredis's networking is involved. Commands
// are encoded here (an array of bulk strings, binary safe).
#include <hiredis/hiredis.h>

#include <cstdio>

#include <lua.hpp>

namespace {

constexpr const char *READER_META = "orvane.resp.reader";
// An error inside an array reply (a failed command of a MULTI block) is a
// table { error = "message" } with this metatable (set by the Lua side).
constexpr const char *ERROR_META = "orvane.resp.error";

struct resp_reader {
  redisReader *reader;
  redisReply *pending;  // a reply being turned into Lua values (freed if that raises)
};

resp_reader *checkreader(lua_State *L) {
  auto *r = static_cast<resp_reader *>(luaL_checkudata(L, 1, READER_META));
  if (r->reader == nullptr) luaL_error(L, "the reader is closed");
  return r;
}

void release_pending(resp_reader *r) {
  if (r->pending) freeReplyObject(r->pending);
  r->pending = nullptr;
}

// Pushes a reply as a Lua value; nil inside an array becomes the null
// sentinel (a light userdata NULL) so that arrays keep their length.
void push_reply(lua_State *L, const redisReply *reply, bool nested) {
  luaL_checkstack(L, 4, "reply nested too deep");
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      lua_pushlstring(L, reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      lua_pushinteger(L, static_cast<lua_Integer>(reply->integer));
      break;
    case REDIS_REPLY_NIL:
      if (nested) lua_pushlightuserdata(L, nullptr);
      else lua_pushnil(L);
      break;
    case REDIS_REPLY_ERROR:
      lua_createtable(L, 0, 1);
      lua_pushlstring(L, reply->str, reply->len);
      lua_setfield(L, -2, "error");
      luaL_setmetatable(L, ERROR_META);
      break;
    case REDIS_REPLY_ARRAY:
      lua_createtable(L, static_cast<int>(reply->elements), 0);
      for (size_t i = 0; i < reply->elements; i++) {
        push_reply(L, reply->element[i], true);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      break;
    default:
      luaL_error(L, "redis protocol error: unknown reply type %d", reply->type);
  }
}

// reader() -> a new reader.
int lreader(lua_State *L) {
  auto *r = static_cast<resp_reader *>(lua_newuserdatauv(L, sizeof(resp_reader), 0));
  r->reader = nullptr;
  r->pending = nullptr;
  luaL_setmetatable(L, READER_META);
  r->reader = redisReaderCreate();
  if (r->reader == nullptr) return luaL_error(L, "not enough memory");
  return 1;
}

int lreader_gc(lua_State *L) {
  auto *r = static_cast<resp_reader *>(luaL_checkudata(L, 1, READER_META));
  release_pending(r);
  if (r->reader) redisReaderFree(r->reader);
  r->reader = nullptr;
  return 0;
}

// reader:feed(bytes): appends bytes received from the server.
int lfeed(lua_State *L) {
  resp_reader *r = checkreader(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  if (redisReaderFeed(r->reader, data, len) != REDIS_OK)
    return luaL_error(L, "redis protocol error: %s", r->reader->errstr);
  return 0;
}

// reader:get() -> nothing while no whole reply is buffered; true and the
// value for a reply; false and the message for an error reply. A stream
// that breaks the protocol raises (the connection cannot go on).
int lget(lua_State *L) {
  resp_reader *r = checkreader(L);
  release_pending(r);
  void *out = nullptr;
  if (redisReaderGetReply(r->reader, &out) != REDIS_OK)
    return luaL_error(L, "redis protocol error: %s", r->reader->errstr);
  if (out == nullptr) return 0;
  r->pending = static_cast<redisReply *>(out);
  if (r->pending->type == REDIS_REPLY_ERROR) {
    lua_pushboolean(L, 0);
    lua_pushlstring(L, r->pending->str, r->pending->len);
  } else {
    lua_pushboolean(L, 1);
    push_reply(L, r->pending, false);
  }
  release_pending(r);
  return 2;
}

// pack(arg...) -> one command in the protocol: every argument (a string or
// a number) as a bulk string.
int lpack(lua_State *L) {
  int n = lua_gettop(L);
  if (n == 0) return luaL_error(L, "a command needs a name");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  char head[32];
  int len = snprintf(head, sizeof(head), "*%d\r\n", n);
  luaL_addlstring(&b, head, size_t(len));
  for (int i = 1; i <= n; i++) {
    size_t sz;
    const char *s;
    char num[40];
    switch (lua_type(L, i)) {
      case LUA_TSTRING:
        s = lua_tolstring(L, i, &sz);
        break;
      case LUA_TNUMBER:
        if (lua_isinteger(L, i)) sz = size_t(snprintf(num, sizeof(num), LUA_INTEGER_FMT, lua_tointeger(L, i)));
        else sz = size_t(snprintf(num, sizeof(num), "%.17g", lua_tonumber(L, i)));
        s = num;
        break;
      default:
        return luaL_argerror(L, i, lua_pushfstring(L, "string or number expected, got %s", luaL_typename(L, i)));
    }
    len = snprintf(head, sizeof(head), "$%zu\r\n", sz);
    luaL_addlstring(&b, head, size_t(len));
    luaL_addlstring(&b, s, sz);
    luaL_addlstring(&b, "\r\n", 2);
  }
  luaL_pushresult(&b);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_orvane_resp(lua_State *L) {
  if (luaL_newmetatable(L, READER_META)) {
    lua_pushcfunction(L, lreader_gc);
    lua_setfield(L, -2, "__gc");
    const luaL_Reg methods[] = {{"feed", lfeed}, {"get", lget}, {nullptr, nullptr}};
    luaL_newlib(L, methods);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  const luaL_Reg funcs[] = {{"reader", lreader}, {"pack", lpack}, {nullptr, nullptr}};
  luaL_newlib(L, funcs);
  lua_pushlightuserdata(L, nullptr);
  lua_setfield(L, -2, "null");
  // The error metatable: the Lua side adds __tostring and its own fields.
  luaL_newmetatable(L, ERROR_META);
  lua_setfield(L, -2, "error_meta");
  return 1;
}
