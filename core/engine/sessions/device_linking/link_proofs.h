// The new device's possession proofs: one per identity handed over, each a
// device certificate signed by the identity and a signature by the new
// device's own Olm Ed25519 key over the possession message, which binds the
// certificate to this link's handshake hash.
//
// LinkProof, in field order:
//   index u32 (varint) | cert (signed DeviceCert: body, signer [32],
//   signature [64]) | possession signature [64]
// The proofs payload is versioned: 0x01, then the compact sequence of
// LinkProof.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/identity/key_chain.h"
#include "core/linking/handshake.h"
#include "core/linking/link_error.h"
#include "core/messaging/olm/account.h"
#include "core/records/account.h"
#include "core/records/compact.h"

namespace orv::engine {

struct LinkProof {
  uint32_t index = 0;
  records::SignedDeviceCert cert;
  records::Signature possession{};
  ORV_FIELDS(index, cert, possession);
  ORV_CODEC(LinkProof);
};

// encode_link_proofs is the versioned proofs payload.
Bytes encode_link_proofs(const std::vector<LinkProof>& proofs);

// decode_link_proofs reads a proofs payload; any failure (empty, another
// version, a short or trailing body) is kMalformed. Room is reserved for
// no more entries than the input could hold.
Result<std::vector<LinkProof>, linking::LinkError> decode_link_proofs(ByteView payload);

// prove_link_possession makes the proof for one identity: the certificate of
// the new device (device_id, the account's two keys, issued_at) signed with
// the identity key, and the account's signature over the possession message
// for handshake_hash.
Result<LinkProof, linking::LinkError> prove_link_possession(uint32_t index, const olm::Account& account,
                                                           const identity::IdentityKeys& keys,
                                                           const records::Id16& device_id, uint64_t issued_at_ms,
                                                           const linking::LinkHandshakeHash& handshake_hash);

// verify_link_possession checks a proof against the identity key the
// checking device derives itself and its own handshake hash: the
// certificate must verify under that key and name it, and the possession
// signature must verify (strictly) under the certificate's Olm Ed25519 key.
// Gives the new device's id; kBadProof otherwise.
Result<records::Id16, linking::LinkError> verify_link_possession(const LinkProof& proof,
                                                                 const records::Key32& identity_key,
                                                                 const linking::LinkHandshakeHash& handshake_hash);

}  // namespace orv::engine
