/*
 * Builds and checks the proofs that a new device holds the keys named in its certificates, and
 * packs them into one versioned payload. Proving signs the certificate with the identity key, then
 * signs a message over that certificate and the handshake hash with the device's own account;
 * verifying rebuilds the same message and checks both signatures in that order.
 */
#include "core/engine/sessions/device_linking/link_proofs.h"

#include "core/linking/mailbox.h"
#include "core/records/signing.h"
#include "core/records/versioned.h"

namespace orv::engine {

using linking::LinkError;

ORV_FIELD_CODEC(LinkProof)

Bytes encode_link_proofs(const std::vector<LinkProof>& proofs) {
  records::CompactWriter w(Bytes{records::kRecordVersion});
  records::write_sequence(w, proofs);
  return std::move(w).take();
}

Result<std::vector<LinkProof>, LinkError> decode_link_proofs(ByteView payload) {
  // Every decoding failure becomes the one kMalformed error, so callers cannot tell a wrong
  // version from a short body.
  auto proofs = records::decode_versioned_with(
      payload, [](records::CompactReader& r) { return records::read_sequence<LinkProof>(r); });
  if (!proofs) return Err(LinkError::kMalformed);
  return std::move(proofs).value();
}

namespace {

// Both ends build the message here, from the encoded certificate body and their own handshake
// hash, so a proof made for another link gives a different message and fails.
Bytes possession_message(const linking::LinkHandshakeHash& hh, const records::DeviceCert& cert) {
  Bytes body;
  records::encode_device_cert_body(cert, body);
  return linking::link_possession_message(hh, body);
}

}  // namespace

Result<LinkProof, LinkError> prove_link_possession(uint32_t index, const olm::Account& account,
                                                  const identity::IdentityKeys& keys,
                                                  const records::Id16& device_id, uint64_t issued_at_ms,
                                                  const linking::LinkHandshakeHash& handshake_hash) {
  records::DeviceCert cert;
  cert.identity_key = keys.identity_key();
  cert.device_id = device_id;
  cert.olm_identity_key = account.curve25519_key();
  cert.olm_signing_key = account.ed25519_key();
  cert.issued_at_ms = issued_at_ms;
  LinkProof proof;
  proof.index = index;
  proof.cert = records::sign_device_cert(cert, keys.signing());
  // This has to follow the certificate signing, because the message is built from the body inside
  // the signed certificate, the one the verifier will read.
  proof.possession = account.sign(possession_message(handshake_hash, proof.cert.body));
  return proof;
}

Result<records::Id16, LinkError> verify_link_possession(const LinkProof& proof, const records::Key32& identity_key,
                                                        const linking::LinkHandshakeHash& handshake_hash) {
  auto cert = records::verify_device_cert(proof.cert, identity_key);
  if (!cert) return Err(LinkError::kBadProof);
  const records::DeviceCert& body = **cert;
  // A valid signature shows who signed, not whom the body names, so the two are compared
  // separately. proof.index is not read here; the caller must pass the identity key that belongs
  // to it.
  if (body.identity_key != identity_key) return Err(LinkError::kBadProof);
  const Bytes message = possession_message(handshake_hash, body);
  if (!records::verify_ed25519(body.olm_signing_key, message, proof.possession)) {
    return Err(LinkError::kBadProof);
  }
  return body.device_id;
}

}  // namespace orv::engine
