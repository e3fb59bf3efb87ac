/*
** lcodecache.c
** Process-wide cache of compiled Lua files: loading a file by name
** compiles it at most once per process. The first load compiles the
** file in a private state, shares its prototypes and records the main
** function under the file name; every later load, in any state, gets
** a fresh closure over the shared prototype.
*/

#define lcodecache_c
#define LUA_LIB

#include "lprefix.h"


#include <stdlib.h>

#include "lua.h"

#include "lauxlib.h"
#include "lcodecache.h"


/* how a state uses the cache (stored in its registry) */
#define CACHE_OFF	0  /* always read and compile */
#define CACHE_EXIST	1  /* use a cached function, never store one */
#define CACHE_ON	2  /* use a cached function, or store a new one */

static const char *const modenames[] = {"OFF", "EXIST", "ON", NULL};


/* its address is the registry key of a state's mode */
static int cache_key;


/*
** A private state that compiled a stored function. It is never closed,
** not even by 'clear', as clones of its function may run anywhere; the
** list only keeps every such state reachable.
*/
typedef struct Loader {
  lua_State *L;
  struct Loader *next;
} Loader;


/*
** The cache. 'L' is a state used only as a map: its registry maps each
** file name to the address of the stored main function (a light
** userdata). 'lock' guards all three fields; 'L' is also read without
** it, as a shortcut, so it is always written atomically.
*/
static struct {
  int lock;
  lua_State *L;
  Loader *loaders;
} CC;


static void lockcache (void) {
  /* acquire: pairs with the release in 'unlockcache' */
  while (__atomic_exchange_n(&CC.lock, 1, __ATOMIC_ACQUIRE) != 0)
    ;  /* spin */
}


static void unlockcache (void) {
  __atomic_store_n(&CC.lock, 0, __ATOMIC_RELEASE);
}


/* relaxed: the pointer is read again under the lock before any use */
#define hascache()	(__atomic_load_n(&CC.L, __ATOMIC_RELAXED) != NULL)

#define setcache(l)	__atomic_store_n(&CC.L, (l), __ATOMIC_RELAXED)


LUALIB_API void luaL_initcodecache (void) {
  unlockcache();
}


/* the mode of state 'L': "ON" unless it stored OFF or EXIST */
static int getmode (lua_State *L) {
  int isnum;
  lua_Integer mode;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &cache_key);
  mode = lua_tointegerx(L, -1, &isnum);
  lua_pop(L, 1);
  if (isnum && (mode == CACHE_OFF || mode == CACHE_EXIST))
    return (int)mode;
  return CACHE_ON;
}


/*
** Look 'key' up: the stored function, or NULL.
*/
static const void *load (const char *key) {
  const void *fp = NULL;
  if (!hascache())
    return NULL;
  lockcache();
  if (CC.L != NULL) {
    lua_pushstring(CC.L, key);
    lua_rawget(CC.L, LUA_REGISTRYINDEX);
    fp = lua_touserdata(CC.L, -1);
    lua_pop(CC.L, 1);
  }
  unlockcache();
  return fp;
}


/*
** Store function 'fp' of state 'loader' under 'key', unless another
** thread stored that file meanwhile. Returns the function to use: if
** it is 'fp', the cache keeps 'loader' (described by 'node'); else the
** caller discards both.
*/
static const void *save (const char *key, const void *fp, Loader *node) {
  const void *stored;
  lockcache();
  if (CC.L == NULL)
    setcache(luaL_newstate());
  if (CC.L == NULL)  /* no memory for the map? use 'fp' unstored */
    stored = NULL;
  else {
    lua_pushstring(CC.L, key);
    lua_pushvalue(CC.L, -1);
    lua_rawget(CC.L, LUA_REGISTRYINDEX);
    stored = lua_touserdata(CC.L, -1);
    if (stored != NULL)  /* another thread was first? */
      lua_pop(CC.L, 2);
    else {
      lua_pop(CC.L, 1);
      lua_pushlightuserdata(CC.L, (void *)fp);
      lua_rawset(CC.L, LUA_REGISTRYINDEX);
    }
  }
  if (stored == NULL) {  /* 'fp' is used: keep its state for good */
    stored = fp;
    node->next = CC.loaders;
    CC.loaders = node;
  }
  unlockcache();
  return stored;
}


/*
** Compile 'filename' in a private state and store it; push a clone of
** the stored function (or the error message) onto 'L'.
*/
static int compileandstore (lua_State *L, const char *filename,
                                          const char *mode) {
  const void *fp;
  const void *stored;
  int status;
  Loader *node;
  lua_State *loader = luaL_newstate();
  if (loader == NULL) {
    lua_pushliteral(L, "New state failed");
    return LUA_ERRMEM;
  }
  status = luaL_loadfilex_(loader, filename, mode);
  if (status != LUA_OK) {
    size_t len = 0;
    const char *msg = lua_tolstring(loader, -1, &len);
    lua_pushlstring(L, msg ? msg : "", len);
    lua_close(loader);
    return status;
  }
  lua_sharefunction(loader, -1);  /* shared before it is published */
  fp = lua_topointer(loader, -1);
  node = (Loader *)malloc(sizeof(Loader));
  if (node == NULL) {
    lua_close(loader);
    lua_pushliteral(L, "New state failed");
    return LUA_ERRMEM;
  }
  node->L = loader;
  stored = save(filename, fp, node);
  if (stored != fp) {  /* lost the race: use the stored one */
    free(node);
    lua_close(loader);
  }
  lua_clonefunction(L, stored);
  return LUA_OK;
}


/*
** Load a file by name through the cache, following the mode of 'L'.
** (Standard input has no name to be cached by: it is loaded plainly.)
*/
LUALIB_API int luaL_loadfilex (lua_State *L, const char *filename,
                                             const char *mode) {
  int cachemode = getmode(L);
  const void *fp;
  if (cachemode == CACHE_OFF || filename == NULL)
    return luaL_loadfilex_(L, filename, mode);
  fp = load(filename);
  if (fp != NULL) {
    lua_clonefunction(L, fp);
    return LUA_OK;
  }
  if (cachemode == CACHE_EXIST)
    return luaL_loadfilex_(L, filename, mode);
  return compileandstore(L, filename, mode);
}


/*
** {======================================================
** Library 'cache'
** =======================================================
*/

static int cache_clear (lua_State *L) {
  (void)L;
  if (hascache()) {
    lockcache();
    if (CC.L != NULL) {
      lua_close(CC.L);
      setcache(luaL_newstate());
    }
    unlockcache();
  }
  return 0;
}


static int cache_mode (lua_State *L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushstring(L, modenames[getmode(L)]);
    return 1;
  }
  else {
    lua_pushinteger(L, luaL_checkoption(L, 1, NULL, modenames));
    lua_rawsetp(L, LUA_REGISTRYINDEX, &cache_key);
    return 0;
  }
}


static const luaL_Reg cache_funcs[] = {
  {"clear", cache_clear},
  {"mode", cache_mode},
  /* placeholders */
  {"loadfile", NULL},
  {NULL, NULL}
};


LUAMOD_API int luaopen_cache (lua_State *L) {
  luaL_newlib(L, cache_funcs);  /* (checks the version first) */
  lua_getglobal(L, "loadfile");
  lua_setfield(L, -2, "loadfile");
  return 1;
}

/* }====================================================== */
