// One damaged row of a member's group rows, between real engines over the
// test relay on 127.0.0.1: Bob makes two group conversations with Alice,
// one byte of one of Alice's rows of the first changes on disk, and Alice's
// device starts again. The damage costs only what the row held: it is
// counted and told as damage, the other room, and the damaged one as far as
// the row allows, go on both ways and after a restart, and every damaged
// row is replaced, by this device alone or by the Welcome the members send
// when they bring Alice in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/groups/group_engine/welcome.h"
#include "core/mls/key_package.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/mls/storage.h"

namespace orv::engine {
namespace {

using namespace stream_testing;

// GroupDamageCase is one of Alice's rows of the damaged room.
struct GroupDamageCase {
  const char* why;
  enum class Row : uint8_t { kGroupState, kGroupRecord, kStreamScan, kStreamGaps, kOwnTail } row;
  std::string_view ns;
  // The room comes back only when the members take Alice out and bring her
  // in again; until then what is posted there is lost to her.
  bool rejoin;
};

Bytes row_key(const GroupDamageCase& c, const Id16& room) {
  if (c.row == GroupDamageCase::Row::kGroupState) return mls::storage_key(mls::StorageKind::kGroup, room);
  return Bytes(room.begin(), room.end());
}

class DamagedGroupRowTest : public ::testing::TestWithParam<GroupDamageCase> {
 protected:
  DamagedGroupRowTest() : w_(2), a_(w_[0]), b_(w_[1]) {
    w_.publish_all();
    w_.befriend_all();
  }

  // pass runs m's pass and says whether it told m, in an event, that its
  // store is damaged; a MessagesMissing of `room` sets missing_told_.
  bool pass(GroupMember& m, const Id16& room = Id16{}) {
    bool told = false;
    for (const EngineEvent& e : w_.mailbox_pass(m)) {
      if (const auto* n = std::get_if<event::AccountNotice>(&e)) told |= n->notice == AccountNotice::kStoreDamaged;
      if (const auto* gap = std::get_if<event::MessagesMissing>(&e)) missing_told_ |= gap->room == room;
    }
    return told;
  }
  AccountNotice notice(GroupMember& m) {
    return m.with_session([](UnlockedSession& s) { return session_info(s).notice; });
  }
  // row_reads: m's store reads the row whole, with a value (false while it
  // is damaged).
  bool row_reads(GroupMember& m, std::string_view ns, const Bytes& key) {
    return m.with_session([&](UnlockedSession& s) {
      auto read = s.identity().store->kv_get(ns, key);
      return read.has_value() && read->has_value() && !(*read)->empty();
    });
  }
  bool row_opens(GroupMember& m, std::string_view ns, const Bytes& key) {
    return m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(ns, key).has_value(); });
  }
  void damage(GroupMember& m, std::string_view ns, const Bytes& key) {
    const storage::Index row = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(ns, key); });
    testing::damage_kv_row(ConversationWorld::store_path(m), row);
  }
  // hide has the relay leave the item at `position` out of Alice's reads
  // while `hiding_` holds.
  void hide(uint64_t position) {
    w_.ack_switches[&a_]->bend_page = [this, position](std::vector<relay::GroupStreamItem>& page) {
      if (!hiding_) return;
      std::erase_if(page, [&](const relay::GroupStreamItem& item) { return item.sequence == position; });
    };
  }
  // last_position is where the room's newest item stands, as Alice is
  // served the stream past her cursor.
  uint64_t last_position(const Id16& room) {
    uint64_t last = 0;
    for (const relay::GroupStreamItem& item : unread_items(a_, room)) last = std::max(last, item.sequence);
    if (last == 0) ADD_FAILURE() << "nothing in the stream";
    return last;
  }

  ConversationWorld w_;
  GroupMember& a_;
  GroupMember& b_;
  bool hiding_ = true;
  bool missing_told_ = false;
};

// One damaged row of Alice's rows of a group conversation, one case per
// row a group room's reads rest on. Each case runs Alice's passes over the
// damage, a send each way in both rooms, and a restart with a send each way
// again. The other room never notices; the damage is told as damage (an
// event once, then every session answer), never as the disk-space error;
// and no damaged row is left behind.
TEST_P(DamagedGroupRowTest, CostsOnlyWhatItHolds) {
  const GroupDamageCase& c = GetParam();
  auto made = create_group(*b_.engine, {a_.identity}, "damaged");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  auto made_other = create_group(*b_.engine, {a_.identity}, "other");
  ASSERT_TRUE(made_other.has_value()) << made_other.error().code();
  const Id16 other = *made_other;
  pass(a_);
  ASSERT_EQ(listed(a_, room), "active");
  ASSERT_EQ(listed(a_, other), "active");
  post(b_, room, "before");
  post(b_, other, "before");
  ASSERT_TRUE(passes_until(w_, a_, [&] { return shows(a_, room, "before") && shows(a_, other, "before"); }));

  std::vector<std::string> lost;  // what Bob posts that Alice never shows
  std::vector<std::string> later;  // what Alice must still show, once
  if (c.row == GroupDamageCase::Row::kStreamScan) {
    // The relay leaves one post out of Alice's next read: only the span
    // her next read confirms would show it, and the damage takes the span.
    post(b_, room, "left out");
    hide(last_position(room));
    post(b_, room, "after it");
    pass(a_);
    hiding_ = false;
    ASSERT_TRUE(shows(a_, room, "after it"));
    ASSERT_FALSE(shows(a_, room, "left out"));
    later = {"left out", "after it"};
  }
  if (c.row == GroupDamageCase::Row::kStreamGaps) {
    // The relay keeps one post from Alice for good; the post after it
    // shows the stretch, which would be told once two reads agree. The
    // damage takes the stretch: that telling is what it costs.
    post(b_, room, "kept from her");
    hide(last_position(room));
    post(b_, room, "after the stretch");
    pass(a_, room);
    ASSERT_TRUE(shows(a_, room, "after the stretch"));
    lost = {"kept from her"};
    later = {"after the stretch"};
  }
  if (c.row == GroupDamageCase::Row::kOwnTail) {
    // Her own post gives her the row that says where her messages end.
    post(a_, room, "hers");
    ASSERT_TRUE(passes_until(w_, b_, [&] { return shows(b_, room, "hers"); }));
    later = {"hers"};
  }
  const Bytes key = row_key(c, room);
  ASSERT_TRUE(row_reads(a_, c.ns, key)) << "the row holds something to lose";
  EXPECT_EQ(notice(a_), AccountNotice::kNone);

  // The byte changes on disk; the device meets it as it starts.
  damage(a_, c.ns, key);
  w_.restart(a_);
  EXPECT_FALSE(row_opens(a_, c.ns, key));
  EXPECT_TRUE(pass(a_, room)) << "told once, by the pass that met it";
  EXPECT_EQ(notice(a_), AccountNotice::kStoreDamaged) << "and by every session answer after it";
  EXPECT_FALSE(pass(a_, room)) << "the event is raised once";
  EXPECT_EQ(listed(a_, other), "active");

  if (c.rejoin) {
    // The room reads no more here: the list says so (or, without its
    // record, leaves it out), and a post to it is refused as damage.
    EXPECT_EQ(listed(a_, room), c.row == GroupDamageCase::Row::kGroupState ? "unreadable" : "absent");
    auto refused = post_message(*a_.engine, room, to_bytes("into the lost room"), std::nullopt, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().kind(), records::EngineErrorKind::kStorage) << "never the disk-space text";
    if (c.row == GroupDamageCase::Row::kGroupState) {
      EXPECT_EQ(refused.error(), EngineError::store_damaged());
    }
    post(b_, room, "while lost");
    pass(a_, room);
    lost.push_back("while lost");
    // The members bring her in again: her leaf goes and a new one comes
    // with a Welcome, which takes the room's place on her device.
    ASSERT_TRUE(remove_from_group(*b_.engine, room, {a_.identity}).has_value());
    ConversationWorld::upload_packages(a_, 2);
    ASSERT_TRUE(add_to_group(*b_.engine, room, {a_.identity}).has_value());
    EXPECT_TRUE(passes_until(w_, a_, [&] { return listed(a_, room) == "active"; }));
    EXPECT_EQ(epoch_of(a_, room), epoch_of(b_, room));
  } else {
    EXPECT_EQ(listed(a_, room), "active");
    EXPECT_TRUE(row_opens(a_, c.ns, key)) << "written again at once";
  }

  for (const char* when : {"now", "after a restart"}) {
    SCOPED_TRACE(when);
    for (const Id16& r : {room, other}) {
      const std::string from_a = std::string("from alice, ") + when;
      const std::string from_b = std::string("from bob, ") + when;
      post(a_, r, from_a);
      post(b_, r, from_b);
      EXPECT_TRUE(passes_until(w_, a_, [&] { return shows(a_, r, from_b); }));
      EXPECT_TRUE(passes_until(w_, b_, [&] { return shows(b_, r, from_a); }));
    }
    EXPECT_TRUE(row_opens(a_, c.ns, key)) << "no damaged row is left";
    w_.restart(a_);
    EXPECT_FALSE(pass(a_, room)) << "nothing damaged is met again";
  }
  EXPECT_EQ(notice(a_), AccountNotice::kNone);
  EXPECT_TRUE(shows(a_, other, "before"));
  for (const std::string& text : later) EXPECT_EQ(count_of(a_, room, text), 1u) << text << ": shown once, never twice";
  for (const std::string& text : lost) EXPECT_EQ(count_of(a_, room, text), 0u) << text;
  if (c.row == GroupDamageCase::Row::kStreamGaps) {
    EXPECT_FALSE(missing_told_) << "the stretch went with the row";
  }
  if (!c.rejoin) {
    EXPECT_EQ(count_of(a_, room, "before"), 1u) << "read again from the start, shown once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneRowOfAlice, DamagedGroupRowTest,
    ::testing::Values(
        // The group's own entry of her MLS state: the room is held in name
        // only, says so, refuses posts as damage, and comes back when Bob
        // takes her out and brings her in again.
        GroupDamageCase{"her MLS state of the room's group", GroupDamageCase::Row::kGroupState, kMlsStateNs, true},
        // The room's record: the room leaves her lists until Bob brings her
        // in again, whose Welcome writes the record anew.
        GroupDamageCase{"her record of the room", GroupDamageCase::Row::kGroupRecord, kGroupRecordsNs, true},
        // The spans her reads have not confirmed: where her reads last
        // agreed is lost, so the stream is read again from its start; the
        // post the relay left out of one read arrives, nothing shows twice.
        GroupDamageCase{"her spans awaiting a second read", GroupDamageCase::Row::kStreamScan, kStreamScanNs, false},
        // The stretches of posts not delivered: read as none, so the one
        // stretch it held goes untold; the rest of the room goes on.
        GroupDamageCase{"her stretches of posts not delivered", GroupDamageCase::Row::kStreamGaps, kStreamGapsNs,
                        false},
        // Where her own messages end: read as none and gone, so only a
        // tail note for the epoch it spoke of goes unsent; her next post
        // the relay takes writes it anew.
        GroupDamageCase{"where her own messages end", GroupDamageCase::Row::kOwnTail, kOwnTailNs, false}),
    [](const ::testing::TestParamInfo<GroupDamageCase>& row) {
      switch (row.param.row) {
        case GroupDamageCase::Row::kGroupState: return std::string("GroupState");
        case GroupDamageCase::Row::kGroupRecord: return std::string("GroupRecord");
        case GroupDamageCase::Row::kStreamScan: return std::string("StreamScan");
        case GroupDamageCase::Row::kStreamGaps: return std::string("StreamGaps");
        case GroupDamageCase::Row::kOwnTail: return std::string("OwnTail");
      }
      return std::string("?");
    });

// Bob takes Alice out of one of two rooms; the row saying who did is
// damaged on disk. It costs only that name: the room still lists as left
// and the other as active (the list never fails for it), the damage is
// counted and told, and the other room goes on both ways.
TEST(DamagedGroupRemoval, CostsOnlyWhoRemovedHer) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  auto made = create_group(*b.engine, {a.identity}, "left");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  made = create_group(*b.engine, {a.identity}, "other");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 other = *made;
  w.mailbox_pass(a);
  ASSERT_TRUE(remove_from_group(*b.engine, room, {a.identity}).has_value());
  w.mailbox_pass(a);
  const auto entry = [&](const Id16& r) {
    auto list = list_groups(*a.engine);
    EXPECT_TRUE(list.has_value()) << (list ? "" : std::string(list.error().code()));
    std::optional<GroupListEntry> found;
    if (list) {
      for (GroupListEntry& g : *list) {
        if (g.room == r) found = std::move(g);
      }
    }
    return found;
  };
  ASSERT_TRUE(entry(room).has_value());
  ASSERT_FALSE(entry(room)->active);
  ASSERT_EQ(entry(room)->removed_by, std::optional<Key32>(b.identity)) << "the row holds something to lose";

  const storage::Index row =
      a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(kGroupRemovalsNs, room); });
  testing::damage_kv_row(ConversationWorld::store_path(a), row);
  w.restart(a);
  const std::optional<GroupListEntry> left = entry(room);
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->active);
  EXPECT_FALSE(left->removed_by.has_value()) << "who removed her went with the row";
  ASSERT_TRUE(entry(other).has_value());
  EXPECT_TRUE(entry(other)->active);
  EXPECT_EQ(a.with_session([](UnlockedSession& s) { return session_info(s).notice; }), AccountNotice::kStoreDamaged);
  post(a, other, "from alice");
  post(b, other, "from bob");
  EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, other, "from bob"); }));
  EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, other, "from alice"); }));
}

// Bob's Welcome for Carol, kept pending while his commit that adds her is
// on its way, is damaged before the commit comes back. The commit stands
// and the room goes on for Alice and Bob; the Welcome, which nobody can
// make again, costs only itself: counted and told as damage, its row
// emptied, nothing sent for it. Bob then takes Carol's leaf out and adds
// her again, and she joins.
TEST(DamagedPendingWelcome, CostsOnlyItsWelcome) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*b.engine, {a.identity}, "welcome lost");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(a);
  ASSERT_TRUE(GroupWorld::record(a, room).has_value());

  const storage::Index pending =
      b.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(kPendingWelcomeNs, room); });
  bool damaged = false;
  w.ack_switches[&b]->before_call = [&](test_relay::RouteId route) {
    if (route != test_relay::RouteId::kPostGroupCommit || damaged) return;
    damaged = true;
    testing::damage_kv_row(ConversationWorld::store_path(b), pending);
  };
  const uint64_t damage_before = b.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); });
  auto added = add_to_group(*b.engine, room, {c.identity});
  w.ack_switches[&b]->before_call = nullptr;
  ASSERT_TRUE(damaged) << "the commit was posted";
  ASSERT_TRUE(added.has_value()) << added.error().code() << ": the commit stands without its Welcome";
  EXPECT_GT(b.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), damage_before);
  EXPECT_EQ(b.with_session([](UnlockedSession& s) { return session_info(s).notice; }), AccountNotice::kStoreDamaged);
  EXPECT_TRUE(b.with_session([&](UnlockedSession& s) {
    auto read = s.identity().store->kv_get(kPendingWelcomeNs, room);
    return read.has_value() && (!read->has_value() || (*read)->empty());
  })) << "the damaged row is emptied with the commit";
  auto outbox = b.with_session([](UnlockedSession& s) { return s.identity().store->kv_list(kOutboxNs); });
  ASSERT_TRUE(outbox.has_value());
  for (const storage::KvEntry& e : *outbox) EXPECT_TRUE(e.value.empty()) << "nothing is sent for it";
  EXPECT_EQ(GroupWorld::members(b, room).size(), 3u) << "Carol holds a leaf";

  w.mailbox_pass(c);
  EXPECT_FALSE(GroupWorld::record(c, room).has_value());
  post(b, room, "after the lost welcome");
  EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "after the lost welcome"); }));
  post(a, room, "from alice");
  EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "from alice"); }));

  ASSERT_TRUE(remove_from_group(*b.engine, room, {c.identity}).has_value());
  ConversationWorld::upload_packages(c, 2);
  ASSERT_TRUE(add_to_group(*b.engine, room, {c.identity}).has_value());
  EXPECT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  post(b, room, "welcome again");
  EXPECT_TRUE(passes_until(w, c, [&] { return shows(c, room, "welcome again"); }));
  EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "welcome again"); }));
}

// One of Alice's rows of a room is damaged (her MLS state of its group, her
// record of it, or her device's MLS signer, which takes every room), so the
// members are to take her out and bring her in again. Mallory, a member and Alice's friend, gets there first: a group of
// her own making under the room's id, naming the room's stream and a
// commit count past any Alice has merged. That Welcome is not the room's:
// it is refused, and Bob's removal and new add bring Alice back into the
// group everyone else is in, both ways; her other room goes on meanwhile
// unless the signer went.
TEST(DamagedGroupRowWelcome, AMembersGroupOfItsOwnMakingDoesNotTakeTheRoom) {
  enum class Row : uint8_t { kState, kRecord, kSigner };
  const struct {
    const char* why;
    std::string_view ns;
    Row row;
  } rows[] = {
      {"her MLS state of the room's group", kMlsStateNs, Row::kState},
      {"her record of the room", kGroupRecordsNs, Row::kRecord},
      {"her device's MLS signer", kMlsStateNs, Row::kSigner},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    ConversationWorld w(3);
    w.publish_all();
    w.befriend_all();
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    auto made = create_group(*b.engine, {a.identity, c.identity}, "room");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 room = *made;
    auto made_other = create_group(*b.engine, {a.identity}, "other");
    ASSERT_TRUE(made_other.has_value()) << made_other.error().code();
    const Id16 other = *made_other;
    w.mailbox_pass(a);
    w.mailbox_pass(c);
    ASSERT_TRUE(GroupWorld::record(c, room).has_value());

    Bytes key(room.begin(), room.end());
    if (r.row == Row::kState) key = mls::storage_key(mls::StorageKind::kGroup, room);
    if (r.row == Row::kSigner) {
      const Bytes signer = a.with_session([&](UnlockedSession& s) {
        auto ctx = load_mls_context(*a.engine, s);
        return ctx ? ctx->device.public_key : Bytes{};
      });
      key = mls::storage_key(mls::StorageKind::kSignatureKey, signer);
    }
    const storage::Index row =
        a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(r.ns, key); });
    testing::damage_kv_row(ConversationWorld::store_path(a), row);
    w.restart(a);
    w.mailbox_pass(a);

    // Mallory's own group under the room's id, with a fresh package of
    // Alice's, and a Welcome naming what Mallory's record of the room says.
    const GroupRecord seen = *GroupWorld::record(c, room);
    const ClaimedPackage package = GroupWorld::key_package(a);
    auto forged = c.with_session([&](UnlockedSession& s) -> std::optional<Bytes> {
      auto ctx = load_mls_context(*c.engine, s);
      if (!ctx) return std::nullopt;
      auto group = mls::Group::create(room, ctx->device.signer, ctx->device.credential,
                                      creator_leaf_lifetime(c.engine->now_ms() / 1000), group_config());
      if (!group) return std::nullopt;
      auto kp = mls::validate_key_package(package.key_package, std::nullopt);
      if (!kp) return std::nullopt;
      mls::CommitOptions options;
      options.adds.push_back(*kp);
      auto out = group->commit(ctx->device.signer, options);
      if (!out || !out->welcome) return std::nullopt;
      return *out->welcome;
    });
    ASSERT_TRUE(forged.has_value());
    records::OutboxItem item;
    item.room_id = room;
    item.second_id = seen.relay_group;
    item.kind = seen.kind;
    item.name = seen.name;
    item.counter_a = seen.commit_count + 1000;
    item.counter_b = seen.cursor;
    item.message = *forged;
    const WelcomeOutcome taken = a.with_session([&](UnlockedSession& s) {
      return join_group_from_welcome(*a.engine, s, WelcomeSender{c.identity, c.device}, item);
    });
    EXPECT_EQ(taken.kind, WelcomeOutcome::Kind::kIgnored);
    post(b, other, "in the other room");
    EXPECT_EQ(passes_until(w, a, [&] { return shows(a, other, "in the other room"); }), r.row != Row::kSigner);

    ASSERT_TRUE(remove_from_group(*b.engine, room, {a.identity}).has_value());
    ConversationWorld::upload_packages(a, 2);
    ASSERT_TRUE(add_to_group(*b.engine, room, {a.identity}).has_value());
    EXPECT_TRUE(passes_until(w, a, [&] {
      std::optional<mls::Group> held = GroupWorld::group(a, room);
      return held && held->epoch() == epoch_of(b, room);
    })) << "Alice is in the room's group, not Mallory's";
    post(b, room, "from bob");
    EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "from bob"); }));
    post(a, room, "from alice");
    EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "from alice"); }));
    EXPECT_TRUE(passes_until(w, c, [&] { return shows(c, room, "from alice"); })) << "Mallory reads the room too";
  }
}

}  // namespace
}  // namespace orv::engine
