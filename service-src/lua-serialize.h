// Binary serialization of Lua values for messages between Lua services:
// nil, booleans, integers, floats, strings and nested tables.
#ifndef ORVANE_LUA_SERIALIZE_H
#define ORVANE_LUA_SERIALIZE_H

#include <lua.hpp>

// pack(...) -> lightuserdata, size: a block of the node's allocator holding
// the values, for a send that hands the block over.
int luaseri_pack(lua_State *L);
// The values from index `first` to the top, packed into the state's own
// buffer: `data` stays valid until luaseri_packed_done or the next pack in
// this state, so the caller copies it (a send without MTAG_DONTCOPY does).
struct luaseri_packed {
  const char *data;
  size_t size;
  void *buffer;
};
luaseri_packed luaseri_packvalues(lua_State *L, int first);
void luaseri_packed_done(const luaseri_packed &packed);
// packstring(...) -> string holding the values.
int luaseri_packstring(lua_State *L);
// unpack(lightuserdata, size) or unpack(string) -> the values. The input is
// untrusted: anything malformed raises a Lua error.
int luaseri_unpack(lua_State *L);

#endif
