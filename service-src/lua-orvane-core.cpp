#include "lua-orvane-core.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lua-serialize.h"
#include "orvane.h"
#include "orvane_malloc.h"
#include "orvane_socket.h"

namespace {

// The service's context is the upvalue of the module's functions that need it,
// taken from the registry when the module is opened: reading it costs no
// lookup on each send.
orvane_context *context(lua_State *L) {
  auto *ctx = static_cast<orvane_context *>(lua_touserdata(L, lua_upvalueindex(1)));
  if (ctx == nullptr) luaL_error(L, "orvane.core used outside a service");
  return ctx;
}

// What the module keeps for each Lua state, in a userdata anchored in the
// registry and reachable from every thread of the state through the
// state's extra space (copied into each coroutine when it is made), so the
// functions called on each message find it without a lookup.
//
// Messages are delivered in one of two ways:
// - plain: each message calls the Lua function given to callback(f) on the
//   main thread: f(type, msg, sz, session, source);
// - through a runner (callback(take_runner, stopped)): the message resumes
//   the coroutine that the library keeps waiting for the next message, so a
//   message costs one resume and its handler runs in that coroutine. When
//   the runner yields nothing, it has handled the message and waits for the
//   next; otherwise (it suspended, ended or failed) it is let go and
//   stopped(co, ok, values...) tells the library, which takes over from
//   there; the next message asks take_runner() for a new runner.
// A handler may change the callback while the runner runs it (a reload
// does): the resume under way still reports to the stopped function, and
// hands over the runner, of the mode it began in.
// The payload is only borrowed for the length of the delivery; Lua copies
// what it keeps (unpack, tostring).
struct core_state {
  lua_State *L;       // the service's main thread
  lua_State *runner;  // runner mode: the coroutine for the next message, or null
  bool runner_mode;
  bool resuming;         // a runner runs a message
  bool changed_meanwhile;  // ... and the callback changed: UV_OLD_* hold the old mode's
  // The message being delivered, if any: the one block whose size the
  // functions that read a pointer and a size can check.
  const void *delivering;
  size_t delivering_size;
  luaseri_buffer out;  // where sendvalues packs
};

// User values of the state's userdata.
enum { UV_CALLBACK = 1, UV_STOPPED, UV_RUNNER, UV_OLD_STOPPED, UV_OLD_RUNNER, UV_COUNT = UV_OLD_RUNNER };

const char STATE_KEY = 0;  // its address is the registry key of the userdata

core_state *state(lua_State *L) {
  auto *st = *static_cast<core_state **>(lua_getextraspace(L));
  if (st == nullptr) luaL_error(L, "orvane.core is not open in this state");
  return st;
}

int state_gc(lua_State *L) {
  auto *st = static_cast<core_state *>(lua_touserdata(L, 1));
  free(st->out.p);
  st->out = {};
  return 0;
}

// Makes the state's record (once per state).
void open_state(lua_State *L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &STATE_KEY) == LUA_TUSERDATA) {
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  auto *st = static_cast<core_state *>(lua_newuserdatauv(L, sizeof(core_state), UV_COUNT));
  *st = {};
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  st->L = lua_tothread(L, -1);
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, state_gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &STATE_KEY);
  *static_cast<core_state **>(lua_getextraspace(st->L)) = st;
}

// A pointer and a size from Lua are trusted to describe readable bytes;
// only a size beyond the message being delivered can be caught here.
const char *checked_bytes(lua_State *L, int index, size_t *sz) {
  luaL_checktype(L, index, LUA_TLIGHTUSERDATA);
  const void *p = lua_touserdata(L, index);
  lua_Integer n = luaL_checkinteger(L, index + 1);
  luaL_argcheck(L, n >= 0, index + 1, "negative size");
  core_state *st = state(L);
  if (p != nullptr && p == st->delivering && size_t(n) > st->delivering_size)
    luaL_error(L, "size %I beyond the message (%d bytes)", n, int(st->delivering_size));
  *sz = size_t(n);
  return static_cast<const char *>(p);
}

// Calls the user value `fn` of the state's record with the `nargs` values
// on top of L, in protected mode; an error goes to the logger. Returns
// whether it ran, with its one result on L when `want_result`.
bool call_library(orvane_context *ctx, lua_State *L, int fn, int nargs, bool want_result, int type,
                  int session, uint32_t source, size_t sz) {
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, orvane_lua_traceback);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &STATE_KEY);
  lua_getiuservalue(L, -1, fn);
  lua_replace(L, -2);
  lua_rotate(L, base + 1, 2);  // handler and function below the arguments
  int status = lua_pcall(L, nargs, want_result ? 1 : 0, base + 1);
  if (status != LUA_OK) {
    const char *err = lua_tostring(L, -1);
    orvane_error(ctx, "lua dispatch error [from :%08x type %d session %d size %zu]: %s", source, type,
                 session, sz, err ? err : "?");
    return false;
  }
  return true;
}

// The runner for the next message: the one waiting, or a new one from the
// library (anchored in the state's record as well as by the library).
lua_State *runner(orvane_context *ctx, core_state *st, int type, int session, uint32_t source, size_t sz) {
  if (st->runner) return st->runner;
  lua_State *L = st->L;
  int top = lua_gettop(L);
  lua_State *co = nullptr;
  if (call_library(ctx, L, UV_CALLBACK, 0, true, type, session, source, sz)) {
    co = lua_tothread(L, -1);
    if (co) {
      lua_rawgetp(L, LUA_REGISTRYINDEX, &STATE_KEY);
      lua_pushvalue(L, -2);
      lua_setiuservalue(L, -2, UV_RUNNER);
    } else {
      orvane_error(ctx, "lua dispatch error: the library gave no coroutine to run messages");
    }
  }
  lua_settop(L, top);
  st->runner = co;
  return co;
}

// Drops what a runner that ran while the callback changed reported to.
void forget_old_mode(lua_State *L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &STATE_KEY);
  lua_pushnil(L);
  lua_setiuservalue(L, -2, UV_OLD_STOPPED);
  lua_pushnil(L);
  lua_setiuservalue(L, -2, UV_OLD_RUNNER);
  lua_pop(L, 1);
}

void deliver_to_runner(orvane_context *ctx, core_state *st, int type, int session, uint32_t source,
                       const void *msg, size_t sz) {
  lua_State *L = st->L;
  lua_State *co = runner(ctx, st, type, session, source, sz);
  if (co == nullptr) return;
  if (!lua_checkstack(co, 5)) {
    orvane_error(ctx, "lua dispatch error: no stack left to deliver a message");
    return;
  }
  lua_pushinteger(co, type);
  lua_pushlightuserdata(co, const_cast<void *>(msg));
  lua_pushinteger(co, lua_Integer(sz));
  lua_pushinteger(co, session);
  lua_pushinteger(co, source);
  lua_State *previous = orlua_enter(L, co);
  int nres = 0;
  st->resuming = true;
  int status = lua_resume(co, L, 5, &nres);
  st->resuming = false;
  orlua_enter(L, previous);
  bool changed = st->changed_meanwhile;
  st->changed_meanwhile = false;
  if (status == LUA_YIELD && nres == 0) {  // handled; waits for the next
    if (changed) forget_old_mode(L);
    return;
  }

  // Suspended (yielded values), ended or failed: the library takes it from here.
  st->runner = nullptr;
  int runner_uv = changed ? UV_OLD_RUNNER : UV_RUNNER;
  int top = lua_gettop(L);
  bool ok = status == LUA_YIELD || status == LUA_OK;
  int moved = ok ? nres : 1;  // the results, or the error (the stack stays for a traceback)
  if (!lua_checkstack(L, moved + 4)) {
    lua_pop(co, moved);
    moved = 0;
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &STATE_KEY);
  lua_getiuservalue(L, -1, runner_uv);  // co, for the library
  lua_pushnil(L);
  lua_setiuservalue(L, -3, runner_uv);
  lua_remove(L, -2);
  lua_pushboolean(L, ok);
  if (moved) lua_xmove(co, L, moved);
  call_library(ctx, L, changed ? UV_OLD_STOPPED : UV_STOPPED, moved + 2, false, type, session, source, sz);
  lua_settop(L, top);
  if (changed) forget_old_mode(L);
}

int dispatch_cb(orvane_context *ctx, void *ud, int type, int session, uint32_t source, const void *msg,
                size_t sz) {
  auto *st = static_cast<core_state *>(ud);
  lua_State *L = st->L;
  if (!orlua_callback_begin(L)) {
    // Killed while its worker still held messages for it: it reads nothing
    // more.
    orlua_refuse(ctx, type, session, source);
    return 0;
  }
  st->delivering = msg;
  st->delivering_size = sz;
  if (st->runner_mode) {
    deliver_to_runner(ctx, st, type, session, source, msg, sz);
  } else {
    int top = lua_gettop(L);
    lua_pushinteger(L, type);
    lua_pushlightuserdata(L, const_cast<void *>(msg));
    lua_pushinteger(L, lua_Integer(sz));
    lua_pushinteger(L, session);
    lua_pushinteger(L, source);
    call_library(ctx, L, UV_CALLBACK, 5, false, type, session, source, sz);
    lua_settop(L, top);
  }
  st->delivering = nullptr;
  orlua_callback_end(L);
  return 0;
}

// callback(f): every message calls f(type, msg, sz, session, source).
// callback(take_runner, stopped): messages go to a runner (see core_state).
int lcallback(lua_State *L) {
  orvane_context *ctx = context(L);
  luaL_checktype(L, 1, LUA_TFUNCTION);
  bool runner_mode = !lua_isnoneornil(L, 2);
  if (runner_mode) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  core_state *st = state(L);
  st->runner_mode = runner_mode;
  st->runner = nullptr;  // a new runner is asked for (the library keeps the old one if it waits)
  lua_rawgetp(L, LUA_REGISTRYINDEX, &STATE_KEY);
  if (st->resuming && !st->changed_meanwhile) {
    st->changed_meanwhile = true;
    lua_getiuservalue(L, 3, UV_STOPPED);
    lua_setiuservalue(L, 3, UV_OLD_STOPPED);
    lua_getiuservalue(L, 3, UV_RUNNER);
    lua_setiuservalue(L, 3, UV_OLD_RUNNER);
  }
  lua_pushvalue(L, 1);
  lua_setiuservalue(L, 3, UV_CALLBACK);
  lua_pushvalue(L, 2);
  lua_setiuservalue(L, 3, UV_STOPPED);
  lua_pushnil(L);
  lua_setiuservalue(L, 3, UV_RUNNER);
  orvane_callback(ctx, st, dispatch_cb);
  return 0;
}

// The payload arguments at `index`: a string (copied by the node), a light
// userdata plus size (handed over), or nothing.
void *payload(lua_State *L, int index, size_t *sz, int *type) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      *sz = 0;
      return nullptr;
    case LUA_TSTRING: {
      const char *s = lua_tolstring(L, index, sz);
      return const_cast<char *>(s);
    }
    case LUA_TLIGHTUSERDATA: {
      lua_Integer n = luaL_checkinteger(L, index + 1);
      luaL_argcheck(L, n >= 0, index + 1, "negative size");
      *sz = size_t(n);
      *type |= MTAG_DONTCOPY;
      return lua_touserdata(L, index);
    }
    default:
      luaL_error(L, "invalid message payload: %s", luaL_typename(L, index));
      return nullptr;
  }
}

// send(dest, type, session, msg [, sz]) / redirect(dest, source, type, session, msg [, sz]):
// dest is a handle or an address text; a nil session allocates one. Returns
// the session, or nil when the destination is unreachable.
int do_send(lua_State *L, uint32_t source, int first) {
  orvane_context *ctx = context(L);
  size_t sz;
  int flags = 0;
  void *msg = payload(L, first + 3, &sz, &flags);
  // A payload handed over is the node's from here on: an argument refused
  // now frees it before raising, or it would leak.
  const char *name = nullptr;
  lua_Integer dest = 0, type = 0, session = 0;
  int ok = 1, bad = 0;
  const char *expected = "integer";
  if (lua_type(L, first) == LUA_TSTRING) {
    name = lua_tostring(L, first);
  } else {
    dest = lua_tointegerx(L, first, &ok);
    if (!ok) bad = first, expected = "integer or string";
  }
  type = lua_tointegerx(L, first + 1, &ok);
  if (!ok && !bad) bad = first + 1;
  if (lua_isnil(L, first + 2)) {
    flags |= MTAG_ALLOCSESSION;
  } else {
    session = lua_tointegerx(L, first + 2, &ok);
    if (!ok && !bad) bad = first + 2;
  }
  if (bad) {
    if (flags & MTAG_DONTCOPY) free(msg);
    return luaL_typeerror(L, bad, expected);
  }
  int r;
  if (name) {
    r = orvane_sendname(ctx, source, name, int(type) | flags, int(session), msg, sz);
  } else {
    r = orvane_send(ctx, source, uint32_t(dest), int(type) | flags, int(session), msg, sz);
  }
  if (r < 0) {
    if (r == -2) return luaL_error(L, "message too large (%d bytes)", int(sz));
    return 0;
  }
  lua_pushinteger(L, r);
  return 1;
}

int lsend(lua_State *L) { return do_send(L, 0, 1); }

// An address as the library takes it: a handle (0 to 0xffffffff, also as
// a float with an integral value), ":" and 1 to 8 hexadecimal digits, or
// any other text (a name). False for anything else.
bool address(lua_State *L, int index, uint32_t *handle, const char **name) {
  *name = nullptr;
  switch (lua_type(L, index)) {
    case LUA_TNUMBER: {
      int isint;
      lua_Integer h = lua_tointegerx(L, index, &isint);
      if (!isint || h < 0 || h > lua_Integer(UINT32_MAX)) return false;
      *handle = uint32_t(h);
      return true;
    }
    case LUA_TSTRING: {
      size_t len;
      const char *s = lua_tolstring(L, index, &len);
      if (len > 0 && s[0] == ':') {
        if (len < 2 || len > 9) return false;
        for (size_t i = 1; i < len; i++) {
          if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
        }
      }
      *name = s;
      return true;
    }
    default:
      return false;
  }
}

// sendvalues(addr, type, session, ...): packs the values (as the "lua"
// protocol does) and sends them, with a fresh session when session is nil.
// Returns the session; false when nobody is at addr; nil when addr is not
// an address. One call for what pack and send do in two, without handing
// a block back and forth.
int lsendvalues(lua_State *L) {
  orvane_context *ctx = context(L);
  uint32_t handle = 0;
  const char *name;
  if (!address(L, 1, &handle, &name)) return 0;
  int type = int(luaL_checkinteger(L, 2));
  int session = 0;
  if (lua_isnil(L, 3)) type |= MTAG_ALLOCSESSION;
  else session = int(luaL_checkinteger(L, 3));
  luaseri_buffer *out = &state(L)->out;
  luaseri_pack_into(L, out, 4);
  size_t size = out->size;
  int r = name ? orvane_sendname(ctx, 0, name, type, session, out->p, size)
               : orvane_send(ctx, 0, handle, type, session, out->p, size);
  luaseri_buffer_trim(out);
  if (r == -2) return luaL_error(L, "message too large (%d bytes)", int(size));
  if (r < 0) lua_pushboolean(L, 0);
  else lua_pushinteger(L, r);
  return 1;
}

int lredirect(lua_State *L) {
  auto source = uint32_t(luaL_checkinteger(L, 2));
  lua_remove(L, 2);
  return do_send(L, source, 1);
}

int lcommand(lua_State *L) {
  orvane_context *ctx = context(L);
  const char *cmd = luaL_checkstring(L, 1);
  const char *param = nullptr;
  if (!lua_isnoneornil(L, 2)) param = luaL_tolstring(L, 2, nullptr);
  const char *result = orvane_command(ctx, cmd, param);
  if (result == nullptr) return 0;
  lua_pushstring(L, result);
  return 1;
}

int lerror(lua_State *L) {
  orvane_context *ctx = context(L);
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) {
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&b);
    if (i < n) luaL_addchar(&b, ' ');
  }
  luaL_pushresult(&b);
  orvane_error(ctx, "%s", lua_tostring(L, -1));
  return 0;
}

int lself(lua_State *L) {
  lua_pushinteger(L, orvane_context_handle(context(L)));
  return 1;
}

int lgenid(lua_State *L) {
  lua_pushinteger(L, orvane_context_newsession(context(L)));
  return 1;
}

int lnow(lua_State *L) {
  lua_pushinteger(L, lua_Integer(orvane_now()));
  return 1;
}

int lstarttime(lua_State *L) {
  lua_pushinteger(L, orvane_starttime());
  return 1;
}

int lthreadtime(lua_State *L) {
  lua_pushinteger(L, lua_Integer(orvane_thread_time()));
  return 1;
}

int ltostring(lua_State *L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushliteral(L, "");
    return 1;
  }
  if (lua_type(L, 1) == LUA_TSTRING) {
    lua_settop(L, 1);
    return 1;
  }
  size_t sz;
  const char *p = checked_bytes(L, 1, &sz);
  lua_pushlstring(L, p, sz);
  return 1;
}

// unpack(msg, sz) or unpack(string): the values packed in a message.
int lunpack(lua_State *L) {
  if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) {
    size_t sz;
    checked_bytes(L, 1, &sz);
  }
  return luaseri_unpack(L);
}

int ltrash(lua_State *L) {
  if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) free(lua_touserdata(L, 1));
  return 0;
}

// module_name(handle) -> the module running the live service handle of this
// node ("orlua" for Lua services), or nil when no live service has it.
int lmodule_name(lua_State *L) {
  lua_Integer h = luaL_checkinteger(L, 1);
  const char *name = h >= 0 && h <= lua_Integer(UINT32_MAX) ? orvane_module_name(uint32_t(h)) : nullptr;
  if (name) lua_pushstring(L, name);
  else lua_pushnil(L);
  return 1;
}

int lmemory(lua_State *L) {
  lua_pushinteger(L, lua_Integer(orlua_memory(L)));
  return 1;
}

int lmemlimit(lua_State *L) {
  lua_Integer limit = luaL_checkinteger(L, 1);
  luaL_argcheck(L, limit >= 0, 1, "negative limit");
  orlua_memlimit(L, size_t(limit));
  return 0;
}

// memstat() -> bytes and blocks of the whole process, bytes charged to
// this service (all 0 in builds without the allocation hooks).
int lmemstat(lua_State *L) {
  lua_pushinteger(L, lua_Integer(malloc_used_memory()));
  lua_pushinteger(L, lua_Integer(malloc_memory_block()));
  lua_pushinteger(L, lua_Integer(static_cast<ptrdiff_t>(malloc_current_memory())));
  return 3;
}

// The snapshot list stays owned by a userdata while Lua tables are built
// from it, so a memory error there still releases it.
int sockinfo_gc(lua_State *L) {
  auto **list = static_cast<socket_info **>(lua_touserdata(L, 1));
  socket_info_release(*list);
  *list = nullptr;
  return 0;
}

// socketinfo() -> a list of { id, type, owner, read, write, rtime, wtime,
// wbuffer, reading, writing, name }, type being "listen", "tcp", "udp" or
// "bind".
int lsocketinfo(lua_State *L) {
  auto **list = static_cast<socket_info **>(lua_newuserdatauv(L, sizeof(socket_info *), 0));
  *list = nullptr;
  lua_newtable(L);  // metatable
  lua_pushcfunction(L, sockinfo_gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  *list = orvane_socket_info();
  lua_newtable(L);
  static const char *const types[] = {"?", "listen", "tcp", "udp", "bind"};
  int n = 0;
  for (socket_info *si = *list; si; si = si->next) {
    lua_createtable(L, 0, 11);
    lua_pushinteger(L, si->id);
    lua_setfield(L, -2, "id");
    lua_pushstring(L, types[si->type >= 1 && si->type <= 4 ? si->type : 0]);
    lua_setfield(L, -2, "type");
    const struct {
      const char *name;
      uint64_t value;
    } counters[] = {{"owner", si->opaque}, {"read", si->read},     {"write", si->write},
                    {"rtime", si->rtime},  {"wtime", si->wtime},   {"wbuffer", uint64_t(si->wbuffer)},
                    {"reading", si->reading}, {"writing", si->writing}};
    for (const auto &c : counters) {
      lua_pushinteger(L, lua_Integer(c.value));
      lua_setfield(L, -2, c.name);
    }
    lua_pushstring(L, si->name);
    lua_setfield(L, -2, "name");
    lua_rawseti(L, -2, ++n);
  }
  socket_info_release(*list);
  *list = nullptr;
  return 1;
}

// Resumes co with the top nargs values of L, recording co as the running
// coroutine meanwhile, so that an interrupt reaches the code that is really
// running. As the standard library's resume: the number of results moved
// to L, or -1 with the error on L.
int resume_tracked(lua_State *L, lua_State *co, int nargs) {
  if (!lua_checkstack(co, nargs)) {
    lua_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  lua_xmove(L, co, nargs);
  lua_State *previous = orlua_enter(L, co);
  int nres;
  int status = lua_resume(co, L, nargs, &nres);
  orlua_enter(L, previous);
  if (status == LUA_OK || status == LUA_YIELD) {
    if (!lua_checkstack(L, nres + 1)) {
      lua_pop(co, nres);
      lua_pushliteral(L, "too many results to resume");
      return -1;
    }
    lua_xmove(co, L, nres);
    return nres;
  }
  lua_xmove(co, L, 1);  // the error; the coroutine keeps its stack for a traceback
  return -1;
}

lua_State *checkco(lua_State *L) {
  lua_State *co = lua_tothread(L, 1);
  luaL_argexpected(L, co != nullptr, 1, "coroutine");
  return co;
}

// resume(co, ...) -> true, results... or false, error: coroutine.resume,
// for the library's coroutines and the service's own.
int lresume(lua_State *L) {
  lua_State *co = checkco(L);
  int r = resume_tracked(L, co, lua_gettop(L) - 1);
  lua_pushboolean(L, r >= 0);
  lua_insert(L, r >= 0 ? -(r + 1) : -2);
  return r >= 0 ? r + 1 : 2;
}

// The function coroutine.wrap makes: its coroutine is upvalue 1.
int auxwrap(lua_State *L) {
  lua_State *co = lua_tothread(L, lua_upvalueindex(1));
  int r = resume_tracked(L, co, lua_gettop(L));
  if (r >= 0) return r;
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {  // an error in the coroutine
    status = lua_resetthread(co);                 // closes its to-be-closed variables
    lua_xmove(co, L, 1);
  }
  if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int lwrap(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State *co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, auxwrap, 1);
  return 1;
}

}  // namespace

int orvane_lua_traceback(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  if (msg) luaL_traceback(L, L, msg, 1);
  else lua_pushliteral(L, "(no error message)");
  return 1;
}

extern "C" int luaopen_orvane_core(lua_State *L) {
  luaL_checkversion(L);
  open_state(L);
  // These need the service's context: each carries it as its upvalue.
  const luaL_Reg service_funcs[] = {
      {"callback", lcallback}, {"send", lsend},   {"sendvalues", lsendvalues}, {"redirect", lredirect},
      {"command", lcommand},   {"error", lerror}, {"self", lself},
      {"genid", lgenid},       {nullptr, nullptr},
  };
  // These need none, and stay light C functions (no closure per state).
  const luaL_Reg funcs[] = {
      {"now", lnow},
      {"starttime", lstarttime}, {"thread_time", lthreadtime},
      {"tostring", ltostring},   {"trash", ltrash},
      {"pack", luaseri_pack},    {"packstring", luaseri_packstring},
      {"unpack", lunpack}, {"memory", lmemory},
      {"memlimit", lmemlimit},    {"resume", lresume},
      {"memstat", lmemstat},      {"socketinfo", lsocketinfo},
      {"module_name", lmodule_name},
      {nullptr, nullptr},
  };
  lua_createtable(L, 0, int(sizeof service_funcs / sizeof *service_funcs + sizeof funcs / sizeof *funcs));
  luaL_setfuncs(L, funcs, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, "orvane_context");
  luaL_setfuncs(L, service_funcs, 1);
  return 1;
}

void orvane_core_coroutines(lua_State *L) {
  lua_getglobal(L, "coroutine");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, lresume);
    lua_setfield(L, -2, "resume");
    lua_pushcfunction(L, lwrap);
    lua_setfield(L, -2, "wrap");
  }
  lua_pop(L, 1);
}

void orvane_core_release(lua_State *L) {
  int top = lua_gettop(L);
  lua_pushcfunction(L, orvane_lua_traceback);
  if (lua_getfield(L, LUA_REGISTRYINDEX, "orvane_onrelease") == LUA_TFUNCTION &&
      lua_pcall(L, 0, 0, top + 1) != LUA_OK) {
    lua_getfield(L, LUA_REGISTRYINDEX, "orvane_context");
    auto *ctx = static_cast<orvane_context *>(lua_touserdata(L, -1));
    orvane_error(ctx, "lua release error: %s", lua_tostring(L, -2));
  }
  lua_settop(L, top);
}
