// Binary serialization of Lua values for messages between Lua services:
// nil, booleans, integers, floats, strings and nested tables.
#ifndef ORVANE_LUA_SERIALIZE_H
#define ORVANE_LUA_SERIALIZE_H

#include <lua.hpp>

// pack(...) -> lightuserdata, size: a block of the node's allocator holding
// the values, for a send that hands the block over.
int luaseri_pack(lua_State *L);
// A growing buffer of packed values, owned by whoever packs into it.
struct luaseri_buffer {
  char *p;
  size_t size;
  size_t cap;
};
// Packs the values from index `first` to the top into b (emptied first).
// Raises on a value that cannot be packed; b stays the caller's either way.
void luaseri_pack_into(lua_State *L, luaseri_buffer *b, int first);
// Empties b, letting go of its memory once it has grown large.
void luaseri_buffer_trim(luaseri_buffer *b);
// packstring(...) -> string holding the values.
int luaseri_packstring(lua_State *L);
// unpack(lightuserdata, size) or unpack(string) -> the values. The input is
// untrusted: anything malformed raises a Lua error.
int luaseri_unpack(lua_State *L);

#endif
