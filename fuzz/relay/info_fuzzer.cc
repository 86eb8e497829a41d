// The relay's signed description in both versions: decoding, the round
// trip, checking against the description's own key, and a description
// re-signed by a known key that must then verify.
#include <cstdlib>

#include "core/crypto/ed25519.h"
#include "core/relay/records_info.h"
#include "fuzz/records/roundtrip.h"

using namespace orv;
using namespace orv::relay;
namespace fuzz = orv::records::fuzz;

namespace {

const crypto::Ed25519KeyPair& signing_key() {
  static const crypto::Ed25519KeyPair key = [] {
    std::array<uint8_t, 32> seed;
    seed.fill(0x42);
    return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed(std::span<const uint8_t, 32>(seed)));
  }();
  return key;
}

template <typename Signed, typename Decode, typename Verify>
void check(ByteView in, Decode decode, Verify verify, std::string_view label, bool v2) {
  fuzz::versioned_round_trip<Signed>(in);
  auto rec = decode(in);
  if (!rec.has_value()) return;
  // Checking never succeeds for a signer other than the body's key.
  auto own = verify(rec.value(), rec.value().body.relay_key);
  if (own.has_value() && rec.value().signer != rec.value().body.relay_key) std::abort();
  // The same body signed by a known key under its label verifies, and
  // gives back exactly what the body holds.
  auto body = rec.value().body;
  body.relay_key = signing_key().public_key();
  Signed resigned = records::sign_record(label, body, signing_key());
  auto again = decode(resigned.to_versioned());
  if (!again.has_value()) std::abort();
  auto info = verify(again.value(), signing_key().public_key());
  if (!info.has_value()) std::abort();
  if (info.value().relay_key != body.relay_key || info.value().sfu != body.sfu) std::abort();
  if (!v2 && info.value().announcement.has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  if (data[0] & 1) {
    check<SignedRelayInfoV2>(in, decode_relay_info_v2, verify_relay_info_v2,
                             records::label::kRelayInfoV2, true);
  } else {
    check<SignedRelayInfoV1>(in, decode_relay_info_v1, verify_relay_info_v1,
                             records::label::kRelayInfo, false);
  }
  return 0;
}
