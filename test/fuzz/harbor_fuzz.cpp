// libFuzzer target for the frame decoder of the cluster links (the bytes
// any peer, or anything that reaches the cluster port, sends). The input's
// first byte sets the size of the pieces it is fed in (low 7 bits) and
// whether the peer has proved itself (high bit: the larger frame bound), so
// frames split at every point are tried, buffered as the harbor buffers
// them. An invalid frame is an expected result; reading outside the bytes,
// a crash, or a decoded frame that does not encode back to its own bytes is
// not.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "harbor_wire.h"

static void check(bool ok) {
  if (!ok) abort();
}

// The frame's bytes as the encoders write them, for the kinds whose every
// byte the decoder keeps.
static std::string encode(const wire_frame &f) {
  std::string out;
  switch (f.kind) {
    case WIRE_MSG:
    case WIRE_BIG: {
      uint8_t head[WIRE_MSG_HEADER + 4];
      size_t len = f.kind == WIRE_BIG ? f.size : f.len;
      size_t n = wire_msg_header(head, f.kind, f.dest, f.source, f.session, f.type, len);
      out.assign(reinterpret_cast<char *>(head), n);
      if (f.kind == WIRE_MSG) out.append(reinterpret_cast<const char *>(f.data), f.len);
      break;
    }
    case WIRE_BIND:
    case WIRE_UNBIND:
      wire_put_name(out, f.kind, f.handle, reinterpret_cast<const char *>(f.data), f.len);
      break;
    case WIRE_CLAIM:
      wire_put_claim(out, f.request, f.handle, reinterpret_cast<const char *>(f.data), f.len);
      break;
    case WIRE_GRANT:
      wire_put_grant(out, f.request, f.granted, f.holder);
      break;
    case WIRE_WATCH:
    case WIRE_UNWATCH:
      wire_put_watch(out, f.kind, f.dest, f.source, f.session);
      break;
    case WIRE_PING:
    case WIRE_WELCOME:
      wire_put_empty(out, f.kind);
      break;
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t step = (data[0] & 0x7f) + 1;
  uint32_t max = (data[0] & 0x80) ? WIRE_MAX_FRAME : WIRE_MAX_HANDSHAKE_FRAME;
  std::string buffered;
  for (size_t pos = 1; pos < size; pos += step) {
    buffered.append(reinterpret_cast<const char *>(data + pos), std::min(step, size - pos));
    for (;;) {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(buffered.data());
      wire_frame f;
      size_t used = 0;
      const char *why = nullptr;
      wire_result r = wire_decode(p, buffered.size(), max, &f, &used, &why);
      if (r == WIRE_BAD) {
        check(why != nullptr);
        return 0;  // the harbor closes the link here
      }
      if (r == WIRE_NEED_MORE) break;
      check(used > WIRE_LENGTH && used <= buffered.size() && used - WIRE_LENGTH <= max);
      std::string again = encode(f);
      if (!again.empty()) check(again.size() == used && memcmp(again.data(), p, used) == 0);
      if (f.kind == WIRE_BIND || f.kind == WIRE_UNBIND || f.kind == WIRE_CLAIM) {
        check(wire_valid_name(reinterpret_cast<const char *>(f.data), f.len));
      }
      buffered.erase(0, used);
    }
  }
  return 0;
}
