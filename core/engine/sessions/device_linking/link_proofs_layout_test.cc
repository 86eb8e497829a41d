// Known-answer bytes for the link possession proofs a new device hands
// over: a fixed value, the exact bytes it is sent as, and the check that
// those bytes read back to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/sessions/device_linking/link_proofs.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::all_of;
using orv::testing::check_rows;
using orv::testing::StoredLayout;

// Fills every byte-array field with one repeated byte, so a field that moves or changes size shows
// in the hex where the byte changes. Only the index varies between calls, so the same index gives
// an equal value again, and the read-back checks can rebuild the proof they expect. The signatures
// are filler too: the rows pin layout, not whether a proof verifies.
LinkProof proof(uint32_t index) {
  LinkProof p;
  p.index = index;
  p.cert.body.identity_key = all_of<32>(0x11);
  p.cert.body.device_id = all_of<16>(0x22);
  p.cert.body.olm_identity_key = all_of<32>(0x33);
  p.cert.body.olm_signing_key = all_of<32>(0x44);
  // 300 needs more than seven bits, so it shows the multi-byte integer form: 300 = 2 * 128 + 44,
  // low part first with the continuation bit, 0x2c | 0x80 = 0xac, then 0x02.
  p.cert.body.issued_at_ms = 300;
  p.cert.signer = all_of<32>(0x11);
  p.cert.signature = all_of<64>(0x55);
  p.possession = all_of<64>(0x66);
  return p;
}

TEST(LinkProofLayouts, EveryRecord) {
  // The first row is 275 bytes: 1 for index 1, 32 + 16 + 32 + 32 for the body's keys and device
  // id, 2 for the time, 32 for the signer and 64 + 64 for the signatures. No length precedes a
  // field, so a change of size or order shifts everything after it.
  const std::vector<StoredLayout> rows = {
      StoredLayout{"LinkProof", records::encode_compact(proof(1)),
                   [](ByteView b) {
                     auto d = records::decode_whole<LinkProof>(b);
                     return d.has_value() && *d == proof(1);
                   },
                   "0111111111111111111111111111111111111111111111111111111111111111"
                   "1122222222222222222222222222222222333333333333333333333333333333"
                   "3333333333333333333333333333333333444444444444444444444444444444"
                   "4444444444444444444444444444444444ac0211111111111111111111111111"
                   "1111111111111111111111111111111111111155555555555555555555555555"
                   "5555555555555555555555555555555555555555555555555555555555555555"
                   "5555555555555555555555555555555555555566666666666666666666666666"
                   "6666666666666666666666666666666666666666666666666666666666666666"
                   "66666666666666666666666666666666666666"},
      StoredLayout{"proofs payload of two", encode_link_proofs({proof(1), proof(300)}),
                   [](ByteView b) {
                     // Version 01 and count 02 lead, then the proofs follow back to back: 275
                     // bytes for index 1 and 276 for index 300, whose index is itself ac 02, so 2
                     // + 275 + 276 = 553 bytes.
                     auto d = decode_link_proofs(b);
                     return d.has_value() && *d == std::vector<LinkProof>{proof(1), proof(300)};
                   },
                   "0102011111111111111111111111111111111111111111111111111111111111"
                   "1111112222222222222222222222222222222233333333333333333333333333"
                   "3333333333333333333333333333333333333344444444444444444444444444"
                   "44444444444444444444444444444444444444ac021111111111111111111111"
                   "1111111111111111111111111111111111111111115555555555555555555555"
                   "5555555555555555555555555555555555555555555555555555555555555555"
                   "5555555555555555555555555555555555555555556666666666666666666666"
                   "6666666666666666666666666666666666666666666666666666666666666666"
                   "666666666666666666666666666666666666666666ac02111111111111111111"
                   "1111111111111111111111111111111111111111111111222222222222222222"
                   "2222222222222233333333333333333333333333333333333333333333333333"
                   "3333333333333344444444444444444444444444444444444444444444444444"
                   "44444444444444ac021111111111111111111111111111111111111111111111"
                   "1111111111111111115555555555555555555555555555555555555555555555"
                   "5555555555555555555555555555555555555555555555555555555555555555"
                   "5555555555555555556666666666666666666666666666666666666666666666"
                   "6666666666666666666666666666666666666666666666666666666666666666"
                   "666666666666666666"},
      StoredLayout{"proofs payload of none", encode_link_proofs({}),
                   [](ByteView b) {
                     auto d = decode_link_proofs(b);
                     // An empty list still takes two bytes, version 01 and count 00, and must read
                     // back as a list without entries, not as an error.
                     return d.has_value() && d->empty();
                   },
                   "0100"},
  };
  check_rows(rows);
}

}  // namespace
}  // namespace orv::engine
