// orvane.core: the bridge from a Lua service to the node's interface.
#ifndef ORVANE_LUA_CORE_H
#define ORVANE_LUA_CORE_H

#include <lua.hpp>

#include <cstddef>

extern "C" int luaopen_orvane_core(lua_State *L);

// Message handler for lua_pcall: the error with a traceback.
int orvane_lua_traceback(lua_State *L);

// Called by the host just before the state closes: lets the Lua library
// answer the requests its service received and will now never answer.
void orvane_core_release(lua_State *L);

// Bytes held by the state of a Lua service (the host keeps the count).
size_t orlua_memory(lua_State *L);
// Sets the state's limit in bytes (0: none); allocations beyond it fail
// with a Lua memory error.
void orlua_memlimit(lua_State *L, size_t limit);
// Bracket every callback into the service's Lua code, so that SIGNAL 0 can
// reach the worker running it.
void orlua_callback_begin(lua_State *L);
void orlua_callback_end(lua_State *L);
// Records co as the coroutine running service code; returns the previous.
lua_State *orlua_enter(lua_State *L, lua_State *co);

#endif
