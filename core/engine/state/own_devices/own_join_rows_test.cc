// The join note's layout and the rows own-device upkeep keeps of it.
#include "core/engine/sessions/inbox/own_joins.h"

#include <gtest/gtest.h>

#include "core/engine/state/friends/own_friends.h"
#include "core/engine/testing/group_driver.h"

namespace orv::engine {
namespace {

// Covers authenticators of different lengths, epoch 0 and a note without rooms. The comparison
// includes bound, so the layout must survive the round trip too.
TEST(OwnJoinedNote, ReadsBackWhatItWrites) {
  OwnJoinedNote note;
  note.rooms.push_back(OwnJoinedRoom{records::Id16{1, 2, 3}, 7, Bytes(32, 0xa1)});
  note.rooms.push_back(OwnJoinedRoom{records::Id16{9}, 0, Bytes{5}});
  const Bytes bytes = encode_own_joined_note(note);
  EXPECT_EQ(decode_own_joined_note(bytes), note);
  EXPECT_EQ(decode_own_joined_note(encode_own_joined_note(OwnJoinedNote{})), OwnJoinedNote{});
}

TEST(OwnJoinedNote, KnownAnswers) {
  // The layouts of own_joins.h, byte by byte: label, 1, count, then room,
  // epoch (varint) and the authenticator behind its length per room; the
  // rows behind their version byte 1.
  OwnJoinedNote note;
  records::Id16 room{};
  // Sixteen different bytes, so a reordered or shortened room id would show.
  for (size_t i = 0; i < room.size(); ++i) room[i] = static_cast<uint8_t>(i + 1);
  note.rooms.push_back(OwnJoinedRoom{room, 300, Bytes{0xee, 0xff}});
  Bytes want(kOwnJoinedNoteLabel.begin(), kOwnJoinedNoteLabel.end());
  // The first 0x01 is the bound layout, the second the count of rooms.
  want.push_back(0x01);
  want.push_back(0x01);
  want.insert(want.end(), room.begin(), room.end());
  // 300 = 2 * 128 + 44: the low seven bits go first with the continuation bit set (44 + 128 =
  // 0xac), then 2.
  want.push_back(0xac);
  want.push_back(0x02);
  want.push_back(0x02);
  want.push_back(0xee);
  want.push_back(0xff);
  EXPECT_EQ(encode_own_joined_note(note), want);
  // After the version byte: joined, the two epochs 5 and 4, then each authenticator behind its
  // length, joined before added.
  EXPECT_EQ((OwnDeviceJoin{true, 5, 4, Bytes{7}, Bytes{8, 9}}).to_versioned(),
            (Bytes{0x01, 0x01, 0x05, 0x04, 0x01, 0x07, 0x02, 0x08, 0x09}));
  EXPECT_EQ((OwnJoinTold{3, 9}).to_versioned(), (Bytes{0x01, 0x03, 0x09}));
  EXPECT_EQ((OwnJoinedAt{6, Bytes{0xab}, true}).to_versioned(), (Bytes{0x01, 0x06, 0x01, 0xab, 0x01}));
}

TEST(OwnJoinedNote, EarlierLayoutsStillRead) {
  // A note of an earlier device: label, 0, then room and epoch, binding
  // nothing.
  records::Id16 room{};
  room[0] = 4;
  Bytes earlier(kOwnJoinedNoteLabel.begin(), kOwnJoinedNoteLabel.end());
  earlier.push_back(0x00);
  earlier.push_back(0x01);
  earlier.insert(earlier.end(), room.begin(), room.end());
  earlier.push_back(0x07);
  auto note = decode_own_joined_note(earlier);
  ASSERT_TRUE(note.has_value());
  ASSERT_EQ(note->rooms.size(), 1u);
  EXPECT_EQ(note->rooms[0], (OwnJoinedRoom{room, 7, {}}));
  EXPECT_FALSE(note->bound);
  // And written byte for byte, for the devices of an earlier version.
  EXPECT_EQ(encode_own_joined_note(*note), earlier);

  // A row written before joins were bound ends after added_epoch.
  auto row = OwnDeviceJoin::from_versioned(Bytes{0x01, 0x01, 0x05, 0x04});
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->joined);
  EXPECT_EQ(row->joined_epoch, 5u);
  EXPECT_EQ(row->added_epoch, 4u);
  EXPECT_TRUE(row->joined_authenticator.empty());
  EXPECT_TRUE(row->added_authenticator.empty());
}

TEST(OwnJoinedNote, OtherBytesAreNoNote) {
  OwnJoinedNote note;
  note.rooms.push_back(OwnJoinedRoom{records::Id16{1}, 7, Bytes{3}});
  Bytes bytes = encode_own_joined_note(note);
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_own_joined_note(longer).has_value()) << "a byte left over";
  // The byte cut off is the whole authenticator, so its length of 1 promises a byte that is not
  // there.
  Bytes shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(decode_own_joined_note(shorter).has_value());
  EXPECT_FALSE(decode_own_joined_note(encode_own_friends_note(OwnFriendsNote{}).span()).has_value());
  EXPECT_FALSE(decode_own_friends_note(bytes).has_value());
  // Shorter than the label, so it is refused by size before the label is compared.
  EXPECT_FALSE(decode_own_joined_note(Bytes{1, 2, 3}).has_value());
  // A layout byte no version wrote; a bound note binding a room to nothing.
  Bytes unknown = bytes;
  // The layout byte comes right after the label; all other bytes still form a good note.
  unknown[kOwnJoinedNoteLabel.size()] = 2;
  EXPECT_FALSE(decode_own_joined_note(unknown).has_value());
  // bound keeps its default of true here, so the note is written in the bound layout with an empty
  // authenticator, which the decoder refuses.
  OwnJoinedNote unbound;
  unbound.rooms.push_back(OwnJoinedRoom{records::Id16{1}, 7, {}});
  EXPECT_FALSE(decode_own_joined_note(encode_own_joined_note(unbound)).has_value());
}

TEST(OwnJoinedNote, RowsReadBack) {
  // The two authenticators differ, so swapping them in the codec would be noticed.
  const OwnDeviceJoin join{true, 5, 4, Bytes(32, 1), Bytes(32, 2)};
  auto read = OwnDeviceJoin::from_versioned(join.to_versioned());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->joined, true);
  EXPECT_EQ(read->joined_epoch, 5u);
  EXPECT_EQ(read->added_epoch, 4u);
  EXPECT_EQ(read->joined_authenticator, Bytes(32, 1));
  EXPECT_EQ(read->added_authenticator, Bytes(32, 2));
  const OwnJoinTold told{3, 9};
  auto back = OwnJoinTold::from_versioned(told.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epoch, 3u);
  EXPECT_EQ(back->list_version, 9u);
}

TEST(OwnJoinedNote, AJoinCountsOnlyForTheGroupHeldHere) {
  // This device holds the room's group at epoch 2; each row is what notes
  // from one other device of the identity, and the commits adding it, left.
  testing::GroupWorld w(1);
  testing::GroupMember& m = w[0];
  const Id16 room = w.create_group(m, "held");
  // Two commits bring the group to epoch 2, leaving epoch 1 for the join row and epoch 0 for a
  // time before this device joined.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(testing::GroupWorld::commit_pending(m, room).has_value());
  const std::optional<mls::Group> group = testing::GroupWorld::group(m, room);
  ASSERT_TRUE(group.has_value());
  ASSERT_EQ(group->epoch(), 2u);
  const Bytes held = group->epoch_authenticator();
  // As long as the real authenticator, so only the content differs. It must not be empty, as that
  // would mean an unbound note.
  const Bytes other(held.size(), 0x5a);
  const Bytes joined_here(held.size(), 0x77);
  struct Added {
    uint64_t epoch;
    Bytes authenticator;
  };
  // The cases follow the order of checks in own_device_has_joined. For example, epoch 900 after an
  // add at 2 matches neither the add, the join at 1 nor the held epoch 2, and a known add then
  // makes it false. Without a known add, epoch 3 is false because it is still ahead, while epoch 0
  // is true because nothing here can check it.
  const struct Case {
    const char* why;
    // Without an add, added_epoch stays 0 and no note can be too old.
    std::optional<Added> added;  // the last commit adding the device known here
    // Applied in this order, which decides the last four cases. A bound note replaces a row with
    // another authenticator even at a lower epoch, so 2 with held wins over 900 with other. After
    // a bound note, one of the earlier layout is passed over and changes nothing.
    std::vector<OwnJoinedRoom> notes;
    bool want;
  } cases[] = {
      {"no note", std::nullopt, {}, false},
      {"an earlier-layout note binds nothing and counts", std::nullopt, {{room, 1, {}}}, true},
      {"an earlier-layout note from before the add", Added{2, {}}, {{room, 1, {}}}, false},
      {"an earlier-layout note at an add recorded before adds were bound", Added{1, {}}, {{room, 1, {}}}, true},
      {"bound to the adding commit", Added{2, held}, {{room, 2, held}}, true},
      {"another group at the adding commit's epoch", Added{2, held}, {{room, 2, other}}, false},
      {"a far epoch after the adding commit", Added{2, held}, {{room, 900, other}}, false},
      {"the epoch held, no add known", std::nullopt, {{room, 2, held}}, true},
      {"another group at the epoch held", std::nullopt, {{room, 2, other}}, false},
      {"an epoch past the one held, no add known", std::nullopt, {{room, 3, other}}, false},
      {"the epoch this device joined at", std::nullopt, {{room, 1, joined_here}}, true},
      {"another group at the epoch this device joined at", std::nullopt, {{room, 1, other}}, false},
      {"an epoch before this device joined: nothing to check", std::nullopt, {{room, 0, other}}, true},
      {"the right group after a wrong one of a later epoch", Added{2, held}, {{room, 900, other}, {room, 2, held}},
       true},
      {"an earlier-layout note does not undo a bound one", Added{2, held}, {{room, 2, held}, {room, 2, {}}}, true},
      {"nor does one of a later epoch, from a device that binds its joins", Added{2, held},
       {{room, 2, other}, {room, 3, {}}}, false},
      {"sent first, the earlier layout gives way to the bound one", Added{2, held}, {{room, 2, {}}, {room, 2, other}},
       false},
  };
  uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new device id for each case, since its row and its mark for binding joins stay in the
    // shared store and would change how later notes are taken.
    const Id16 device{0xe0, next++};
    const bool joined = m.with_session([&](UnlockedSession& s) {
      storage::Store& store = *s.identity().store;
      // The same row for all cases: this device joined at epoch 1, so a note for epoch 1 is
      // checked against joined_here, unless the add itself was at epoch 1.
      EXPECT_TRUE(store.kv_put(kOwnJoinedAtNs, room, OwnJoinedAt{1, joined_here, true}.to_versioned()));
      // The add and the notes change different fields of one row and keep the others, so recording
      // the add first does not affect the result.
      if (c.added) note_own_device_added(store, room, device, c.added->epoch, c.added->authenticator);
      for (const OwnJoinedRoom& note : c.notes) {
        // Through the layout the note travels in: one without an
        // authenticator in the earlier layout.
        auto read = decode_own_joined_note(encode_own_joined_note(OwnJoinedNote{{note}, !note.authenticator.empty()}));
        EXPECT_TRUE(read.has_value());
        // The lambda returns a value, so a fatal assertion cannot be used in it; this check keeps
        // an empty result from being dereferenced.
        if (read) {
          EXPECT_TRUE(apply_own_joined_note(store, device, *read).has_value());
        }
      }
      return own_device_has_joined(store, room, device, *group);
    });
    EXPECT_EQ(joined, c.want);
  }
}

}  // namespace
}  // namespace orv::engine
