// Envelopes sealed and opened with real keys: every payload kind round
// trips, and each way an envelope can fail gives its own code.
#include "core/messaging/envelope/envelope.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/records/signing.h"
#include "core/records/versioned.h"
#include "core/storage/keys.h"

namespace orv::envelope {
namespace {

// An identity with two independently generated key pairs. The signing public key is the id that
// bodies and associated data name, while boxes are sealed to the X25519 key; tests take the two
// from different parties to make one particular check fail.
struct Party {
  crypto::Ed25519KeyPair signing = *crypto::Ed25519KeyPair::generate();
  crypto::X25519SecretKey x25519 = *crypto::x25519_generate();
  Key32 id() const { return signing.public_key(); }
  crypto::X25519PublicKey x25519_public() const { return crypto::x25519_public_key(x25519); }
};

// A fixed time, used both for sending and for opening, so that results do not depend on the
// machine's clock.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr Id16 kDevice{0xde};

// One value for each payload alternative, in index order from 0 to 6. A new alternative has to be
// added here by hand to be covered by the round trip.
std::vector<EnvelopePayload> every_payload() {
  records::OutboxItem item;
  item.room_id = Id16{1};
  item.second_id = Id16{2};
  item.kind = records::group_kind::Channel{Id16{3}};
  item.name = "general";
  item.counter_a = 4;
  item.counter_b = 5;
  item.message = {6, 7};
  return {
      payload::FriendRequest{"bob", Key32{1}},
      payload::FriendAccept{Key32{2}},
      payload::FriendRemove{},
      payload::Trust{Key32{3}, records::trust_message::Token{{9, 9}}},
      payload::DirectOp{{DeviceCiphertext{Id16{4}, OlmMessage{OlmMessageKind::kPreKey, {1, 2, 3}}},
                         DeviceCiphertext{Id16{5}, OlmMessage{OlmMessageKind::kNormal, {}}}}},
      payload::Welcome{item},
      payload::JoinRequest{{1, 2}, Key32{6}, Key32{7}, Id16{8}},
  };
}

// seal_raw seals any plaintext to the party with the envelope's associated
// data, so a test can change one thing inside a box that still opens.
Bytes seal_raw(const Party& to, ByteView plaintext) {
  return *storage::seal_box(to.x25519_public(), envelope_aad(to.id()), plaintext);
}

// The body names `from` as sender whoever signs it. With a different signer the result carries a
// correct signature by the wrong identity, which separates the signer check from the signature
// check. The sending time is kNow, so opening at kNow never trips over the clock.
Envelope signed_envelope(const Party& from, const Key32& recipient,
                         const crypto::Ed25519KeyPair& signer) {
  EnvelopeBody body{from.id(), kDevice, recipient, kNow, payload::FriendRemove{}};
  return records::sign_record(records::label::kEnvelope, std::move(body), signer);
}

TEST(EnvelopeTest, EveryPayloadRoundTrips) {
  Party alice, bob;
  for (const EnvelopePayload& p : every_payload()) {
    SCOPED_TRACE("payload " + std::to_string(p.index()));
    // seal_envelope takes the payload by value, so p is copied and can still be compared below. It
    // is given no sender id: the alice.id() expected in the opened body must come from her signing
    // key.
    auto sealed = seal_envelope(alice.signing, kDevice, bob.id(), bob.x25519_public(), kNow, p);
    ASSERT_TRUE(sealed.has_value());
    auto opened = open_envelope(bob.id(), bob.x25519, kNow, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, (EnvelopeBody{alice.id(), kDevice, bob.id(), kNow, p}));
  }
}

TEST(EnvelopeTest, BodyLayout) {
  // sender | device | recipient | sent_ms varint (300 = ac 02) | 1 FriendAccept | token
  EnvelopeBody body{Key32{0xaa}, Id16{0xbb}, Key32{0xcc}, 300, payload::FriendAccept{Key32{0xdd}}};
  Bytes want;
  // Appends the raw array with no length in front, as the codec does for fixed-size fields.
  auto add = [&](auto fixed) { want.insert(want.end(), fixed.begin(), fixed.end()); };
  add(Key32{0xaa});
  add(Id16{0xbb});
  add(Key32{0xcc});
  want.insert(want.end(), {0xac, 0x02, 0x01});
  add(Key32{0xdd});
  EXPECT_EQ(records::encode_compact(body), want);
  // The zero byte marks where the label ends, so labels that hold no zero byte themselves cannot
  // run into the body and give the same signed bytes for two record types.
  Bytes signed_bytes(records::label::kEnvelope.begin(), records::label::kEnvelope.end());
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), want.begin(), want.end());
  EXPECT_EQ(envelope_signature_payload(body), signed_bytes);
}

// Each bad input differs from a valid encoding in a single byte, chosen by its distance from the
// end.
TEST(EnvelopeTest, BodiesThatDoNotDecode) {
  // With sent_ms 0 the body is 32 + 16 + 32 + 1 + 1 = 82 bytes. FriendRemove has no fields, so
  // nothing follows its index.
  const Bytes good =
      records::encode_compact(EnvelopeBody{Key32{}, Id16{}, Key32{}, 0, payload::FriendRemove{}});
  Bytes tag7 = good;
  tag7.back() = 7;  // the payload index is the last byte of a FriendRemove body
  Bytes olm_kind2 = records::encode_compact(EnvelopeBody{
      Key32{}, Id16{}, Key32{}, 0,
      payload::DirectOp{{DeviceCiphertext{Id16{}, OlmMessage{OlmMessageKind::kNormal, {}}}}}});
  // The encoding ends in 01 00, the kind and the empty length. The value 2 is the first one that
  // kOlmMessageKindCount rules out.
  olm_kind2[olm_kind2.size() - 2] = 2;  // the kind, before the empty byte string
  // The unchanged body must decode, or the refusal of tag7 would prove nothing about its last
  // byte.
  ASSERT_TRUE(records::decode_whole<EnvelopeBody>(good).has_value());
  EXPECT_FALSE(records::decode_whole<EnvelopeBody>(tag7).has_value());
  EXPECT_FALSE(records::decode_whole<EnvelopeBody>(olm_kind2).has_value());
}

// The cases follow the order in which open_envelope checks, and each one is built to pass every
// check before its own. That way the code it returns points at one check; kFromTheFuture has its
// own test below.
TEST(EnvelopeTest, FailuresGiveTheirCodes) {
  Party alice, bob, carol;
  const Bytes good_plain =
      records::encode_versioned(signed_envelope(alice, bob.id(), alice.signing));
  // A complete, correctly signed envelope with one byte more, so only the rule that decoding must
  // use up the whole input can refuse it.
  Bytes trailing = good_plain;
  trailing.push_back(0);
  Bytes version2 = good_plain;
  // The version is the first byte of a versioned record, in front of the body.
  version2[0] = 2;
  const Bytes good = seal_raw(bob, good_plain);
  struct Case {
    const char* why;
    Bytes sealed;
    OpenError want;
  };
  // A box starts with a 32-byte key and a 24-byte nonce, 56 bytes together: 55 cannot hold them,
  // and 56 leaves nothing for the tag. The next two rows split the binding to the recipient, one
  // with the wrong X25519 key under bob's associated data, the other with bob's key under carol's.
  const Case cases[] = {
      {"55 bytes", Bytes(55, 0), OpenError::kUnopenable},
      {"56 bytes: no room for the tag", Bytes(good.begin(), good.begin() + 56),
       OpenError::kUnopenable},
      {"sealed to another identity's key",
       *seal_envelope(alice.signing, kDevice, bob.id(), carol.x25519_public(), kNow,
                      payload::FriendRemove{}),
       OpenError::kUnopenable},
      {"sealed for another identity's associated data",
       *storage::seal_box(bob.x25519_public(), envelope_aad(carol.id()), good_plain),
       OpenError::kUnopenable},
      {"empty plaintext", seal_raw(bob, Bytes{}), OpenError::kMalformed},
      {"version byte 2", seal_raw(bob, version2), OpenError::kMalformed},
      {"a byte after the signature", seal_raw(bob, trailing), OpenError::kMalformed},
      {"signed correctly, by a key other than the sender's",
       seal_raw(bob, records::encode_versioned(signed_envelope(alice, bob.id(), carol.signing))),
       OpenError::kSignature},
      {"signed by the sender, addressed to another identity",
       seal_raw(bob, records::encode_versioned(signed_envelope(alice, carol.id(), alice.signing))),
       OpenError::kWrongRecipient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto opened = open_envelope(bob.id(), bob.x25519, kNow, c.sealed);
    // ASSERT ends the test here, because error() may only be read from a result that failed.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want);
  }
  // The envelope that the altered cases start from does open, so they fail because of their
  // alteration.
  EXPECT_TRUE(open_envelope(bob.id(), bob.x25519, kNow, good).has_value());
}

TEST(EnvelopeTest, SentAheadOfTheClock) {
  Party alice, bob;
  struct Case {
    const char* why;
    uint64_t now;
    uint64_t sent;
    bool opens;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The limit is inclusive, and 300'000 is written out so that a change to kEnvelopeClockSlackMs
  // fails here. In the last row now + slack would wrap around to 299'989, and a comparison against
  // that sum would refuse an envelope sent at kMax; the check has to avoid the overflow.
  const Case cases[] = {
      {"exactly five minutes ahead", kNow, kNow + 300'000, true},
      {"one millisecond more", kNow, kNow + 300'001, false},
      {"long ago", kNow, 0, true},
      {"a clock near the end of time accepts anything", kMax - 10, kMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Sealing does not judge sent_ms, so even the row that must be refused gets a valid box and
    // the clock check alone decides.
    auto sealed = *seal_envelope(alice.signing, kDevice, bob.id(), bob.x25519_public(), c.sent,
                                 payload::FriendRemove{});
    auto opened = open_envelope(bob.id(), bob.x25519, c.now, sealed);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(opened.error(), OpenError::kFromTheFuture);
    }
  }
}

TEST(EnvelopeTest, SenderDeviceCheck) {
  Party alice, carol;
  // Signer and named identity are separate arguments, so a row can hold a list that is properly
  // signed but speaks for someone else. The version is fixed at 1, which the floor checks at the
  // end rely on.
  auto list = [&](std::vector<Id16> active, std::vector<Id16> revoked, const Party& signer,
                  const Key32& identity) {
    records::DeviceList l;
    l.identity_key = identity;
    l.version = 1;
    l.active = std::move(active);
    l.revoked = std::move(revoked);
    return records::sign_device_list(l, signer.signing);
  };
  struct Case {
    const char* why;
    records::SignedDeviceList list;
    DeviceCheck want;
  };
  // Revocation wins when a device is in both lists. The two rows whose list does not hold still
  // name the device as active, so only the signer or the named identity can be the reason for
  // refusing.
  const Case cases[] = {
      {"active", list({Id16{1}, kDevice}, {}, alice, alice.id()), DeviceCheck::kMaySend},
      {"active and revoked", list({kDevice}, {kDevice}, alice, alice.id()),
       DeviceCheck::kNotActive},
      {"no active device", list({}, {}, alice, alice.id()), DeviceCheck::kNotActive},
      {"revoked only", list({Id16{1}}, {kDevice}, alice, alice.id()), DeviceCheck::kNotActive},
      {"signed by another identity", list({kDevice}, {}, carol, alice.id()),
       DeviceCheck::kListDoesNotHold},
      {"signed by the sender, naming another identity", list({kDevice}, {}, alice, carol.id()),
       DeviceCheck::kListDoesNotHold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The floor is left at its default of 0, which a version 1 list is above.
    EXPECT_EQ(check_sender_device(c.list, alice.id(), kDevice), c.want);
  }
  auto forged = list({kDevice}, {}, alice, alice.id());
  // Flipping one bit is sure to change the signature, while signer, identity and device all stay
  // right.
  forged.signature[0] ^= 1;
  EXPECT_EQ(check_sender_device(forged, alice.id(), kDevice), DeviceCheck::kListDoesNotHold);

  // The floor: the newest version verified before. A list at the floor
  // holds; an older one (a relay replaying a list from before a revocation)
  // does not, whatever it says about the device.
  const auto at_one = list({kDevice}, {}, alice, alice.id());
  EXPECT_EQ(check_sender_device(at_one, alice.id(), kDevice, 1), DeviceCheck::kMaySend);
  EXPECT_EQ(check_sender_device(at_one, alice.id(), kDevice, 2), DeviceCheck::kListDoesNotHold);
}

}  // namespace
}  // namespace orv::envelope
