// The cluster links' frames: what the decoder takes and refuses, and the
// handshake's proofs.
#include "harbor_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a frame by hand: a four-byte big-endian length that counts the kind byte plus the body,
// then the kind, then the body. For example, body "short" gives length 6, so the bytes are 00 00
// 00 06, the kind, then "short". This lets the refusal cases forge frames that the encoders would
// never write.
std::string frame(uint8_t kind, const std::string &body) {
  uint32_t len = uint32_t(body.size() + 1);
  return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(kind)} + body;
}

// Wraps wire_decode over a string. On WIRE_OK it also checks that the decoder used exactly the
// whole string, so a frame that is read short or has trailing bytes shows up as a failure. The
// bound defaults to WIRE_MAX_FRAME.
wire_result decode(const std::string &bytes, wire_frame *f, const char **why, uint32_t max = WIRE_MAX_FRAME) {
  size_t used = 0;
  wire_result r = wire_decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), max, f, &used, why);
  if (r == WIRE_OK) {
    EXPECT_EQ(used, bytes.size());
  }
  return r;
}

TEST(HarborWire, EncodedFramesDecodeToTheirFields) {
  uint8_t head[WIRE_MSG_HEADER];
  // Writes a message header for a 3-byte body that is appended after it. The checks below read
  // back 0x02000008 as dest, 0x01000005 as source, 77 as session and 10 as type.
  wire_msg_header(head, WIRE_MSG, 0x02000008, 0x01000005, 77, 10, 3);
  std::string msg = std::string(reinterpret_cast<char *>(head), sizeof(head)) + "abc";
  wire_frame f;
  const char *why = nullptr;
  ASSERT_EQ(decode(msg, &f, &why), WIRE_OK);
  EXPECT_EQ(f.kind, WIRE_MSG);
  EXPECT_EQ(f.dest, 0x02000008u);
  EXPECT_EQ(f.source, 0x01000005u);
  EXPECT_EQ(f.session, 77u);
  EXPECT_EQ(f.type, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data), f.len), "abc");

  std::string claim;
  wire_put_claim(claim, 9, 0x01000005, "lobby", 5);
  ASSERT_EQ(decode(claim, &f, &why), WIRE_OK);
  EXPECT_EQ(f.request, 9u);
  EXPECT_EQ(f.handle, 0x01000005u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data), f.len), "lobby");
  std::string watch;
  wire_put_watch(watch, WIRE_UNWATCH, 0x02000008, 0x01000005, 12);
  ASSERT_EQ(decode(watch, &f, &why), WIRE_OK);
  EXPECT_EQ(f.kind, WIRE_UNWATCH);
  EXPECT_EQ(f.dest, 0x02000008u);
  EXPECT_EQ(f.source, 0x01000005u);
  EXPECT_EQ(f.session, 12u);
  // Every prefix of a frame waits for more.
  for (size_t n = 0; n < claim.size(); n++) EXPECT_EQ(decode(claim.substr(0, n), &f, &why), WIRE_NEED_MORE) << n;
}

// Each case must come back WIRE_BAD with a reason set. The "past the bound" case decodes under
// WIRE_MAX_HANDSHAKE_FRAME rather than the default bound.
TEST(HarborWire, InvalidFramesAreRefusedWithAReason) {
  const struct {
    const char *what;
    std::string bytes;
    uint32_t max;
  } cases[] = {
      {"zero length", std::string(4, '\0') + "x", WIRE_MAX_FRAME},
      {"past the bound", frame(WIRE_PING, std::string(200, 'x')), WIRE_MAX_HANDSHAKE_FRAME},
      {"unknown kind", frame(99, ""), WIRE_MAX_FRAME},
      {"hello of the wrong size", frame(WIRE_HELLO, "short"), WIRE_MAX_FRAME},
      {"ping with a body", frame(WIRE_PING, "x"), WIRE_MAX_FRAME},
      {"short message header", frame(WIRE_MSG, std::string(12, '\0')), WIRE_MAX_FRAME},
      {"large message of a small size", frame(WIRE_BIG, std::string(13, '\0') + std::string("\0\0\0\x10", 4)),
       WIRE_MAX_FRAME},
      {"large message beyond the largest", frame(WIRE_BIG, std::string(13, '\0') + "\x7f\xff\xff\xff"),
       WIRE_MAX_FRAME},
      {"empty part", frame(WIRE_PART_KIND, ""), WIRE_MAX_FRAME},
      {"empty name", frame(WIRE_BIND, std::string(4, '\0')), WIRE_MAX_FRAME},
      {"name of 17 bytes", frame(WIRE_BIND, std::string(4, '\0') + std::string(17, 'n')), WIRE_MAX_FRAME},
      {"name with a space", frame(WIRE_BIND, std::string(4, '\0') + "a b"), WIRE_MAX_FRAME},
      {"name with a zero byte", frame(WIRE_UNBIND, std::string(4, '\0') + std::string("a\0b", 3)), WIRE_MAX_FRAME},
      {"local name", frame(WIRE_CLAIM, std::string(8, '\0') + ".lobby"), WIRE_MAX_FRAME},
      {"grant of another size", frame(WIRE_GRANT, std::string(8, '\0')), WIRE_MAX_FRAME},
      {"grant that is neither yes nor no", frame(WIRE_GRANT, std::string(4, '\0') + "\x02" + std::string(4, '\0')),
       WIRE_MAX_FRAME},
      {"watch of another size", frame(WIRE_WATCH, std::string(13, '\0')), WIRE_MAX_FRAME},
  };
  // Resets why to null for each case, so that a reason left over from an earlier case cannot
  // satisfy the EXPECT_NE.
  for (const auto &c : cases) {
    wire_frame f;
    const char *why = nullptr;
    EXPECT_EQ(decode(c.bytes, &f, &why, c.max), WIRE_BAD) << c.what;
    EXPECT_NE(why, nullptr) << c.what;
  }
}

// Changing only one input at a time (the secret, the role byte, a node id, or the order of the two
// nonces) shows that each of them feeds the proof.
TEST(HarborWire, AProofHoldsOnlyForItsSecretRoleNodesAndNonces) {
  uint8_t a[WIRE_NONCE], b[WIRE_NONCE];
  memset(a, 1, sizeof(a));
  memset(b, 2, sizeof(b));
  const std::string secret = "sixteen bytes at least";
  uint8_t proof[WIRE_PROOF], other[WIRE_PROOF];
  wire_make_proof(secret, 'C', 1, 2, a, b, proof);
  wire_make_proof(secret, 'C', 1, 2, a, b, other);
  // Identical inputs must give matching proofs, so the proof is deterministic.
  EXPECT_TRUE(wire_proof_matches(proof, other));
  wire_make_proof(secret + "x", 'C', 1, 2, a, b, other);
  EXPECT_FALSE(wire_proof_matches(proof, other));
  wire_make_proof(secret, 'A', 1, 2, a, b, other);
  EXPECT_FALSE(wire_proof_matches(proof, other));
  wire_make_proof(secret, 'C', 1, 3, a, b, other);
  EXPECT_FALSE(wire_proof_matches(proof, other));
  // Swapping a and b must change the proof, so the nonces are not combined in an order-free way.
  wire_make_proof(secret, 'C', 1, 2, b, a, other);
  EXPECT_FALSE(wire_proof_matches(proof, other));
}

}  // namespace
