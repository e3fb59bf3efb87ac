// libFuzzer targets for the web modules' decoders, driven through their Lua
// interface as services use them: the input's first byte sets the size of
// the pieces the rest arrives in, as a socket would deliver it.
//   FUZZ_HTTP       orvane.http.parser: requests and responses, with small
//                   limits; every result must keep the module's promises.
//   FUZZ_WEBSOCKET  orvane.websocket.protocol: frames from a client (at a
//                   server) and from a server (at a client); and the input as
//                   a payload must cross from one side to the other intact.
// A Lua error from the driver's own checks aborts; nothing else may crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <lua.hpp>

extern "C" int luaopen_orvane_http_parser(lua_State *L);
extern "C" int luaopen_orvane_websocket_protocol(lua_State *L);

static lua_State *L;

#ifdef FUZZ_HTTP
#define OPEN luaopen_orvane_http_parser
static const char *kDriver = R"(
local parser = ...
local LIMITS = { max_line = 512, max_header = 1024, max_headers = 16, max_body = 4096 }
local REFUSALS = { [400] = true, [413] = true, [414] = true, [431] = true, [502] = true, [505] = true }
return function(data)
  local step = (data:byte(1) or 0) + 1
  local stream = data:sub(2)
  for _, kind in ipairs { "request", "response" } do
    local p = parser[kind](LIMITS)
    local alive = true
    for i = 1, #stream, step do
      local piece = stream:sub(i, i + step - 1)
      local at = 1
      while alive do
        local msg, next_pos, extra = p:execute(piece, at)
        if msg == nil then
          assert(type(next_pos) == "string" and REFUSALS[extra], "a refusal names its reason and status")
          alive = false
        elseif msg == false then
          assert(next_pos == #piece + 1, "more input is asked for only when all was used")
          if extra then assert(type(extra.headers) == "table") end
          break
        else
          assert(next_pos >= at and next_pos <= #piece + 1, "the next position lies in the piece")
          assert(#msg.body <= LIMITS.max_body, "the body limit holds")
          assert(kind == "response" or #msg.target <= LIMITS.max_line, "the line limit holds")
          assert(kind == "request" or math.type(msg.status) == "integer")
          for k, v in pairs(msg.headers) do assert(k == k:lower() and type(v) == "string") end
          if msg.upgrade then alive = false end
          at = next_pos
        end
      end
      if not alive then break end
    end
    if alive then p:finish() end
  end
end
)";
#endif

#ifdef FUZZ_WEBSOCKET
#define OPEN luaopen_orvane_websocket_protocol
static const char *kDriver = R"(
local protocol = ...
local MAX = 4096
local KINDS = { text = true, binary = true, ping = true, pong = true, close = true }
local function take(ws)
  while true do
    local kind, payload, code = ws:next()
    if kind == nil then return end
    assert(KINDS[kind], "a known kind")
    assert(#payload <= MAX, "the message limit holds")
    if kind == "text" then assert(utf8.len(payload), "texts are UTF-8") end
    assert(math.type(code) == "integer")
  end
end
return function(data)
  local step = (data:byte(1) or 0) + 1
  local stream = data:sub(2)
  for _, side in ipairs { "server", "client" } do
    local ws = protocol.new(side, MAX)
    for i = 1, #stream, step do
      assert(type(ws:receive(stream:sub(i, i + step - 1))) == "string")
      take(ws)
    end
    ws:state()
  end
  -- The input as a message: server to client, in frames of `step` bytes.
  local server, client = protocol.new("server", 1 << 20), protocol.new("client", 1 << 20)
  local frames = assert(server:send(stream, "binary", step))
  client:receive(frames)
  local kind, payload = client:next()
  assert(kind == "binary" and payload == stream, "a message crosses intact")
end
)";
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, kDriver) != LUA_OK) abort();
  luaL_requiref(L, "module", OPEN, 0);
  lua_call(L, 1, 1);  // leaves the driver at index 1
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    fprintf(stderr, "web_fuzz: %s\n", lua_tostring(L, -1));
    abort();
  }
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
