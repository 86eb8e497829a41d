// The join note's layout and the rows own-device upkeep keeps of it.
#include "core/engine/inbox/own_joins.h"

#include <gtest/gtest.h>

#include "core/engine/friends/own_friends.h"

namespace orv::engine {
namespace {

// Covers two rooms in order, an epoch of 0 and a note with no rooms, all of which are valid.
TEST(OwnJoinedNote, ReadsBackWhatItWrites) {
  OwnJoinedNote note;
  note.rooms.push_back(OwnJoinedRoom{records::Id16{1, 2, 3}, 7});
  note.rooms.push_back(OwnJoinedRoom{records::Id16{9}, 0});
  const Bytes bytes = encode_own_joined_note(note);
  EXPECT_EQ(decode_own_joined_note(bytes), note);
  EXPECT_EQ(decode_own_joined_note(encode_own_joined_note(OwnJoinedNote{})), OwnJoinedNote{});
}

TEST(OwnJoinedNote, KnownAnswers) {
  // The layouts of own_joins.h, byte by byte: label, 0, count, then room
  // and epoch (varint) per room; the rows behind their version byte 1.
  OwnJoinedNote note;
  records::Id16 room{};
  for (size_t i = 0; i < room.size(); ++i) room[i] = static_cast<uint8_t>(i + 1);
  note.rooms.push_back(OwnJoinedRoom{room, 300});
  Bytes want(kOwnJoinedNoteLabel.begin(), kOwnJoinedNoteLabel.end());
  want.push_back(0x00);
  want.push_back(0x01);
  want.insert(want.end(), room.begin(), room.end());
  // 300 as a varint: the low seven bits are 44, which with the continuation bit 0x80 gives 0xac;
  // the remaining 300 >> 7 is 2.
  want.push_back(0xac);
  want.push_back(0x02);
  EXPECT_EQ(encode_own_joined_note(note), want);
  // Numbers below 128 take a single byte, so each field here is one byte behind the version.
  EXPECT_EQ((OwnDeviceJoin{true, 5, 4}).to_versioned(), (Bytes{0x01, 0x01, 0x05, 0x04}));
  EXPECT_EQ((OwnJoinTold{3, 9}).to_versioned(), (Bytes{0x01, 0x03, 0x09}));
}

TEST(OwnJoinedNote, OtherBytesAreNoNote) {
  OwnJoinedNote note;
  note.rooms.push_back(OwnJoinedRoom{records::Id16{1}, 7});
  Bytes bytes = encode_own_joined_note(note);
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_own_joined_note(longer).has_value()) << "a byte left over";
  // The last byte is the whole varint of epoch 7, so the room is cut off in the middle and reading
  // the sequence fails, not the check for leftovers.
  Bytes shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(decode_own_joined_note(shorter).has_value());
  // Neither decoder accepts the other kind's note, so a payload cannot be read as both.
  EXPECT_FALSE(decode_own_joined_note(encode_own_friends_note(OwnFriendsNote{}).span()).has_value());
  EXPECT_FALSE(decode_own_friends_note(bytes).has_value());
  EXPECT_FALSE(decode_own_joined_note(Bytes{1, 2, 3}).has_value());
}

TEST(OwnJoinedNote, RowsReadBack) {
  // The two epochs differ so that swapping them in encode or decode would show.
  const OwnDeviceJoin join{true, 5, 4};
  auto read = OwnDeviceJoin::from_versioned(join.to_versioned());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->joined, true);
  EXPECT_EQ(read->joined_epoch, 5u);
  EXPECT_EQ(read->added_epoch, 4u);
  const OwnJoinTold told{3, 9};
  auto back = OwnJoinTold::from_versioned(told.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epoch, 3u);
  EXPECT_EQ(back->list_version, 9u);
}

}  // namespace
}  // namespace orv::engine
