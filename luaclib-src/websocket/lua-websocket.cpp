// orvane.websocket.protocol: the WebSocket protocol (RFC 6455) of one
// connection, over wslay's event API (Debian's libwslay), without I/O of its
// own: receive() takes the bytes the socket delivered and returns the bytes
// to write back (pongs, the answer to a close); send() and close() return
// the frames to write. Whole messages wait in a queue for next().
//
// wslay reassembles fragments, answers pings, enforces the masking rules of
// each side, checks close codes and fails a connection whose message grows
// past the maximum (1009). Text messages are checked for UTF-8 here (1007):
// the library leaves that to its user.
//
// The handshake's keys are SHA-1 and Base64 from OpenSSL's libcrypto, which
// also provides the client's masking keys.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <wslay/wslay.h>

#include <lua.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *WS_META = "orvane.websocket.protocol";
constexpr const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct message {
  uint8_t opcode;
  uint16_t status;  // close frames: the code received (0: none)
  size_t len;
  message *next;
  char data[1];
};

struct websocket {
  wslay_event_context_ptr ctx;
  // receive(): the input not yet given to wslay.
  const uint8_t *in;
  size_t in_len;
  // Frames wslay has produced, to be returned as one string.
  char *out;
  size_t out_len, out_cap;
  message *head, *tail;
  // send() of a fragmented message: its bytes and the frame size.
  const uint8_t *frag;
  size_t frag_len, frag_size;
  bool failed;  // out of memory inside a callback
};

websocket *checkws(lua_State *L) { return static_cast<websocket *>(luaL_checkudata(L, 1, WS_META)); }

ssize_t recv_callback(wslay_event_context_ptr ctx, uint8_t *buf, size_t len, int, void *ud) {
  auto *ws = static_cast<websocket *>(ud);
  if (ws->in_len == 0) {
    wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  size_t n = len < ws->in_len ? len : ws->in_len;
  memcpy(buf, ws->in, n);
  ws->in += n;
  ws->in_len -= n;
  return ssize_t(n);
}

ssize_t send_callback(wslay_event_context_ptr ctx, const uint8_t *data, size_t len, int, void *ud) {
  auto *ws = static_cast<websocket *>(ud);
  if (ws->out_len + len > ws->out_cap) {
    size_t cap = ws->out_cap ? ws->out_cap : 1024;
    while (cap < ws->out_len + len) cap *= 2;
    char *out = static_cast<char *>(realloc(ws->out, cap));
    if (out == nullptr) {
      ws->failed = true;
      wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
    ws->out = out;
    ws->out_cap = cap;
  }
  memcpy(ws->out + ws->out_len, data, len);
  ws->out_len += len;
  return ssize_t(len);
}

int genmask_callback(wslay_event_context_ptr, uint8_t *buf, size_t len, void *) {
  return RAND_bytes(buf, int(len)) == 1 ? 0 : -1;
}

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as RFC 3629 defines it.
bool valid_utf8(const uint8_t *s, size_t len) {
  size_t i = 0;
  while (i < len) {
    uint8_t c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return false;
    if (len - i <= n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= n; k++)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += n + 1;
  }
  return true;
}

void on_msg_recv(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg *arg, void *ud) {
  auto *ws = static_cast<websocket *>(ud);
  if (arg->opcode == WSLAY_TEXT_FRAME && !valid_utf8(arg->msg, arg->msg_length)) {
    wslay_event_shutdown_read(ctx);
    wslay_event_queue_close(ctx, WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA, nullptr, 0);
    return;
  }
  const uint8_t *data = arg->msg;
  size_t len = arg->msg_length;
  if (arg->opcode == WSLAY_CONNECTION_CLOSE && len >= 2) {  // the reason follows the code
    data += 2;
    len -= 2;
  }
  auto *m = static_cast<message *>(malloc(sizeof(message) + len));
  if (m == nullptr) {
    ws->failed = true;
    return;
  }
  m->opcode = arg->opcode;
  m->status = arg->status_code;
  m->len = len;
  m->next = nullptr;
  if (len) memcpy(m->data, data, len);
  if (ws->tail) ws->tail->next = m;
  else ws->head = m;
  ws->tail = m;
}

// Data of a fragmented message, one frame's worth per call.
ssize_t fragment_callback(wslay_event_context_ptr, uint8_t *buf, size_t len, const wslay_event_msg_source *,
                          int *eof, void *ud) {
  auto *ws = static_cast<websocket *>(ud);
  size_t n = ws->frag_size < len ? ws->frag_size : len;
  if (n > ws->frag_len) n = ws->frag_len;
  memcpy(buf, ws->frag, n);
  ws->frag += n;
  ws->frag_len -= n;
  if (ws->frag_len == 0) *eof = 1;
  return ssize_t(n);
}

const wslay_event_callbacks callbacks = {
    recv_callback, send_callback, genmask_callback, nullptr, nullptr, nullptr, on_msg_recv,
};

// new("server" | "client", max_message) -> the protocol state of one
// connection. Messages larger than max_message bytes close it with 1009.
int lnew(lua_State *L) {
  static const char *const sides[] = {"server", "client", nullptr};
  int side = luaL_checkoption(L, 1, nullptr, sides);
  lua_Integer max = luaL_checkinteger(L, 2);
  luaL_argcheck(L, max > 0, 2, "the maximum message size must be positive");
  auto *ws = static_cast<websocket *>(lua_newuserdatauv(L, sizeof(websocket), 0));
  memset(ws, 0, sizeof(*ws));
  luaL_setmetatable(L, WS_META);
  int rc = side == 0 ? wslay_event_context_server_init(&ws->ctx, &callbacks, ws)
                     : wslay_event_context_client_init(&ws->ctx, &callbacks, ws);
  if (rc != 0) return luaL_error(L, "websocket: out of memory");
  wslay_event_config_set_max_recv_msg_length(ws->ctx, uint64_t(max));
  return 1;
}

void free_messages(websocket *ws) {
  while (ws->head) {
    message *m = ws->head;
    ws->head = m->next;
    free(m);
  }
  ws->tail = nullptr;
}

int ws_gc(lua_State *L) {
  websocket *ws = checkws(L);
  if (ws->ctx) wslay_event_context_free(ws->ctx);
  ws->ctx = nullptr;
  free(ws->out);
  ws->out = nullptr;
  free_messages(ws);
  return 0;
}

// Lets wslay write what it has queued, and pushes those bytes as a string.
int flush(lua_State *L, websocket *ws) {
  if (wslay_event_want_write(ws->ctx) && wslay_event_send(ws->ctx) != 0 && ws->failed)
    return luaL_error(L, "websocket: out of memory");
  lua_pushlstring(L, ws->out, ws->out_len);
  ws->out_len = 0;
  return 1;
}

// receive(data) -> the bytes to write back (maybe ""). The complete
// messages wait for next().
int lreceive(lua_State *L) {
  websocket *ws = checkws(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  if (ws->ctx == nullptr) return luaL_error(L, "websocket: used after release");
  ws->in = reinterpret_cast<const uint8_t *>(data);
  ws->in_len = len;
  if (wslay_event_want_read(ws->ctx)) wslay_event_recv(ws->ctx);
  ws->in = nullptr;
  ws->in_len = 0;
  if (ws->failed) return luaL_error(L, "websocket: out of memory");
  return flush(L, ws);
}

// next() -> kind, payload [, code] of the oldest message received: "text",
// "binary", "ping", "pong" or "close" (with the peer's code, 0 when it gave
// none); nothing when none waits.
int lnext(lua_State *L) {
  websocket *ws = checkws(L);
  message *m = ws->head;
  if (m == nullptr) return 0;
  switch (m->opcode) {
    case WSLAY_TEXT_FRAME: lua_pushliteral(L, "text"); break;
    case WSLAY_BINARY_FRAME: lua_pushliteral(L, "binary"); break;
    case WSLAY_PING: lua_pushliteral(L, "ping"); break;
    case WSLAY_PONG: lua_pushliteral(L, "pong"); break;
    default: lua_pushliteral(L, "close"); break;
  }
  lua_pushlstring(L, m->data, m->len);
  lua_pushinteger(L, m->status);
  ws->head = m->next;
  if (ws->head == nullptr) ws->tail = nullptr;
  free(m);
  return 3;
}

int opcode_of(lua_State *L, int index) {
  static const char *const kinds[] = {"text", "binary", "ping", "pong", nullptr};
  static const uint8_t codes[] = {WSLAY_TEXT_FRAME, WSLAY_BINARY_FRAME, WSLAY_PING, WSLAY_PONG};
  return codes[luaL_checkoption(L, index, "text", kinds)];
}

// send(data [, kind [, fragment]]) -> the frames to write, or nil and why
// (the connection is closing, or a text that is not UTF-8). kind: "text"
// (default), "binary", "ping", "pong". With fragment, a data message goes
// out in frames of at most that many bytes.
int lsend(lua_State *L) {
  websocket *ws = checkws(L);
  size_t len;
  const char *data = luaL_checklstring(L, 2, &len);
  int opcode = opcode_of(L, 3);
  lua_Integer fragment = luaL_optinteger(L, 4, 0);
  if (ws->ctx == nullptr) return luaL_error(L, "websocket: used after release");
  const auto *bytes = reinterpret_cast<const uint8_t *>(data);
  if (opcode == WSLAY_TEXT_FRAME && !valid_utf8(bytes, len)) {
    lua_pushnil(L);
    lua_pushliteral(L, "text is not valid UTF-8");
    return 2;
  }
  int rc;
  bool fragmented = fragment > 0 && size_t(fragment) < len && (opcode == WSLAY_TEXT_FRAME || opcode == WSLAY_BINARY_FRAME);
  if (fragmented) {
    ws->frag = bytes;
    ws->frag_len = len;
    ws->frag_size = size_t(fragment);
    wslay_event_fragmented_msg msg{};
    msg.opcode = uint8_t(opcode);
    msg.read_callback = fragment_callback;
    rc = wslay_event_queue_fragmented_msg(ws->ctx, &msg);
  } else {
    wslay_event_msg msg{uint8_t(opcode), bytes, len};
    rc = wslay_event_queue_msg(ws->ctx, &msg);
  }
  if (rc != 0) {
    lua_pushnil(L);
    lua_pushstring(L, rc == WSLAY_ERR_INVALID_ARGUMENT ? "invalid message (a control frame over 125 bytes?)" : "closed");
    return 2;
  }
  // The whole message leaves now: the send callback never blocks, so the
  // fragment source (the Lua string) is not needed after this call.
  flush(L, ws);
  ws->frag = nullptr;
  ws->frag_len = 0;
  return 1;
}

// close([code [, reason]]) -> the close frame to write (the first close
// only; "" after). code 0 or none sends a close without a code.
int lclose(lua_State *L) {
  websocket *ws = checkws(L);
  lua_Integer code = luaL_optinteger(L, 2, 1000);
  size_t len = 0;
  const char *reason = luaL_optlstring(L, 3, "", &len);
  luaL_argcheck(L, len <= 123, 3, "a close reason is at most 123 bytes");
  luaL_argcheck(L, code == 0 || (code >= 1000 && code <= 4999), 2, "invalid close code");
  if (ws->ctx == nullptr) return luaL_error(L, "websocket: used after release");
  wslay_event_queue_close(ws->ctx, uint16_t(code), reinterpret_cast<const uint8_t *>(reason), len);
  return flush(L, ws);
}

// state() -> open (reading on, no close sent or received), the code the
// peer closed with (nil: no close received), the code sent (nil: none).
int lstate(lua_State *L) {
  websocket *ws = checkws(L);
  if (ws->ctx == nullptr) return 0;
  bool received = wslay_event_get_close_received(ws->ctx);
  bool sent = wslay_event_get_close_sent(ws->ctx);
  lua_pushboolean(L, wslay_event_get_read_enabled(ws->ctx) && !received && !sent);
  if (received) lua_pushinteger(L, wslay_event_get_status_code_received(ws->ctx));
  else lua_pushnil(L);
  if (sent) lua_pushinteger(L, wslay_event_get_status_code_sent(ws->ctx));
  else lua_pushnil(L);
  return 3;
}

void base64(lua_State *L, const unsigned char *data, int len) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, data, len);
  lua_pushlstring(L, reinterpret_cast<const char *>(out), size_t(n));
}

// accept_key(key) -> the Sec-WebSocket-Accept value for a client's
// Sec-WebSocket-Key: Base64(SHA-1(key .. GUID)).
int laccept_key(lua_State *L) {
  size_t len;
  const char *key = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, len <= 64, 1, "key too long");
  char text[64 + sizeof(WS_GUID)];
  memcpy(text, key, len);
  memcpy(text + len, WS_GUID, sizeof(WS_GUID) - 1);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(text), len + sizeof(WS_GUID) - 1, digest);
  base64(L, digest, SHA_DIGEST_LENGTH);
  return 1;
}

// random_key() -> a fresh Sec-WebSocket-Key: 16 random bytes in Base64.
int lrandom_key(lua_State *L) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return luaL_error(L, "websocket: no random bytes");
  base64(L, nonce, sizeof(nonce));
  return 1;
}

// valid_utf8(s) -> whether s is well-formed UTF-8.
int lvalid_utf8(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  lua_pushboolean(L, valid_utf8(reinterpret_cast<const uint8_t *>(s), len));
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_orvane_websocket_protocol(lua_State *L) {
  luaL_newmetatable(L, WS_META);
  const luaL_Reg methods[] = {{"receive", lreceive}, {"next", lnext}, {"send", lsend},
                              {"close", lclose}, {"state", lstate}, {nullptr, nullptr}};
  luaL_newlib(L, methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, ws_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  const luaL_Reg funcs[] = {{"new", lnew}, {"accept_key", laccept_key}, {"random_key", lrandom_key},
                            {"valid_utf8", lvalid_utf8}, {nullptr, nullptr}};
  luaL_newlib(L, funcs);
  return 1;
}
