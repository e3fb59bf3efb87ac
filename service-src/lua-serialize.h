// Binary serialization of Lua values for messages between Lua services:
// nil, booleans, integers, floats, strings and nested tables.
#ifndef ORVANE_LUA_SERIALIZE_H
#define ORVANE_LUA_SERIALIZE_H

#include <lua.hpp>

// pack(...) -> lightuserdata, size: a block of the node's allocator holding
// the values, for a send that hands the block over.
int luaseri_pack(lua_State *L);
// packstring(...) -> string holding the values.
int luaseri_packstring(lua_State *L);
// unpack(lightuserdata, size) or unpack(string) -> the values. The input is
// untrusted: anything malformed raises a Lua error.
int luaseri_unpack(lua_State *L);

#endif
