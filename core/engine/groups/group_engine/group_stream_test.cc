// A group's stream page by page: which items apply, which are held and
// when held ops come back, and the limits of a received op.
#include "core/engine/groups/group_engine/group_stream.h"

#include <gtest/gtest.h>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/group_driver.h"

namespace orv::engine {
namespace {

using testing::GroupMember;
using testing::GroupWorld;

// A two-member group whose second member has joined and caught up.
struct Pair {
  GroupWorld w{2};
  Id16 room{};
  GroupMember& a() { return w[0]; }
  GroupMember& b() { return w[1]; }
  Pair() {
    room = w.create_group(a(), "pair");
    EXPECT_TRUE(w.add(a(), room, {&b()}).has_value());
    EXPECT_EQ(w.deliver_outbox(a()).size(), 1u);
    // The Welcome starts b where a's reads agreed, before the commit that
    // added b; the engine's catch-up reads past it.
    EXPECT_TRUE(b().with_session([&](UnlockedSession& s) {
                   std::vector<EngineEvent> events;
                   return catch_up_group(*b().engine, s, room, events);
                 }).has_value());
  }
  // page fetches b's next page without handling it.
  std::vector<relay::GroupStreamItem> page() {
    auto record = GroupWorld::record(b(), room);
    auto group = GroupWorld::group(b(), room);
    auto keys = group_epoch_keys(*group);
    return *b().engine->relay().get_group_messages({}, record->relay_group, keys->read.span(), record->cursor);
  }
  size_t held_count() {
    auto listed = b().with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kHeldNs); });
    size_t n = 0;
    for (const auto& e : *listed) n += e.value.empty() ? 0 : 1;
    return n;
  }
};

std::vector<Id16> message_ids(const std::vector<EngineEvent>& events) {
  std::vector<Id16> ids;
  for (const EngineEvent& e : events) {
    if (const auto* m = std::get_if<event::Message>(&e)) ids.push_back(m->message.id);
  }
  return ids;
}

TEST(GroupStream, AnOldCommitIsSkippedAndTheMessageAfterItApplies) {
  Pair p;
  ASSERT_TRUE(GroupWorld::send(p.a(), p.room, "hello").has_value());
  std::vector<relay::GroupStreamItem> items = p.page();
  ASSERT_EQ(items.size(), 1u);
  // An item numbered below the count is a commit merged already; its bytes
  // are never looked at.
  items.insert(items.begin(), relay::GroupStreamItem{items[0].sequence - 1, 0, true, Bytes{0xff}});
  p.b().with_session([&](UnlockedSession& s) {
    auto ctx = load_mls_context(*p.b().engine, s);
    auto group = load_mls_group(*ctx, p.room);
    GroupRecord record = **get_group_record(*p.b().engine, s, p.room);
    records::HlcState clock = *load_hlc(s);
    auto [fx, stop] = handle_group_commit(*p.b().engine, s, *group, record, items, clock);
    EXPECT_FALSE(stop);
    EXPECT_TRUE(fx.gathered_events.empty());
    ASSERT_EQ(fx.room_ops.size(), 1u);
    EXPECT_EQ(record.cursor, items[1].sequence);
    EXPECT_EQ(record.commit_count, 1u);
  });
}

TEST(GroupStream, OnlyTheFirstOfTwoCommitsOnAPageIsHandled) {
  Pair p;
  ASSERT_TRUE(p.w.commit_pending(p.a(), p.room).has_value());
  ASSERT_TRUE(p.w.commit_pending(p.a(), p.room).has_value());
  std::vector<relay::GroupStreamItem> items = p.page();
  ASSERT_EQ(items.size(), 2u);
  p.b().with_session([&](UnlockedSession& s) {
    auto ctx = load_mls_context(*p.b().engine, s);
    auto group = load_mls_group(*ctx, p.room);
    GroupRecord record = **get_group_record(*p.b().engine, s, p.room);
    records::HlcState clock = *load_hlc(s);
    auto [fx, stop] = handle_group_commit(*p.b().engine, s, *group, record, items, clock);
    EXPECT_FALSE(stop);
    EXPECT_EQ(record.cursor, items[0].sequence);
    EXPECT_EQ(record.commit_count, 2u);
    EXPECT_EQ(group->epoch(), 2u);
  });
  p.w.check_converged(p.room, {&p.a(), &p.b()}, "after both");
}

TEST(GroupStream, FiveMinutesAheadAppliesOneMillisecondMoreIsHeldUntilItsTime) {
  Pair p;
  const uint64_t now = p.w.clock->now_unix_ms();
  ASSERT_TRUE(GroupWorld::send(p.a(), p.room, "at the limit", now + 300'000).has_value());
  ASSERT_TRUE(GroupWorld::send(p.a(), p.room, "past the limit", now + 300'001).has_value());
  ASSERT_TRUE(GroupWorld::catch_up(p.b(), p.room).has_value());
  EXPECT_EQ(GroupWorld::texts(p.b(), p.room), std::vector<std::string>{"at the limit"});
  EXPECT_EQ(p.held_count(), 1u);

  p.w.clock->advance(1);
  auto events = GroupWorld::catch_up(p.b(), p.room);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(message_ids(*events).size(), 1u);
  EXPECT_EQ(GroupWorld::texts(p.b(), p.room), (std::vector<std::string>{"at the limit", "past the limit"}));
  EXPECT_EQ(p.held_count(), 0u);
}

TEST(GroupStream, HeldOpsComeBackInStreamOrderWhateverTheirStamps) {
  Pair p;
  const uint64_t now = p.w.clock->now_unix_ms();
  std::vector<Id16> sent;
  for (uint64_t ahead : {900'000, 800'000, 700'000}) {
    auto stamp = GroupWorld::send(p.a(), p.room, "m" + std::to_string(ahead), now + ahead);
    ASSERT_TRUE(stamp.has_value());
    sent.push_back(rooms::message_id(*stamp));
  }
  ASSERT_TRUE(GroupWorld::catch_up(p.b(), p.room).has_value());
  EXPECT_EQ(p.held_count(), 3u);
  p.w.clock->advance(900'000);
  auto events = GroupWorld::catch_up(p.b(), p.room);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(message_ids(*events), sent);
  auto clock = p.b().with_session([&](UnlockedSession& s) { return load_hlc(s); });
  EXPECT_EQ(clock->wall_ms, now + 900'000) << "raised by the greatest stamp";
}

TEST(GroupStream, AnOpHeldOverADayIsDroppedAndOneTooFarAheadIsNeverHeld) {
  Pair p;
  const uint64_t now = p.w.clock->now_unix_ms();
  ASSERT_TRUE(GroupWorld::send(p.a(), p.room, "held", now + 600'000).has_value());
  ASSERT_TRUE(GroupWorld::send(p.a(), p.room, "beyond", now + kHeldLifetimeMs + kGroupOpAheadMs + 1).has_value());
  ASSERT_TRUE(GroupWorld::catch_up(p.b(), p.room).has_value());
  EXPECT_EQ(p.held_count(), 1u) << "only the first could ever be released";
  p.w.clock->advance(kHeldLifetimeMs + 1);
  auto events = GroupWorld::catch_up(p.b(), p.room);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(message_ids(*events).empty());
  EXPECT_EQ(p.held_count(), 0u);
  EXPECT_TRUE(GroupWorld::texts(p.b(), p.room).empty());
}

TEST(GroupStream, AtMostAThousandOpsAreHeldPerRoomAndTheLowestPositionsGo) {
  Pair p;
  auto persist = [&](uint64_t first, uint64_t count) {
    p.b().with_session([&](UnlockedSession& s) {
      auto ctx = load_mls_context(*p.b().engine, s);
      auto group = load_mls_group(*ctx, p.room);
      GroupRecord record = **get_group_record(*p.b().engine, s, p.room);
      GroupEffects fx;
      for (uint64_t i = first; i < first + count; ++i) {
        records::RoomOp op;
        op.room = p.room;
        op.stamp.wall_ms = p.w.clock->now_unix_ms() + 600'000;
        op.stamp.counter = static_cast<uint32_t>(i);
        fx.held.emplace_back(i, op);
      }
      ASSERT_TRUE(persist_group_effects(*p.b().engine, s, *ctx, *group, record, *load_hlc(s), fx).has_value());
    });
  };
  auto held_positions = [&] {
    std::set<uint64_t> out;
    auto listed = p.b().with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kHeldNs); });
    for (const auto& e : *listed) {
      if (e.value.empty()) continue;
      uint64_t v = 0;
      for (size_t i = 16; i < 24; ++i) v = (v << 8) | e.key.span()[i];
      out.insert(v);
    }
    return out;
  };
  persist(1, 1001);
  std::set<uint64_t> held = held_positions();
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(*held.begin(), 2u);
  persist(5000, 1);
  held = held_positions();
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(*held.begin(), 3u);
  EXPECT_EQ(*held.rbegin(), 5000u);
}

// missing_of renders what `gaps` holds as missing of each of A and B.
std::string missing_of(const StreamGaps& gaps, const records::Key32& a, const records::Key32& b) {
  uint32_t of_a = 0;
  uint32_t of_b = 0;
  for (const StreamGap& g : gaps.gaps) (g.sender == a ? of_a : of_b) += g.sender == a || g.sender == b ? g.missing : 0;
  return "A " + std::to_string(of_a) + ", B " + std::to_string(of_b);
}

// A flooding sender (A, leaf 1) leaves out every other message of its own,
// past the room's cap, after B (leaf 2) left out one. Stretches of one
// leaf and epoch become one, so every count stays exact and A's messages
// served later take all of it back; only where no two share a leaf and
// epoch does one go, and then only A's. The same bound holds for the
// stretches told.
TEST(GroupStream, StretchesPastTheCapMergeBySenderAndOnlyTheFloodersGo) {
  const records::Key32 a{1};
  const records::Key32 b{2};
  constexpr uint32_t kLeafA = 1;
  constexpr uint32_t kLeafB = 2;
  constexpr uint32_t kStretches = kMaxStreamGaps + 6;
  struct Row {
    const char* why;
    bool new_epoch_each;  // A commits between its stretches
    bool told_row;        // bound as the told row is (nothing evicted is told)
    size_t want_evicted;
    std::string want_before;  // after the flood
    std::string want_after;   // once every message of A and B is served
  };
  const Row rows[] = {
      {"one epoch: A's stretches merge, nothing goes", false, false, 0, "A 70, B 1", "A 0, B 0"},
      {"one epoch, told row: merged the same way", false, true, 0, "A 70, B 1", "A 0, B 0"},
      {"an epoch each: nothing to merge, A's oldest go", true, false, kStretches + 1 - kMaxStreamGaps, "A 63, B 1",
       "A 0, B 0"},
      {"an epoch each, told row: A's oldest go untold", true, true, 0, "A 63, B 1", "A 0, B 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    StreamGaps gaps;
    std::vector<StreamGap> evicted;
    // B's generation 0 of epoch 1 did not come; its generation 1 did.
    ASSERT_TRUE(note_generation(gaps, 1, kLeafB, 1, 0, b, evicted));
    for (uint32_t k = 0; k < kStretches; ++k) {
      const uint64_t epoch = row.new_epoch_each ? 1 + k : 1;
      const uint32_t generation = row.new_epoch_each ? 1 : 2 * k + 1;
      const uint32_t unseen_from = row.new_epoch_each ? 0 : 2 * k;
      if (row.told_row) {
        gaps.gaps.push_back(StreamGap{epoch, kLeafA, unseen_from, generation, 1, a});
        bound_stretches(gaps, nullptr);
      } else {
        ASSERT_TRUE(note_generation(gaps, epoch, kLeafA, generation, unseen_from, a, evicted));
      }
      ASSERT_LE(gaps.gaps.size(), kMaxStreamGaps);
    }
    EXPECT_EQ(evicted.size(), row.want_evicted);
    for (const StreamGap& g : evicted) EXPECT_EQ(g.sender, a) << "only the flooder's go";
    EXPECT_EQ(missing_of(gaps, a, b), row.want_before);
    // Every generation A left out comes after all, then B's.
    for (uint32_t k = 0; k < kStretches; ++k) {
      fill_generation(gaps, row.new_epoch_each ? 1 + k : 1, kLeafA, row.new_epoch_each ? 0 : 2 * k);
    }
    // A's generations that opened already never open again; one served
    // again moves nothing.
    EXPECT_FALSE(fill_generation(gaps, 1, kLeafA, 1));
    EXPECT_EQ(missing_of(gaps, a, b), "A 0, B 1");
    EXPECT_TRUE(fill_generation(gaps, 1, kLeafB, 0));
    EXPECT_EQ(missing_of(gaps, a, b), row.want_after);
    EXPECT_TRUE(gaps.gaps.empty());
  }
}

// A stretch that joins a row where a merged one holds it whole (an open
// one told later) keeps its own generations: the innermost is filled.
TEST(GroupStream, AStretchHeldWholeByAMergedOneKeepsItsGenerations) {
  const records::Key32 a{1};
  StreamGaps told;
  told.gaps.push_back(StreamGap{1, 1, 0, 1, 1, a});
  told.gaps.push_back(StreamGap{1, 1, 4, 5, 1, a});
  for (uint32_t k = 0; k < kMaxStreamGaps - 1; ++k) told.gaps.push_back(StreamGap{10 + k, 1, 0, 1, 1, a});
  bound_stretches(told, nullptr);
  ASSERT_EQ(told.gaps.size(), kMaxStreamGaps);
  EXPECT_EQ(told.gaps.front().first, 0u);
  EXPECT_EQ(told.gaps.front().end, 5u);
  EXPECT_EQ(told.gaps.front().missing, 2u);
  // Generation 2 was an open stretch of its own, told now.
  told.gaps.push_back(StreamGap{1, 1, 2, 3, 1, a});
  EXPECT_TRUE(fill_generation(told, 1, 1, 2));
  EXPECT_EQ(told.gaps.front().missing, 2u) << "the merged stretch keeps its own count";
  EXPECT_EQ(told.gaps.size(), kMaxStreamGaps);
  EXPECT_TRUE(fill_generation(told, 1, 1, 4));
  EXPECT_TRUE(fill_generation(told, 1, 1, 0));
  EXPECT_EQ(told.gaps.size(), kMaxStreamGaps - 1);
}

TEST(GroupStream, CheckGroupOpTable) {
  const Id16 room{1};
  const Key32 author{2};
  const Id16 device{3};
  auto op_with = [&](records::RoomOpKind kind) {
    records::RoomOp op;
    op.stamp.device = device;
    op.room = room;
    op.author = author;
    op.kind = std::move(kind);
    return op;
  };
  auto message = [&](size_t body, size_t uses, size_t shortcode) {
    records::room_op::Message m;
    m.body = Bytes(body, 'x');
    m.emoji.resize(uses);
    for (auto& u : m.emoji) u.shortcode = std::string(shortcode, 's');
    return op_with(m);
  };
  auto invite = [&](size_t addr, size_t cert) {
    records::call_signal::Invite inv;
    inv.sfu_address = std::string(addr, 'a');
    inv.certificate = Bytes(cert, 1);
    return op_with(records::room_op::Call{records::CallSignal{inv}});
  };
  records::RoomOp other_author = message(1, 0, 1);
  other_author.author[0] ^= 1;
  records::RoomOp other_device = message(1, 0, 1);
  other_device.stamp.device[0] ^= 1;
  records::RoomOp other_room = message(1, 0, 1);
  other_room.room[0] ^= 1;
  const struct {
    const char* why;
    records::RoomOp op;
    GroupOpCheck want;
  } cases[] = {
      {"a plain message", message(8192, 32, 64), GroupOpCheck::kAccept},
      {"another author", other_author, GroupOpCheck::kAuthor},
      {"another device", other_device, GroupOpCheck::kDevice},
      {"another room", other_room, GroupOpCheck::kRoom},
      {"body over 8192", message(8193, 0, 1), GroupOpCheck::kSize},
      {"33 emoji uses", message(1, 33, 1), GroupOpCheck::kSize},
      {"empty shortcode", message(1, 1, 0), GroupOpCheck::kSize},
      {"65-byte shortcode", message(1, 1, 65), GroupOpCheck::kSize},
      {"edit body over 8192", op_with(records::room_op::Edit{Id16{}, Bytes(8193, 'x'), {}}), GroupOpCheck::kSize},
      {"reaction of 64 bytes", op_with(records::room_op::React{Id16{}, std::string(64, 'r'), {}}),
       GroupOpCheck::kAccept},
      {"reaction of 65 bytes", op_with(records::room_op::React{Id16{}, std::string(65, 'r'), {}}), GroupOpCheck::kSize},
      {"empty unreaction", op_with(records::room_op::Unreact{Id16{}, ""}), GroupOpCheck::kSize},
      {"invite at the limits", invite(128, 4096), GroupOpCheck::kAccept},
      {"invite address over 128", invite(129, 1), GroupOpCheck::kSize},
      {"invite certificate over 4096", invite(1, 4097), GroupOpCheck::kSize},
      {"delete has no limit", op_with(records::room_op::Delete{}), GroupOpCheck::kAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(check_group_op(c.op, room, author, device), c.want);
  }
}

}  // namespace
}  // namespace orv::engine
