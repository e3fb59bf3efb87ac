// Frames of the cluster links: see harbor_wire.h for the format.
#include "harbor_wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace {

// Reads four bytes as a big-endian integer, so the bytes 00 00 01 02 give 258.
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Writes v with its high byte first, the inverse of get32: 258 becomes 00 00 01 02.
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void append32(std::string &out, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  out.append(reinterpret_cast<const char *>(b), 4);
}

// The five bytes are the length prefix and the kind. The prefix counts the kind byte, so a body of
// 12 bytes gets a prefix of 13.
void append_start(std::string &out, uint8_t kind, size_t body_len) {
  uint8_t b[WIRE_LENGTH + 1];
  wire_frame_start(b, kind, body_len);
  out.append(reinterpret_cast<const char *>(b), sizeof(b));
}

// The body of a frame whose kind and length are known; false with *why
// when it does not fit the kind.
bool decode_body(const uint8_t *b, size_t len, wire_frame *f, const char **why) {
  // Each case checks the body's size against the kind and fills only the fields that kind uses.
  // The rest stay as wire_decode zeroed them, and every pointer set here points into b.
  switch (f->kind) {
    case WIRE_HELLO:
    case WIRE_CHALLENGE: {
      // HELLO's body is 2 + 32 = 34 bytes; CHALLENGE adds a 32-byte proof, for 66.
      size_t want = 2 + WIRE_NONCE + (f->kind == WIRE_CHALLENGE ? WIRE_PROOF : 0);
      if (len != want) return *why = "handshake frame of the wrong size", false;
      f->version = b[0];
      f->id = b[1];
      f->nonce = b + 2;
      if (f->kind == WIRE_CHALLENGE) f->proof = b + 2 + WIRE_NONCE;
      return true;
    }
    case WIRE_PROOF_KIND:
      if (len != WIRE_PROOF) return *why = "proof of the wrong size", false;
      f->proof = b;
      return true;
    case WIRE_WELCOME:
    case WIRE_PING:
      if (len != 0) return *why = "empty frame with a body", false;
      return true;
    case WIRE_MSG:
    case WIRE_BIG:
      // Thirteen bytes are dest, source and session (4 each) plus type (1). A MSG of exactly 13
      // bytes carries an empty payload.
      if (len < 13) return *why = "message header too short", false;
      f->dest = get32(b);
      f->source = get32(b + 4);
      f->session = get32(b + 8);
      f->type = b[12];
      if (f->kind == WIRE_MSG) {
        f->data = b + 13;
        f->len = len - 13;
        return true;
      }
      // BIG is the 13-byte header plus a 4-byte size. The size must exceed WIRE_INLINE_MAX, since
      // smaller messages travel as MSG: 16384 is refused and 16385 is accepted.
      if (len != 17) return *why = "large message header of the wrong size", false;
      f->size = get32(b + 13);
      if (f->size <= WIRE_INLINE_MAX || f->size > WIRE_MAX_MESSAGE) {
        return *why = "large message size out of range", false;
      }
      return true;
    case WIRE_PART_KIND:
      // A part holds 1 to 32768 bytes.
      if (len == 0 || len > WIRE_PART) return *why = "message part of the wrong size", false;
      f->data = b;
      f->len = len;
      return true;
    case WIRE_BIND:
    case WIRE_UNBIND:
    case WIRE_CLAIM: {
      // CLAIM's head is request and handle (8 bytes), BIND and UNBIND carry only the handle (4).
      // In both cases the handle is the last four bytes of the head.
      size_t head = f->kind == WIRE_CLAIM ? 8 : 4;
      // Refuses a body that is only the head, so the name has at least one byte before
      // wire_valid_name runs.
      if (len <= head) return *why = "name frame too short", false;
      if (f->kind == WIRE_CLAIM) f->request = get32(b);
      f->handle = get32(b + head - 4);
      f->data = b + head;
      f->len = len - head;
      if (!wire_valid_name(reinterpret_cast<const char *>(f->data), f->len)) {
        return *why = "invalid global name", false;
      }
      return true;
    }
    case WIRE_GRANT:
      // Nine bytes are request (4), flag (1) and holder (4). The flag must be exactly 0 or 1.
      if (len != 9 || b[4] > 1) return *why = "invalid name grant", false;
      f->request = get32(b);
      f->granted = b[4] == 1;
      f->holder = get32(b + 5);
      return true;
    case WIRE_WATCH:
    case WIRE_UNWATCH:
      if (len != 12) return *why = "watch frame of the wrong size", false;
      f->dest = get32(b);
      f->source = get32(b + 4);
      f->session = get32(b + 8);
      return true;
    default:
      return *why = "unknown frame kind", false;
  }
}

}  // namespace

wire_result wire_decode(const uint8_t *buf, size_t n, uint32_t max_frame, wire_frame *f, size_t *used,
                        const char **why) {
  // Even the length prefix has not fully arrived yet.
  if (n < WIRE_LENGTH) return WIRE_NEED_MORE;
  uint32_t len = get32(buf);
  // The length counts the kind byte, so zero cannot hold a frame. max_frame lets the caller apply
  // the smaller handshake limit before the peer has proved itself.
  if (len == 0 || len > max_frame) {
    *why = "frame length out of range";
    return WIRE_BAD;
  }
  // n is at least WIRE_LENGTH here, so the subtraction cannot wrap.
  if (n - WIRE_LENGTH < len) return WIRE_NEED_MORE;
  *f = wire_frame{};
  f->kind = buf[WIRE_LENGTH];
  if (!decode_body(buf + WIRE_LENGTH + 1, len - 1, f, why)) return WIRE_BAD;
  *used = WIRE_LENGTH + len;
  return WIRE_OK;
}

void wire_frame_start(uint8_t *at, uint8_t kind, size_t body_len) {
  put32(at, uint32_t(body_len + 1));
  at[WIRE_LENGTH] = kind;
}

void wire_put_hello(std::string &out, uint8_t kind, uint8_t id, const uint8_t *nonce, const uint8_t *proof) {
  // A null proof makes the 34-byte HELLO body and a non-null proof the 66-byte CHALLENGE body, so
  // kind must agree with proof.
  append_start(out, kind, 2 + WIRE_NONCE + (proof ? WIRE_PROOF : 0));
  out += char(WIRE_VERSION);
  out += char(id);
  out.append(reinterpret_cast<const char *>(nonce), WIRE_NONCE);
  if (proof) out.append(reinterpret_cast<const char *>(proof), WIRE_PROOF);
}

void wire_put_proof(std::string &out, const uint8_t *proof) {
  append_start(out, WIRE_PROOF_KIND, WIRE_PROOF);
  out.append(reinterpret_cast<const char *>(proof), WIRE_PROOF);
}

void wire_put_empty(std::string &out, uint8_t kind) { append_start(out, kind, 0); }

size_t wire_msg_header(uint8_t *at, uint8_t kind, uint32_t dest, uint32_t source, uint32_t session,
                       uint8_t type, size_t len) {
  bool big = kind == WIRE_BIG;
  // A BIG frame's body is just the 17-byte header, because its payload follows in PART frames; a
  // MSG's body is 13 bytes plus the payload.
  wire_frame_start(at, kind, 13 + (big ? 4 : len));
  uint8_t *p = at + WIRE_LENGTH + 1;
  put32(p, dest);
  put32(p + 4, source);
  put32(p + 8, session);
  p[12] = type;
  if (big) put32(p + 13, uint32_t(len));
  // This returns 18 for a MSG (4 + 1 + 13) and 22 for a BIG.
  return WIRE_MSG_HEADER + (big ? 4 : 0);
}

void wire_put_name(std::string &out, uint8_t kind, uint32_t handle, const char *name, size_t len) {
  append_start(out, kind, 4 + len);
  append32(out, handle);
  out.append(name, len);
}

void wire_put_claim(std::string &out, uint32_t request, uint32_t handle, const char *name, size_t len) {
  append_start(out, WIRE_CLAIM, 8 + len);
  append32(out, request);
  append32(out, handle);
  out.append(name, len);
}

void wire_put_grant(std::string &out, uint32_t request, bool granted, uint32_t holder) {
  append_start(out, WIRE_GRANT, 9);
  append32(out, request);
  out += char(granted ? 1 : 0);
  append32(out, holder);
}

void wire_put_watch(std::string &out, uint8_t kind, uint32_t target, uint32_t watcher, uint32_t session) {
  append_start(out, kind, 12);
  append32(out, target);
  append32(out, watcher);
  append32(out, session);
}

bool wire_valid_name(const char *name, size_t len) {
  // A name's first byte may not be '.' or ':'.
  if (len == 0 || len > WIRE_NAME_MAX || name[0] == '.' || name[0] == ':') return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Values up to ' ' cover the zero byte, control characters and space, and 0x7f is DEL. Bytes
    // above 0x7f pass.
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

void wire_make_proof(const std::string &secret, char role, uint8_t connector, uint8_t acceptor,
                     const uint8_t *connector_nonce, const uint8_t *acceptor_nonce, uint8_t *proof) {
  static const char kLabel[] = "orvane cluster link 1";
  // The input is laid out as the label, then role, connector and acceptor (one byte each), then
  // the connector's nonce and the acceptor's nonce. Every field has a fixed size.
  uint8_t input[sizeof(kLabel) + 3 + 2 * WIRE_NONCE];
  uint8_t *p = input;
  // sizeof includes the label's terminating zero, so that zero is copied into the input as well.
  memcpy(p, kLabel, sizeof(kLabel));
  p += sizeof(kLabel);
  *p++ = uint8_t(role);
  *p++ = connector;
  *p++ = acceptor;
  memcpy(p, connector_nonce, WIRE_NONCE);
  memcpy(p + WIRE_NONCE, acceptor_nonce, WIRE_NONCE);
  unsigned int len = 0;
  // HMAC writes WIRE_PROOF bytes into proof, and len receives that count.
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), input, sizeof(input), proof, &len);
}

bool wire_proof_matches(const uint8_t *a, const uint8_t *b) { return CRYPTO_memcmp(a, b, WIRE_PROOF) == 0; }
