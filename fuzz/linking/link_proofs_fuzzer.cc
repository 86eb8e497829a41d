// The possession proofs the new device sends, as the existing device reads
// and checks them. The input is a control byte, then the proofs payload:
//   bits 0-3  the identities the code was made for (0 to 3; none reads as 0)
//   bit 4     re-sign every proof, so that the checks behind the
//             signatures run on the input's certificates:
//     bit 5   ... the certificate with the next identity's key instead
//     bit 6   ... the possession over another handshake hash
//     bit 7   ... after setting the certificate's identity key to its
//             identity's and its device key to the new device's
// What decodes must round-trip. Each of the first 8 proofs is checked
// against the key of its identity (index mod 4); one that verifies must name
// its certificate's device and must fail under the next identity's key and
// under another handshake hash.
// Re-signed, a proof verifies exactly when it was signed right and its
// certificate names the identity and the device key. Then the proofs are
// matched to the code's identities as the existing device does before it
// touches the device lists: as many proofs as identities, the first proof of
// each, each one verifying under identity_keys_of for its index.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/engine/sessions/device_linking/link_proofs.h"
#include "core/records/signing.h"
#include "fuzz/linking/link_proofs_world.h"

using namespace orv;
using namespace orv::fuzz_link;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kResign = 0x10;
constexpr uint8_t kWrongSigner = 0x20;
constexpr uint8_t kWrongHash = 0x40;
constexpr uint8_t kFixKeys = 0x80;
// Signing and checking cost most of a run; proofs past these many are
// still decoded and matched, not re-signed nor checked one by one.
constexpr size_t kCheckedProofs = 8;

const identity::IdentityKeys& key_of(uint32_t index) {
  return held_keys()[index % kHeldIdentities];
}

void resign(engine::LinkProof& p, uint8_t ctl) {
  records::DeviceCert body = p.cert.body;
  if (ctl & kFixKeys) {
    body.identity_key = key_of(p.index).identity_key();
    body.olm_signing_key = device_key().public_key();
  }
  const uint32_t signer = (ctl & kWrongSigner) ? p.index + 1 : p.index;
  p.cert = records::sign_device_cert(body, key_of(signer).signing());
  const auto hh = handshake_hash((ctl & kWrongHash) ? kOtherHash : kLinkHash);
  p.possession = device_key().sign(possession_message(hh, body));
}

// check_one checks a proof against its own identity's key and the link's
// hash; gives whether it verified.
bool check_one(const engine::LinkProof& p) {
  const auto hh = handshake_hash(kLinkHash);
  auto device = engine::verify_link_possession(p, key_of(p.index).identity_key(), hh);
  if (!device.has_value()) {
    require(device.error() == linking::LinkError::kBadProof);
    return false;
  }
  require(*device == p.cert.body.device_id);
  require(!engine::verify_link_possession(p, key_of(p.index + 1).identity_key(), hh).has_value());
  require(
      !engine::verify_link_possession(p, key_of(p.index).identity_key(), handshake_hash(kOtherHash))
           .has_value());
  return true;
}

// accepted is the new device's id for each identity of the code, in order,
// or nothing when the proofs fail the code.
std::optional<std::vector<records::Id16>> accepted(const std::vector<engine::LinkProof>& proofs,
                                                   const std::vector<uint32_t>& identities) {
  if (proofs.size() != identities.size()) return std::nullopt;
  std::vector<records::Id16> out;
  for (uint32_t index : identities) {
    auto proof = std::find_if(proofs.begin(), proofs.end(),
                              [&](const engine::LinkProof& p) { return p.index == index; });
    if (proof == proofs.end()) return std::nullopt;
    auto keys = identity::identity_keys_of(vault_secret(), index);
    require(keys.has_value());
    auto device =
        engine::verify_link_possession(*proof, keys->identity_key(), handshake_hash(kLinkHash));
    if (!device.has_value()) return std::nullopt;
    out.push_back(*device);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const uint8_t ctl = data[0];
  const ByteView payload(data + 1, size - 1);

  auto decoded = engine::decode_link_proofs(payload);
  if (!decoded.has_value()) {
    require(decoded.error() == linking::LinkError::kMalformed);
    return 0;
  }
  std::vector<engine::LinkProof> proofs = std::move(decoded).value();
  const Bytes encoded = engine::encode_link_proofs(proofs);
  auto back = engine::decode_link_proofs(encoded);
  require(back.has_value() && *back == proofs && engine::encode_link_proofs(*back) == encoded);

  std::vector<uint32_t> identities;
  for (uint32_t i = 0; i < kHeldIdentities; ++i) {
    if (ctl & (1u << i)) identities.push_back(i);
  }
  if (identities.empty()) identities.push_back(0);

  const bool resigned = (ctl & kResign) != 0;
  std::vector<bool> verified;
  for (size_t i = 0; i < proofs.size() && i < kCheckedProofs; ++i) {
    engine::LinkProof& p = proofs[i];
    if (resigned) resign(p, ctl);
    const bool ok = check_one(p);
    if (resigned) {
      const records::DeviceCert& body = p.cert.body;
      const bool should = !(ctl & (kWrongSigner | kWrongHash)) &&
                          body.identity_key == key_of(p.index).identity_key() &&
                          body.olm_signing_key == device_key().public_key();
      require(ok == should);
    }
    verified.push_back(ok);
  }

  auto devices = accepted(proofs, identities);
  if (devices.has_value()) {
    // Every identity's proof was among the ones checked above, or past them.
    require(devices->size() == identities.size());
    for (size_t i = 0; i < identities.size(); ++i) {
      auto first = std::find_if(proofs.begin(), proofs.end(), [&](const engine::LinkProof& p) {
        return p.index == identities[i];
      });
      const size_t at = static_cast<size_t>(first - proofs.begin());
      if (at < verified.size()) require(verified[at]);
      require((*devices)[i] == first->cert.body.device_id);
    }
  } else if (resigned && proofs.size() <= kCheckedProofs && proofs.size() == identities.size()) {
    // Refused re-signed proofs: some identity has no proof, or its first
    // proof did not verify.
    bool all = true;
    for (uint32_t index : identities) {
      auto first = std::find_if(proofs.begin(), proofs.end(),
                                [&](const engine::LinkProof& p) { return p.index == index; });
      all = all && first != proofs.end() && verified[static_cast<size_t>(first - proofs.begin())];
    }
    require(!all);
  }
  return 0;
}
