// The entry of the orvane.pgwire module: the message reader, the
// authentication helpers and TLS sessions, plus the null sentinel (a light
// userdata NULL, the value SQL NULL takes in rows).
#include "pgwire.h"

extern "C" __attribute__((visibility("default"))) int luaopen_orvane_pgwire(lua_State *L) {
  pgwire_reader_init(L);
  lua_newtable(L);
  lua_pushcfunction(L, pgwire_reader);
  lua_setfield(L, -2, "reader");
  lua_pushcfunction(L, pgwire_result_formats);
  lua_setfield(L, -2, "result_formats");
  pgwire_auth_register(L);
  pgwire_tls_register(L);
  lua_pushlightuserdata(L, nullptr);
  lua_setfield(L, -2, "null");
  return 1;
}
