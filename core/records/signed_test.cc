/*
 * Checks signed records with a one-field body whose encoding is easy to write by hand. The tests
 * pin the label texts and the bytes that get signed, then the layout of an encoded record, and
 * then the error that each kind of damage gives. Records are made by sign_record with fixed seeds,
 * altered on a copy and passed to verify_record, whose result is compared as a string.
 */
#include "core/records/signed.h"

#include <gtest/gtest.h>

#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

// The smallest useful body: one length-prefixed text, so "hi" encodes as 02 68 69.
struct Note {
  std::string text;
  ORV_RECORD(Note);
};
void Note::encode(CompactWriter& w) const { w.text(text); }
CompactResult<Note> Note::decode(CompactReader& r) {
  Note n;
  n.text = ORV_TRY(r.text());
  return n;
}

crypto::Ed25519KeyPair key(uint8_t fill) {
  return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, fill)));
}

// Turns success into "ok" so that one string column can hold both outcomes.
std::string render(const Result<const Note*, RecordError>& r) {
  return r.has_value() ? "ok" : to_string(r.error());
}

TEST(SignedRecordTest, LabelsAreExact) {
  struct Case {
    std::string_view label;
    const char* text;
    size_t length;
  };
  const Case cases[] = {
      {label::kRegistration, "orvane/v1/registration", 22},
      {label::kAuthChallenge, "orvane/v1/auth-challenge", 24},
      {label::kAccountCreation, "orvane/v1/account-creation", 26},
      {label::kPasswordReset, "orvane/v1/password-reset", 24},
      {label::kDeviceCert, "orvane/v1/device-cert", 21},
      {label::kDeviceList, "orvane/v1/device-list", 21},
      {label::kProfile, "orvane/v1/profile", 17},
      {label::kMlsLeaf, "orvane/v1/mls-leaf", 18},
      {label::kTrustEnvelope, "orvane/v1/trust-envelope", 24},
      {label::kCapability, "orvane/v1/capability", 20},
      {label::kEnvelope, "orvane/v1/envelope", 18},
      {label::kServerOp, "orvane/v1/server-op", 19},
      {label::kServerInvite, "orvane/v1/server-invite", 23},
      {label::kRoomToken, "orvane/v1/room-token", 20},
      {label::kRelayInfo, "orvane/v1/relay-info", 20},
      {label::kRelayInfoV2, "orvane/v2/relay-info", 20},
      {label::kLinkPossession, "orvane/v1/link-possession", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.label, c.text);
    EXPECT_EQ(c.label.size(), c.length);
    // "x" encodes to two bytes, which with the zero separator makes the payload three bytes longer
    // than the label.
    Bytes payload = signed_payload(c.label, Note{"x"});
    // label, 0x00, then the body's compact encoding (length 1, 'x').
    ASSERT_EQ(payload.size(), c.length + 3);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + c.length), to_bytes(c.text));
    EXPECT_EQ(payload[c.length], 0x00);
    EXPECT_EQ(payload[c.length + 1], 0x01);
    EXPECT_EQ(payload[c.length + 2], 'x');
  }
}

TEST(SignedRecordTest, EncodingIsBodySignerSignature) {
  auto k = key(1);
  auto rec = sign_record(label::kProfile, Note{"hi"}, k);
  EXPECT_EQ(rec.signer, k.public_key());
  Bytes enc = encode_compact(rec);
  // 3 body bytes, 32 signer bytes and 64 signature bytes make 99. The signer sits at offsets 3 to
  // 34, with no length before it.
  ASSERT_EQ(enc.size(), 3u + 32 + 64);
  EXPECT_EQ(hex_encode(ByteView(enc).first(3)), "026869");
  EXPECT_EQ(Bytes(enc.begin() + 3, enc.begin() + 35), Bytes(rec.signer.begin(), rec.signer.end()));
  auto back = SignedRecord<Note>::from_versioned(rec.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), rec);
  // The version byte is not signed: the decoded copy still verifies.
  EXPECT_EQ(render(verify_record(label::kProfile, back.value(), k.public_key())), "ok");
  // A signed record cut short fails as a whole.
  Bytes cut = rec.to_versioned();
  // Drops the last signature byte; the body and signer are still complete.
  cut.pop_back();
  EXPECT_FALSE(SignedRecord<Note>::from_versioned(cut).has_value());
}

TEST(SignedRecordTest, CheckFailures) {
  auto k = key(1);
  auto other = key(2);
  const auto good = sign_record(label::kDeviceList, Note{"devices"}, k);

  Bytes not_a_point(32, 0);
  // Looks for a y coordinate with no point on the curve, as not every value has one. The loop
  // stops at the first that fails to decode and leaves its bytes in place. It starts at 2 because
  // y = 1 is the identity point, which does decode.
  for (uint8_t y = 2; y < 100; ++y) {
    not_a_point[0] = y;
    if (!crypto::ed25519_point_decodes(std::span<const uint8_t, 32>(not_a_point.data(), 32))) {
      break;
    }
  }
  PublicKey bad_key;
  std::copy(not_a_point.begin(), not_a_point.end(), bad_key.begin());
  // 01 followed by 31 zero bytes is the identity point. It decodes, so the key itself is not
  // refused as malformed, but its small order makes the check fail as BadSignature.
  PublicKey identity_point{};
  identity_point[0] = 1;

  struct Case {
    const char* why;
    std::string_view label;
    SignedRecord<Note> record;
    PublicKey expected;
    const char* want;
  };
  // Applies a change to a copy, so `good` stays intact for the other rows and for the pointer
  // check at the end.
  auto with = [&](auto change) {
    SignedRecord<Note> r = good;
    change(r);
    return r;
  };
  // The rows with an unusual signer pass the same key as `expected`; otherwise the signer
  // comparison would answer WrongSigner before the key was looked at.
  const Case cases[] = {
      {"valid", label::kDeviceList, good, k.public_key(), "ok"},
      {"checked under another label", label::kProfile, good, k.public_key(), "BadSignature"},
      {"checked against another key", label::kDeviceList, good, other.public_key(),
       "WrongSigner"},
      // The signer field is compared first: a record naming a key that is no
      // point, with a zero signature, still reports WrongSigner.
      {"wrong signer wins over every other fault", label::kDeviceList,
       with([&](SignedRecord<Note>& r) {
         r.signer = bad_key;
         r.signature = {};
       }),
       k.public_key(), "WrongSigner"},
      {"body changed", label::kDeviceList,
       with([](SignedRecord<Note>& r) { r.body.text = "devicez"; }), k.public_key(),
       "BadSignature"},
      {"signature byte changed", label::kDeviceList,
       with([](SignedRecord<Note>& r) { r.signature[10] ^= 1; }), k.public_key(), "BadSignature"},
      {"signer is no curve point", label::kDeviceList,
       with([&](SignedRecord<Note>& r) { r.signer = bad_key; }), bad_key, "BadKey"},
      {"small-order signer", label::kDeviceList,
       with([&](SignedRecord<Note>& r) { r.signer = identity_point; }), identity_point,
       "BadSignature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(verify_record(c.label, c.record, c.expected)), c.want);
  }
  auto ok = verify_record(label::kDeviceList, good, k.public_key());
  ASSERT_TRUE(ok.has_value());
  // Compares addresses: the result points into the record and is no copy, so the record has to
  // outlive it.
  EXPECT_EQ(ok.value(), &good.body);
}

TEST(SignedRecordTest, ZeroSeparatorIsSigned) {
  // Moving a byte between the label and the body must not keep the signature
  // valid: "orvane/v1/profile" + 0 + "x" differs from "orvane/v1/profil" + 0 +
  // "ex".
  Bytes a = signed_payload(label::kProfile, Note{"x"});
  // Both payloads are 20 bytes: 17 + 1 + 2 against 16 + 1 + 3. They first differ at offset 16,
  // where one has the label's 'e' and the other already has the separator.
  Bytes b = signed_payload_with("orvane/v1/profil", [](CompactWriter& w) { w.text("ex"); });
  EXPECT_NE(a, b);
  // The separator 00, the text length 01 and 'x'.
  EXPECT_EQ(hex_encode(ByteView(a).last(3)), "000178");
}

}  // namespace
}  // namespace orv::records
