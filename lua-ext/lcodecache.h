/*
** lcodecache.h
** Process-wide cache of compiled Lua files
** (the cached 'luaL_loadfilex' itself is declared in lauxlib.h)
*/

#ifndef lcodecache_h
#define lcodecache_h

#include "lua.h"
#include "lauxlib.h"


/* Mark the cache free. Call once at start-up, before any file is loaded. */
LUALIB_API void (luaL_initcodecache) (void);

/* Library 'cache': clear(), mode([name]), loadfile */
LUAMOD_API int (luaopen_cache) (lua_State *L);


#endif
