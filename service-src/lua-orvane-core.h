// orvane.core: the bridge from a Lua service to the node's interface.
#ifndef ORVANE_LUA_CORE_H
#define ORVANE_LUA_CORE_H

#include <lua.hpp>

#include <cstddef>

#include "orvane.h"

extern "C" int luaopen_orvane_core(lua_State *L);
// orvane.socketdriver: the native half of the Lua socket library.
extern "C" int luaopen_orvane_socketdriver(lua_State *L);

// The calling service's context (raises outside a service).
inline orvane_context *orvane_lua_context(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "orvane_context");
  auto *ctx = static_cast<orvane_context *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (ctx == nullptr) luaL_error(L, "orvane.core used outside a service");
  return ctx;
}

// Message handler for lua_pcall: the error with a traceback.
int orvane_lua_traceback(lua_State *L);

// Replaces coroutine.resume and coroutine.wrap with versions that record
// the running coroutine, so that an interrupt reaches a loop in a coroutine
// the service resumes itself.
void orvane_core_coroutines(lua_State *L);

// Called by the host just before the state closes: lets the Lua library
// answer the requests its service received and will now never answer.
void orvane_core_release(lua_State *L);

// Bytes held by the state of a Lua service (the host keeps the count).
size_t orlua_memory(lua_State *L);
// Sets the state's limit in bytes (0: none); allocations beyond it fail
// with a Lua memory error.
void orlua_memlimit(lua_State *L, size_t limit);
// Adds bytes held outside the state on the service's behalf (negative:
// given back) to its memory total; returns whether there is still room for
// more such bytes (the host keeps part of the service's limit for its Lua
// code). The host of the state defines it.
bool orlua_charge(lua_State *L, ptrdiff_t bytes);
// A message the service will never read: a request is answered with an
// error for its session, as if the service had gone before reading it.
void orlua_refuse(orvane_context *ctx, int type, int session, uint32_t source);
// Bracket every callback into the service's Lua code, so that SIGNAL 0 can
// reach the worker running it. Begin answers false, and the callback must
// not run (nor call end), once the service has been killed.
bool orlua_callback_begin(lua_State *L);
void orlua_callback_end(lua_State *L);
// Records co (null: the main thread) as the coroutine running service
// code; returns the previous one. While an interrupt is under way it is
// armed on every coroutine that runs, until the callback returns.
lua_State *orlua_enter(lua_State *L, lua_State *co);

#endif
