// The cluster links' wire format: frames with explicit lengths, their
// encoding and their validated decoding, and the handshake's proofs.
// Nothing here touches a socket or the node, so the decoder can be fed
// anything (test/fuzz/harbor_fuzz.cpp does).
//
// A frame is a 4-byte big-endian length N (1 <= N <= WIRE_MAX_FRAME), then
// N bytes: a kind byte and the kind's body. Integers are big-endian.
//
//   HELLO      version:1 id:1 nonce:32            connector -> acceptor
//   CHALLENGE  version:1 id:1 nonce:32 proof:32   acceptor's answer
//   PROOF      proof:32                           connector's answer
//   WELCOME    (empty)                            the acceptor took the proof
//   MSG        dest:4 source:4 session:4 type:1 payload
//   BIG        dest:4 source:4 session:4 type:1 size:4   a message sent in parts
//   PART       bytes                              next part of the oldest open BIG
//   BIND       handle:4 name                      a global name of the sender's node
//   UNBIND     handle:4 name
//   CLAIM      request:4 handle:4 name            may the sender's node take name?
//   GRANT      request:4 granted:1 holder:4       the answer
//   PING       (empty)                            keeps an idle link known to be alive
//   WATCH      target:4 watcher:4 session:4       tell watcher when target (the receiver's) ends
//   UNWATCH    target:4 watcher:4 session:4       that watch is taken back
#ifndef ORVANE_HARBOR_WIRE_H
#define ORVANE_HARBOR_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t WIRE_VERSION = 1;
constexpr size_t WIRE_NONCE = 32;
constexpr size_t WIRE_PROOF = 32;  // HMAC-SHA-256
constexpr size_t WIRE_NAME_MAX = 16;
// Messages with larger payloads travel as a BIG frame and PART frames of at
// most WIRE_PART bytes, so that small messages can go between the parts.
constexpr size_t WIRE_INLINE_MAX = 16 * 1024;
constexpr size_t WIRE_PART = 32 * 1024;
constexpr uint32_t WIRE_MAX_FRAME = 64 * 1024;
// Before a peer has proved itself, only the handshake's small frames.
constexpr uint32_t WIRE_MAX_HANDSHAKE_FRAME = 128;
// Largest message carried between nodes.
constexpr uint32_t WIRE_MAX_MESSAGE = 1u << 30;
constexpr size_t WIRE_LENGTH = 4;
constexpr size_t WIRE_MSG_HEADER = WIRE_LENGTH + 1 + 13;

enum wire_kind : uint8_t {
  WIRE_HELLO = 1,
  WIRE_CHALLENGE = 2,
  WIRE_PROOF_KIND = 3,
  WIRE_WELCOME = 4,
  WIRE_MSG = 10,
  WIRE_BIG = 11,
  WIRE_PART_KIND = 12,
  WIRE_BIND = 20,
  WIRE_UNBIND = 21,
  WIRE_CLAIM = 22,
  WIRE_GRANT = 23,
  WIRE_WATCH = 24,
  WIRE_UNWATCH = 25,
  WIRE_PING = 30,
};

// One decoded frame; which fields mean something depends on kind. Byte
// ranges point into the buffer the frame was decoded from.
struct wire_frame {
  uint8_t kind = 0;
  uint8_t version = 0;
  uint8_t id = 0;
  const uint8_t *nonce = nullptr;
  const uint8_t *proof = nullptr;
  uint32_t dest = 0, source = 0, session = 0, size = 0, request = 0, handle = 0, holder = 0;
  uint8_t type = 0;
  bool granted = false;
  const uint8_t *data = nullptr;  // MSG payload, PART bytes, or the name
  size_t len = 0;
};

enum wire_result { WIRE_NEED_MORE = 0, WIRE_OK = 1, WIRE_BAD = -1 };

// Decodes the frame at the start of buf[0..n): WIRE_OK with *used bytes
// consumed, WIRE_NEED_MORE when the frame is not complete yet, WIRE_BAD
// with *why when the bytes are not a valid frame (a length out of range,
// an unknown kind, a body of the wrong size, a name that is empty, too
// long, or holds a zero byte or white space). max_frame bounds the length.
wire_result wire_decode(const uint8_t *buf, size_t n, uint32_t max_frame, wire_frame *f, size_t *used,
                        const char **why);

// Appenders: each writes one whole frame at the end of out.
void wire_put_hello(std::string &out, uint8_t kind, uint8_t id, const uint8_t *nonce, const uint8_t *proof);
void wire_put_proof(std::string &out, const uint8_t *proof);
void wire_put_empty(std::string &out, uint8_t kind);
// Writes the header of a MSG (whose payload of len bytes the caller puts
// right after it) or of a BIG (len: the whole size) at `at`; returns the
// header's length (WIRE_MSG_HEADER, or 4 more for a BIG).
size_t wire_msg_header(uint8_t *at, uint8_t kind, uint32_t dest, uint32_t source, uint32_t session,
                       uint8_t type, size_t len);
void wire_put_name(std::string &out, uint8_t kind, uint32_t handle, const char *name, size_t len);
void wire_put_claim(std::string &out, uint32_t request, uint32_t handle, const char *name, size_t len);
void wire_put_grant(std::string &out, uint32_t request, bool granted, uint32_t holder);
// WATCH or UNWATCH; decoded into dest (target), source (watcher) and session.
void wire_put_watch(std::string &out, uint8_t kind, uint32_t target, uint32_t watcher, uint32_t session);

// The length prefix and kind of a frame whose body is body_len bytes.
void wire_frame_start(uint8_t *at, uint8_t kind, size_t body_len);

// A valid global name: 1 to 16 bytes, none of them a zero byte, white space
// or a control character, and not starting with "." or ":" (local forms).
bool wire_valid_name(const char *name, size_t len);

// The proof that a side of a link knows the secret: HMAC-SHA-256 over the
// role ('C' connector, 'A' acceptor), both node ids and both nonces, so a
// proof made for one role, pair of nodes or exchange is worth nothing in
// another.
void wire_make_proof(const std::string &secret, char role, uint8_t connector, uint8_t acceptor,
                     const uint8_t *connector_nonce, const uint8_t *acceptor_nonce, uint8_t *proof);
// Compares in constant time.
bool wire_proof_matches(const uint8_t *a, const uint8_t *b);

#endif
