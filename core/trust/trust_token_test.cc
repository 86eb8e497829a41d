// Signed trust records, capability limits and sealed trust tokens, with real
// keys and real sealing.
#include "core/trust/trust_token.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/bytes.h"
#include "core/storage/keys.h"
#include "core/records/signing.h"
#include "core/trust/trust_book.h"
#include "core/trust/trust_test_support.h"

namespace orv::trust {
namespace {

using testing::address;
using testing::capability;
using testing::party;

Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

std::string hex_of(std::string_view s) { return hex_encode(as_bytes(s)); }
std::string rep(const char* byte_hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte_hex;
  return out;
}

// Pins the exact bytes that get signed. A change in field order, label or integer coding fails
// here, and would also make signatures over the earlier layout stop verifying.
TEST(TrustSigning, SigningInputsAreLabelZeroThenBody) {
  records::TrustEnvelope env;
  env.sender = key_of(1);
  env.sender_x25519_key = key_of(2);
  env.recipient = key_of(3);
  // 300 needs two varint bytes, low seven bits first: 300 = 2 * 128 + 44, so 0x2c with the
  // continuation bit gives ac, then 02. The 03 after it is the Revoke message, which adds no
  // fields of its own.
  env.sent_at_ms = 300;
  env.message = records::trust_message::Revoke{};
  EXPECT_EQ(hex_encode(records::trust_envelope_payload(env)),
            hex_of("orvane/v1/trust-envelope") + "00" + rep("01", 32) + rep("02", 32) + rep("03", 32) +
                "ac02" + "03");

  records::Capability cap;
  cap.issuer = key_of(4);
  cap.holder = key_of(5);
  // Below 128, so it takes a single byte, the 01 that follows the kind byte 00 in the expected
  // text.
  cap.issued_at = 1;
  cap.nonce.fill(6);
  cap.endpoints = {address(7, 1)};
  EXPECT_EQ(hex_encode(records::capability_payload(cap)),
            hex_of("orvane/v1/capability") + "00" + rep("04", 32) + rep("05", 32) + "00" + "01" +
                rep("06", 16) + "01" + rep("07", 32) + "01" + "00" + "7f000001" + "a01f");
}

// The two errors are told apart by changing one thing at a time: first the expected signer with
// the signature intact, then the signature with the expected signer right.
TEST(TrustSigning, WrongSignerIsReportedBeforeTheSignature) {
  auto a = party(1), b = party(2);
  records::TrustEnvelope env;
  env.sender = a.id();
  env.recipient = b.id();
  auto signed_env = records::sign_trust_envelope(env, a.signing);
  EXPECT_TRUE(records::verify_trust_envelope(signed_env, a.id()).has_value());
  // Good signature for its own key, but not the key expected.
  EXPECT_EQ(records::verify_trust_envelope(signed_env, b.id()).error(), records::RecordError::wrong_signer());
  // One flipped bit is enough; the sender field still names the expected key, so only the
  // signature can be at fault.
  signed_env.signature[0] ^= 1;
  EXPECT_EQ(records::verify_trust_envelope(signed_env, a.id()).error(), records::RecordError::bad_signature());
}

TEST(TrustTokenAad, Is85BytesOfLabelSenderRecipient) {
  // Different fill bytes for the two keys, so that swapping sender and recipient would show in the
  // hex.
  auto aad = trust_token_associated_data(key_of(1), key_of(2));
  EXPECT_EQ(aad.size(), 85u);
  EXPECT_EQ(hex_encode(aad), hex_of("orvane/v1/trust-token") + rep("01", 32) + rep("02", 32));
}

TEST(CapabilityDecode, RefusedBodies) {
  auto p = party(1);
  // The issue time 9 fits in one varint byte; a value of 128 or more would shift every offset
  // after 66.
  const Bytes good = capability(p, key_of(2), 9).to_versioned();
  // The unpatched bytes must decode, so that each refusal below comes from the one byte changed.
  ASSERT_TRUE(records::SignedCapability::from_versioned(good).has_value());
  // Offsets: 0 version, 1..32 issuer, 33..64 holder, 65 kind, 66 issued,
  // 67..82 nonce, 83 address count.
  struct Case {
    const char* why;
    size_t at;
    uint8_t value;
  };
  // The last offset steps over the address count (1), the address's key (32) and its socket count
  // (1): 83 + 34 = 117, the variant byte of the first socket.
  const Case cases[] = {
      {"kind 1", 65, 1},
      {"address list announces two, holds one", 83, 2},
      {"socket variant 2", 83 + 1 + 32 + 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes b = good;
    b[c.at] = c.value;
    EXPECT_FALSE(records::SignedCapability::from_versioned(b).has_value());
  }
}

// Validity depends on issuer, holder, signature and size limits together. Each refused case breaks
// one of them, and the limits are tried on both sides: 4 and 5 addresses, 16 and 17 sockets.
TEST(CapabilityValidity, FromPToQAndWithinLimits) {
  auto p = party(1), q = party(2), other = party(3);
  struct Case {
    const char* why;
    records::SignedCapability cap;
    bool valid;
  };
  // The entries are equal on purpose: four duplicates pass, so the refusal of five comes from the
  // count.
  std::vector<records::EndpointAddr> four(4, address(0xe1));
  std::vector<records::EndpointAddr> five(5, address(0xe1));
  // The body is changed after signing, so issuer and holder still match and only the signature
  // check can refuse it.
  auto tampered = capability(p, q.id(), 9);
  tampered.body.issued_at = 10;
  // The last argument is the signing party: here p signs a body whose issuer is another, the
  // reverse of the case where another signs for p.
  auto issued_by_other = capability(other, q.id(), 9, {address(0xe1)}, &p);
  const Case cases[] = {
      {"good", capability(p, q.id(), 9), true},
      {"four addresses", capability(p, q.id(), 9, four), true},
      {"five addresses", capability(p, q.id(), 9, five), false},
      {"sixteen sockets", capability(p, q.id(), 9, {address(0xe1, 16)}), true},
      {"seventeen sockets", capability(p, q.id(), 9, {address(0xe1, 17)}), false},
      {"held by another", capability(p, other.id(), 9), false},
      {"signed by another", capability(p, q.id(), 9, {address(0xe1)}, &other), false},
      {"issuer field names another", issued_by_other, false},
      {"body changed after signing", tampered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(capability_valid_from(c.cap, p.id(), q.id()), c.valid);
  }
}

TEST(TrustToken, OpensOnlyForItsRecipientAndSender) {
  auto a = party(1), b = party(2), c = party(3);
  // The capability runs the same way as the token: b issues it to a, then seals it for a.
  const auto cap = capability(b, a.id(), 42);
  auto token = seal_trust_token(cap, b.id(), a.id(), a.agreement());
  ASSERT_TRUE(token.has_value());
  auto opened = open_trust_token(a.x25519, a.id(), b.id(), *token);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, cap);

  EXPECT_FALSE(open_trust_token(c.x25519, c.id(), b.id(), *token).has_value()) << "another recipient";
  // The right secret key with the wrong sender: only the associated data differs, which shows that
  // the sender is bound to the token.
  EXPECT_FALSE(open_trust_token(a.x25519, a.id(), c.id(), *token).has_value()) << "another sender";
  Bytes short_token(token->begin(), token->begin() + 55);
  EXPECT_FALSE(open_trust_token(a.x25519, a.id(), b.id(), short_token).has_value()) << "55 bytes";
  Bytes flipped = *token;
  flipped.back() ^= 1;
  EXPECT_FALSE(open_trust_token(a.x25519, a.id(), b.id(), flipped).has_value()) << "tag";
}

// Reaches the checks that follow authentication. Empty plaintext and version 2 stop at the
// first-byte test; the trailing byte and the lone version byte pass it and are refused by
// from_versioned.
TEST(TrustToken, PlaintextMustBeExactlyOneVersionedCapability) {
  auto a = party(1), b = party(2);
  const Bytes good = capability(b, a.id(), 42).to_versioned();
  auto aad = trust_token_associated_data(b.id(), a.id());
  struct Case {
    const char* why;
    Bytes plain;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes v2 = good;
  v2[0] = 2;
  const Case cases[] = {
      {"empty plaintext", {}},
      {"one trailing byte", trailing},
      {"version 2", v2},
      {"version byte only", Bytes{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Sealed directly, since seal_trust_token can only produce a whole encoded capability. The key
    // and associated data are right, so the refusal is due to the plaintext.
    auto sealed = storage::seal_box(a.agreement(), aad, c.plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_FALSE(open_trust_token(a.x25519, a.id(), b.id(), *sealed).has_value());
  }
}

}  // namespace
}  // namespace orv::trust
