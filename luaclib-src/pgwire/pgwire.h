// orvane.pgwire: the native half of the Lua PostgreSQL client. Three parts,
// each in its own file: the reader of the server's messages (framing and
// decoding into Lua values), the authentication helpers (SCRAM-SHA-256 and
// MD5, over OpenSSL's libcrypto), and TLS sessions over memory buffers (so
// that the ciphertext travels over the node's sockets).
#ifndef ORVANE_PGWIRE_H
#define ORVANE_PGWIRE_H

#include <lua.hpp>

// reader() -> a new message reader (pgwire_reader.cpp).
int pgwire_reader(lua_State *L);
// result_formats(columns) -> the result format codes for a statement.
int pgwire_result_formats(lua_State *L);
// Registers the reader's metatable; called once per state before use.
void pgwire_reader_init(lua_State *L);

// Adds the authentication helpers to the table on top (pgwire_auth.cpp).
void pgwire_auth_register(lua_State *L);

// Adds tls_context and tls_session to the table on top (pgwire_tls.cpp).
void pgwire_tls_register(lua_State *L);

#endif
