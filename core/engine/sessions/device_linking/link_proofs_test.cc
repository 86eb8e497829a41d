// Possession proofs: what the existing device accepts as proof that the new
// device holds an identity's keys and its own device keys.
#include <gtest/gtest.h>

#include "core/crypto/random.h"
#include "core/engine/sessions/device_linking/link_proofs.h"
#include "core/identity/device_records.h"
#include "core/linking/mailbox.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

using linking::LinkError;
using records::EngineError;
using records::Id16;
using linking::LinkHandshakeHash;

// Builds an identity from a seed of 32 equal bytes, so different values of b stand for different
// identities. The result is dereferenced unchecked, which relies on the derivation succeeding.
identity::IdentityKeys keys_of(uint8_t b) {
  SecretArray<32> seed;
  std::fill(seed.data(), seed.data() + 32, b);
  return *identity::derive_identity_keys(seed);
}

LinkHandshakeHash hash_of(uint8_t b) {
  LinkHandshakeHash h{};
  h.fill(b);
  return h;
}

// Holds the inputs of a valid proof, with a second identity and a second device account to spoil
// it with. The accounts are made anew for each instance, so a proof has to be checked against the
// instance that made it.
struct ProofWorld {
  identity::IdentityKeys identity = keys_of(1);
  identity::IdentityKeys stranger = keys_of(2);
  olm::Account device = *identity::new_olm_account();
  olm::Account other_device = *identity::new_olm_account();
  Id16 device_id{0x0d, 0x1d};
  LinkHandshakeHash hh = hash_of(7);
};

TEST(LinkProofTest, ProofVerifiesAndNamesTheDevice) {
  ProofWorld w;
  auto proof = prove_link_possession(2, w.device, w.identity, w.device_id, 1234, w.hh);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->index, 2u);
  EXPECT_EQ(proof->cert.body.issued_at_ms, 1234u);
  EXPECT_EQ(proof->cert.body.olm_signing_key, w.device.ed25519_key());
  auto id = verify_link_possession(*proof, w.identity.identity_key(), w.hh);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, w.device_id);

  // The possession signature covers exactly the message of the layout.
  Bytes body;
  // Rebuilds the signed message from the handshake hash and the encoded certificate body. This
  // pins what the signature covers, which the verify call above would not show if prover and
  // verifier changed together.
  records::encode_device_cert_body(proof->cert.body, body);
  EXPECT_TRUE(records::verify_ed25519(w.device.ed25519_key(), linking::link_possession_message(w.hh, body),
                                      proof->possession));
}

TEST(LinkProofTest, RefusedProofs) {
  struct Case {
    const char* why;
    std::function<void(ProofWorld&, LinkProof&)> spoil;
  };
  const Case cases[] = {
      {"certificate signed by another identity",
       [](ProofWorld& w, LinkProof& p) {
         // The body is carried over as it was; only the identity that signs it changes.
         records::DeviceCert c = p.cert.body;
         p.cert = records::sign_device_cert(c, w.stranger.signing());
       }},
      {"certificate naming another identity key",
       [](ProofWorld& w, LinkProof& p) {
         // The expected identity signs this body, so its signature gives no ground for refusal.
         // The key named inside does, and the possession signature still covers the old body.
         records::DeviceCert c = p.cert.body;
         c.identity_key = w.stranger.identity_key();
         p.cert = records::sign_device_cert(c, w.identity.signing());
       }},
      {"possession signed over another handshake hash",
       [](ProofWorld& w, LinkProof& p) {
         // A complete proof made for the hash filled with 8, while the check uses the one filled
         // with 7. Accepting it would let a proof from one handshake serve in another.
         p = *prove_link_possession(0, w.device, w.identity, w.device_id, 5, hash_of(8));
       }},
      {"possession signed by a key other than the certificate's",
       [](ProofWorld& w, LinkProof& p) {
         // Signs the very message the verifier expects, so the signing key is the only thing
         // wrong.
         Bytes body;
         records::encode_device_cert_body(p.cert.body, body);
         p.possession = w.other_device.sign(linking::link_possession_message(w.hh, body));
       }},
      {"certificate's device key is no curve point",
       [](ProofWorld& w, LinkProof& p) {
         // Signing again keeps the identity's signature in step with the altered body, so the
         // refusal cannot come from a stale certificate signature.
         records::DeviceCert c = p.cert.body;
         c.olm_signing_key.fill(0xff);
         p.cert = records::sign_device_cert(c, w.identity.signing());
       }},
      {"one flipped bit in the possession signature",
       [](ProofWorld&, LinkProof& p) { p.possession[10] ^= 0x04; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProofWorld w;
    LinkProof proof = *prove_link_possession(0, w.device, w.identity, w.device_id, 5, w.hh);
    c.spoil(w, proof);
    auto id = verify_link_possession(proof, w.identity.identity_key(), w.hh);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), LinkError::kBadProof);
  }
}

TEST(LinkProofTest, ProofListRoundTripAndRefusals) {
  ProofWorld w;
  // The indexes run 2 then 1, so the round trip compares equal only if decoding keeps the order
  // given.
  std::vector<LinkProof> proofs = {*prove_link_possession(2, w.device, w.identity, w.device_id, 5, w.hh),
                                   *prove_link_possession(1, w.device, w.identity, w.device_id, 6, w.hh)};
  const Bytes payload = encode_link_proofs(proofs);
  ASSERT_EQ(payload[0], 0x01);
  auto back = decode_link_proofs(payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, proofs);
  EXPECT_TRUE(decode_link_proofs(encode_link_proofs({}))->empty());

  struct Case {
    const char* why;
    Bytes bytes;
  };
  Bytes trailing = payload;
  trailing.push_back(0);
  Bytes cut(payload.begin(), payload.end() - 1);
  Bytes version = payload;
  version[0] = 2;
  // In the last case c0 84 3d is the count: 0x40 + 0x04 * 128 + 0x3d * 16384 = 64 + 512 + 999,424
  // = 1,000,000, with a single byte left to hold the proofs.
  const Case cases[] = {
      {"empty", {}},
      {"a byte after the list", trailing},
      {"cut short", cut},
      {"version 2", version},
      {"a count of a million over a few bytes", {0x01, 0xc0, 0x84, 0x3d, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = decode_link_proofs(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LinkError::kMalformed);
  }
}

}  // namespace
}  // namespace orv::engine
