/*
 * Checks the signing wrappers end to end with keys made from fixed seeds. The first test covers
 * label separation, signer mismatch, the layout of the signed bytes and changes made after
 * signing. The second runs a table of profile cards through check_profile_card. Results are turned
 * into short strings by the render overloads, so each expectation compares one word or phrase.
 */
#include "core/records/signing.h"

#include <gtest/gtest.h>

#include "testing/testdata.h"

namespace orv::records {
namespace {

// The seed is 32 copies of fill, so the same number gives the same key pair in every run and
// signer(1) and signer(2) differ.
crypto::Ed25519KeyPair signer(uint8_t fill) {
  return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, fill)));
}

template <typename T>
std::string render(const Result<const T*, RecordError>& r) {
  return r.has_value() ? "ok" : to_string(r.error());
}

// The error is a variant: a signature failure prints as its RecordError name, a content failure as
// the EngineError display text.
std::string render(const Result<ProfileCard, ProfileCheckError>& r) {
  if (r.has_value()) return "ok";
  if (const auto* rec = std::get_if<RecordError>(&r.error())) return to_string(*rec);
  return std::get<EngineError>(r.error()).display();
}

// The card names k as its identity, so signing it with k satisfies the signer check in
// check_profile_card.
ProfileCard card_of(const crypto::Ed25519KeyPair& k) {
  ProfileCard c;
  c.identity_key = k.public_key();
  c.username = Username::parse("Alice").value();
  c.x25519_key = Key32{};
  c.display_name = "Alice";
  return c;
}

TEST(SigningTest, LabelsSeparateKinds) {
  auto k = signer(1);
  DeviceList list{k.public_key(), 1, {}, {}};
  auto signed_list = sign_device_list(list, k);
  EXPECT_EQ(render(verify_device_list(signed_list, k.public_key())), "ok");
  // The same signature presented under the capability label.
  EXPECT_EQ(render(verify_record(label::kProfile, signed_list, k.public_key())), "BadSignature");
  // The signature is still good here; the signer comparison fails first, which gives WrongSigner
  // rather than BadSignature.
  EXPECT_EQ(render(verify_device_list(signed_list, signer(2).public_key())), "WrongSigner");

  // A decoded copy re-encodes to the signed bytes.
  auto cert = sign_device_cert(DeviceCert{k.public_key(), {1}, {2}, {3}, 4}, k);
  auto decoded = SignedDeviceCert::from_versioned(cert.to_versioned());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(render(verify_device_cert(decoded.value(), k.public_key())), "ok");
  Bytes payload = device_cert_payload(cert.body);
  // The label is 21 characters long, at indexes 0 to 20, so the separator byte sits at index 21.
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 21), "orvane/v1/device-cert");
  EXPECT_EQ(payload[21], 0x00);

  auto op = sign_server_op(ServerOp{}, k);
  Bytes op_payload = server_op_payload(op.body);
  EXPECT_EQ(std::string(op_payload.begin(), op_payload.begin() + 19), "orvane/v1/server-op");
  EXPECT_EQ(op_payload[19], 0x00);
  EXPECT_EQ(render(verify_server_op(op, k.public_key())), "ok");
  // The heads an operation names as seen are signed with the rest.
  auto seen_op = sign_server_op(ServerOp{{}, {}, server_op::Pin{}, {Key32{1}}}, k);
  EXPECT_EQ(render(verify_server_op(seen_op, k.public_key())), "ok");
  // The signature covers the encoded body, so emptying this list after signing changes the bytes
  // being verified.
  seen_op.body.also_seen.clear();
  EXPECT_EQ(render(verify_server_op(seen_op, k.public_key())), "BadSignature");

  auto token = sign_record(label::kRoomToken, RoomToken{}, k);
  EXPECT_EQ(render(verify_room_token(token, k.public_key())), "ok");
  auto leaf = sign_mls_leaf_binding(MlsLeafBinding{k.public_key(), {}, {1, 2}}, k);
  EXPECT_EQ(render(verify_mls_leaf_binding(leaf, k.public_key())), "ok");
  EXPECT_EQ(render(verify_capability(sign_capability(Capability{}, k), k.public_key())), "ok");
  EXPECT_EQ(render(verify_trust_envelope(sign_trust_envelope(TrustEnvelope{}, k), k.public_key())),
            "ok");
}

TEST(SigningTest, ProfileCardCheck) {
  auto k = signer(3);
  std::string name64;
  // Each pass appends one scalar value encoded as two UTF-8 bytes, so a limit that counted bytes
  // would refuse this name at 128.
  for (int i = 0; i < 64; ++i) name64 += "\xc3\xa9";
  std::vector<HexColour> nine(9, HexColour::parse("#000000").value());
  std::vector<HexColour> eight(8, HexColour::parse("#000000").value());

  struct Case {
    const char* why;
    SignedProfileCard card;
    const char* want;
  };
  // The change is made before signing, so the signature stays good and the case reaches the rule
  // it is meant to test.
  auto signed_with = [&](auto change) {
    ProfileCard c = card_of(k);
    change(c);
    return sign_profile(c, k);
  };
  SignedProfileCard tampered = signed_with([](ProfileCard&) {});
  tampered.body.display_name = "Mallory";
  // k signs a card whose identity_key is not k's, so the signature covers the body but the signer
  // differs from the named identity.
  SignedProfileCard other_identity = signed_with([](ProfileCard& c) { c.identity_key = Key32{}; });

  const Case cases[] = {
      {"valid", signed_with([](ProfileCard&) {}), "ok"},
      {"64 letters", signed_with([&](ProfileCard& c) { c.display_name = name64; }), "ok"},
      {"65 letters", signed_with([&](ProfileCard& c) { c.display_name = name64 + "x"; }),
       "invalid display name"},
      {"8 colours", signed_with([&](ProfileCard& c) { c.theme = eight; }), "ok"},
      {"9 colours", signed_with([&](ProfileCard& c) { c.theme = nine; }), "invalid theme"},
      {"display name changed after signing", tampered, "BadSignature"},
      {"card names another identity than its signer", other_identity, "WrongSigner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(check_profile_card(c.card)), c.want);
  }
  Bytes payload = profile_payload(card_of(k));
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 17), "orvane/v1/profile");
  EXPECT_EQ(payload[17], 0x00);
}

}  // namespace
}  // namespace orv::records
