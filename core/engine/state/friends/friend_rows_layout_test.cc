// Known-answer bytes for the rows the friends area keeps and the note it
// sends its own devices: a fixed value, the exact bytes it is stored or sent
// as, and the check that those bytes read back to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/own_friends.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

// Each field gets its own fill byte, so a swapped or misplaced field shows up in the expected hex
// as a run of the wrong digit.
records::Key32 key32(uint8_t b) { return orv::testing::all_of<32>(b); }

// The note has its own encode and decode functions, so its layout is assembled by hand here
// instead of through versioned_layout. The read-back check captures note by value, so it does not
// depend on how long the caller's argument lives.
StoredLayout note_layout(std::string why, const OwnFriendsNote& note, std::string hex) {
  const SecretBuffer encoded = encode_own_friends_note(note);
  return StoredLayout{std::move(why), Bytes(encoded.span().begin(), encoded.span().end()),
                      [note](ByteView b) { return decode_own_friends_note(b) == note; },
                      std::move(hex)};
}

TEST(FriendRowLayouts, EveryRecord) {
  // Here every optional field is set, so each is written as a 01 byte and then its 32 bytes. The
  // time 300 does not fit in one 7-bit varint group: its low seven bits with the continuation bit
  // give ac, and the rest gives 02.
  records::FriendRecord every{
      key32(0x31), records::FriendEntry{key32(0x32), "bob", records::FriendshipState::kFriends,
                                        key32(0x33), key32(0x34), 300}};
  // The opposite case: an absent key or token is a single 00 with nothing after it. After the
  // name, 00000005 is the state byte, two absent tokens and the time 5.
  records::FriendRecord none{
      key32(0x41), records::FriendEntry{std::nullopt, "carol", records::FriendshipState::kOutgoing,
                                        std::nullopt, std::nullopt, 5}};
  // Comparing with fixed hex catches a layout change that encoder and decoder make together, which
  // a round trip alone would pass.
  check_rows({
      note_layout("OwnFriendsNote with entries and removals",
                  OwnFriendsNote{{every, none}, {key32(0x51), key32(0x52)}},
                  "6f7276616e652f76312f6f776e2d667269656e64730002313131313131313131"
                  "3131313131313131313131313131313131313131313131013232323232323232"
                  "32323232323232323232323232323232323232323232323203626f6202013333"
                  "3333333333333333333333333333333333333333333333333333333333330134"
                  "34343434343434343434343434343434343434343434343434343434343434ac"
                  "0241414141414141414141414141414141414141414141414141414141414141"
                  "4100056361726f6c000000050251515151515151515151515151515151515151"
                  "5151515151515151515151515152525252525252525252525252525252525252"
                  "52525252525252525252525252"),
      versioned_layout("OwnFriendNoteRow", OwnFriendNoteRow{300}, "01ac02"),
      versioned_layout("OwnFriendsWhole of two devices",
                       OwnFriendsWhole{{records::Id16{1}, records::Id16{2}}},
                       "0102010000000000000000000000000000000200000000000000000000000000"
                       "0000"),
      // withdrawn_mailbox_tokens reads this row from a store (FriendStore's
      // tests); here the bytes are read as the layout says: 1, seq([32]).
      StoredLayout{"withdrawn tokens", encode_withdrawn_tokens({key32(0x61), key32(0x62)}),
                   [](ByteView b) {
                     auto list = records::decode_versioned_with(b, [](records::CompactReader& r) {
                       return records::read_sequence(r, records::item::read_key32);
                     });
                     // has_value() is tested first because a failed decode leaves no list to
                     // dereference. Vector equality also checks that the tokens keep their order.
                     return list.has_value() &&
                            *list == std::vector<records::Key32>{key32(0x61), key32(0x62)};
                   },
                   "0102616161616161616161616161616161616161616161616161616161616161"
                   "6161626262626262626262626262626262626262626262626262626262626262"
                   "6262"},
  });
}

}  // namespace
}  // namespace orv::engine
