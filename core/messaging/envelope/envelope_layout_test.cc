// Known-answer bytes for the envelope's records: each row is a fixed value,
// the exact compact bytes it encodes to, and the check that those bytes
// decode back to the same value. Every payload kind has a row, inside a
// whole body as well as alone, so that a codec rewritten field by field
// cannot move a byte unseen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/messaging/envelope/envelope.h"
#include "testing/stored_layouts.h"

namespace orv::envelope {
namespace {

using orv::testing::check_rows;
using orv::testing::compact_layout;
using orv::testing::StoredLayout;

// One item serves both Welcome rows, alone and inside a body, so the two expected strings share
// the same tail. Its Channel kind shows up as the index byte 02 followed by the sixteen id bytes,
// and the name as the length 07 followed by its letters.
records::OutboxItem outbox_item() {
  records::OutboxItem item;
  item.room_id = Id16{1};
  item.second_id = Id16{2};
  item.kind = records::group_kind::Channel{Id16{3}};
  item.name = "general";
  item.counter_a = 4;
  // 300 is past what one varint byte holds: 300 = 2 * 128 + 44, so it encodes as ac (44 with the
  // continuation bit set) and 02. The 4 in counter_a covers the one-byte case.
  item.counter_b = 300;
  item.message = {6, 7};
  return item;
}

// Gives every body row the same header, so the rows differ only from the payload index on. The
// header takes 32 + 16 + 32 bytes plus two for sent_ms, which puts the index at offset 82. The
// three ids start with different bytes, so a swap of sender and recipient changes the output.
EnvelopeBody body_with(EnvelopePayload p) {
  return EnvelopeBody{Key32{0xaa}, Id16{0xbb}, Key32{0xcc}, 300, std::move(p)};
}

// The expected bytes are literals, not output of the encoder, so a change made to encoder and
// decoder alike still fails here even though it would round trip. A payload struct encoded alone
// has no index byte: FriendAccept is its 32 token bytes alone, but 01 and then the token inside a
// body.
TEST(StoredLayouts, EveryRecord) {
  // Encodes to 21 bytes: sixteen of device id, kind 00, length 03, then 01 02 03.
  const DeviceCiphertext pre_key{Id16{4}, OlmMessage{OlmMessageKind::kPreKey, {1, 2, 3}}};
  // An empty ciphertext still writes its length, so this copy ends in 01 00 and takes 18 bytes.
  const DeviceCiphertext normal{Id16{5}, OlmMessage{OlmMessageKind::kNormal, {}}};
  // The sequence is a count and then the copies back to back, with nothing between them: 1 + 21 +
  // 18 = 40 bytes. Two copies of different length show that the second starts right where the
  // first ends.
  const payload::DirectOp op{{pre_key, normal}};
  // The nested TrustMessage brings its own index: after the 32 key bytes comes 02 for Token, then
  // the length 02 and the bytes 09 09.
  const payload::Trust trust{Key32{3}, records::trust_message::Token{{9, 9}}};
  // Only the invite has a length in front, 02 01 02. The two keys and the request id are fixed in
  // size and follow bare, for 3 + 32 + 32 + 16 = 83 bytes. Their first bytes 06, 07 and 08 tell
  // them apart if the field order changes.
  const payload::JoinRequest join{{1, 2}, Key32{6}, Key32{7}, Id16{8}};
  const std::vector<StoredLayout> rows = {
      compact_layout("OlmMessage pre-key", OlmMessage{OlmMessageKind::kPreKey, {1, 2, 3}},
                     "0003010203"),
      compact_layout("OlmMessage normal, empty", OlmMessage{OlmMessageKind::kNormal, {}}, "0100"),
      compact_layout("DeviceCiphertext", pre_key, "040000000000000000000000000000000003010203"),
      compact_layout("FriendRequest", payload::FriendRequest{"bob", Key32{1}},
                     "03626f6201000000000000000000000000000000000000000000000000000000"
                     "00000000"),
      compact_layout("FriendAccept", payload::FriendAccept{Key32{2}},
                     "0200000000000000000000000000000000000000000000000000000000000000"),
      compact_layout("Trust", trust,
                     "0300000000000000000000000000000000000000000000000000000000000000"
                     "02020909"),
      compact_layout("DirectOp", op,
                     "0204000000000000000000000000000000000301020305000000000000000000"
                     "0000000000000100"),
      compact_layout("Welcome", payload::Welcome{outbox_item()},
                     "0100000000000000000000000000000002000000000000000000000000000000"
                     "02030000000000000000000000000000000767656e6572616c04ac02020607"),
      compact_layout("JoinRequest", join,
                     "0201020600000000000000000000000000000000000000000000000000000000"
                     "0000000700000000000000000000000000000000000000000000000000000000"
                     "00000008000000000000000000000000000000"),
      compact_layout("body of a friend request", body_with(payload::FriendRequest{"bob", Key32{1}}),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac020003626f62010000000000000000"
                     "0000000000000000000000000000000000000000000000"),
      compact_layout("body of a friend accept", body_with(payload::FriendAccept{Key32{2}}),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac020102000000000000000000000000"
                     "00000000000000000000000000000000000000"),
      compact_layout("body of a friend removal", body_with(payload::FriendRemove{}),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac0202"),
      compact_layout("body of a trust message", body_with(trust),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac020303000000000000000000000000"
                     "0000000000000000000000000000000000000002020909"),
      compact_layout("body of a direct op", body_with(op),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac020402040000000000000000000000"
                     "000000000003010203050000000000000000000000000000000100"),
      compact_layout("body of a welcome", body_with(payload::Welcome{outbox_item()}),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac020501000000000000000000000000"
                     "0000000200000000000000000000000000000002030000000000000000000000"
                     "000000000767656e6572616c04ac02020607"),
      compact_layout("body of a join request", body_with(join),
                     "aa00000000000000000000000000000000000000000000000000000000000000"
                     "bb000000000000000000000000000000cc000000000000000000000000000000"
                     "00000000000000000000000000000000ac020602010206000000000000000000"
                     "0000000000000000000000000000000000000000000007000000000000000000"
                     "0000000000000000000000000000000000000000000008000000000000000000"
                     "000000000000"),
  };
  // The compact body is also what the sender signs, so a byte that moves in a body row breaks
  // signatures between two builds that disagree, not just decoding.
  check_rows(rows);
}

}  // namespace
}  // namespace orv::envelope
