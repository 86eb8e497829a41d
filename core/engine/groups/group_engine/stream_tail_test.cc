// What a group's stream shows of messages the relay keeps back around a
// commit: a sender's last messages before it, which only the sender's tail
// note in the next epoch shows, and items labelled with an epoch this
// device has not reached, which only that epoch shows to be messages or
// junk. Real engines over the test relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/mls/codec.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/mls/messages.h"
#include "core/records/channel_post.h"
#include "core/records/server_state.h"

namespace orv::engine {
namespace {

using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

using namespace stream_testing;

std::vector<EngineEvent>& add(std::vector<EngineEvent>& to, std::vector<EngineEvent> more) {
  for (EngineEvent& e : more) to.push_back(std::move(e));
  return to;
}

// settle runs kPassBound of m's mailbox passes, keeping what they raise
// in `seen`.
void settle(ConversationWorld& w, GroupMember& m, std::vector<EngineEvent>& seen) {
  for (int i = 0; i < kPassBound; ++i) add(seen, w.mailbox_pass(m));
}

// RoomOfFour: A has made the room `name` of B, C and D, which have read
// it; a fifth person, E, is befriended and left out.
struct RoomOfFour : ConversationWorld {
  RoomOfFour(const std::string& name, size_t people)
      : ConversationWorld(people), a((*this)[0]), b((*this)[1]), c((*this)[2]), d((*this)[3]),
        made(befriended_room(*this, a, {&b, &c, &d}, name, {&b, &c, &d})) {}
  GroupMember& a;
  GroupMember& b;
  GroupMember& c;
  GroupMember& d;
  const std::optional<Id16> made;
};

// withhold has the relay leave the item at `sequence` out of m's pages:
// on every read (times < 0) or on the first `times` reads that held it.
void withhold(ConversationWorld& w, GroupMember& m, uint64_t sequence, int times) {
  auto left = std::make_shared<int>(times);
  w.ack_switches[&m]->bend_page = [left, sequence](std::vector<relay::GroupStreamItem>& page) {
    if (*left == 0) return;
    const size_t before = page.size();
    std::erase_if(page, [&](const relay::GroupStreamItem& item) { return item.sequence == sequence; });
    if (page.size() != before && *left > 0) --*left;
  };
}

// A posts m1 and m2, then commits (taking C out) and posts m3, which goes
// after A's tail note. The relay keeps m2 from both of B's devices: on
// every read, B is told that one message of A's is missing once the reads
// agree, the note served again tells nothing more, and once the relay
// serves m2 after all it is shown and what was told is taken back; left
// out of one read only, it is read with the next and nothing is told.
TEST(StreamTail, ALastMessageWithheldBeforeACommitIsToldOnceItsSenderPostsAgain) {
  struct Row {
    const char* why;
    int withheld_reads;  // -1: every read
    std::vector<std::string> told;
  };
  const Row rows[] = {
      {"left out once, then served", 1, {}},
      {"left out on every read", -1, {"1 from member 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "tail", {&b, &b2, &c});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_EQ(GroupWorld::members(b2, room).size(), 3u);
    post(a, room, "m1");
    post(a, room, "m2");
    ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
    post(a, room, "m3");
    // m1, m2, the commit, A's tail note and m3.
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_EQ(unread.size(), 5u);
    ASSERT_TRUE(unread[2].commit);
    const relay::GroupStreamItem m2 = unread[1];
    const relay::GroupStreamItem note = unread[3];
    withhold(w, b, m2.sequence, row.withheld_reads);
    withhold(w, b2, m2.sequence, row.withheld_reads);

    const std::vector<GroupMember*> people = {&a, &b, &c};
    std::vector<EngineEvent> seen_b;
    std::vector<EngineEvent> seen_b2;
    std::vector<EngineEvent> seen_a;
    for (int i = 0; i < kPassBound; ++i) {
      add(seen_b, w.mailbox_pass(b));
      add(seen_b2, w.mailbox_pass(b2));
      add(seen_a, w.mailbox_pass(a));
    }
    EXPECT_EQ(missing_told(seen_b, room, people), row.told);
    EXPECT_EQ(missing_told(seen_b2, room, people), row.told) << "B's second device";
    EXPECT_EQ(missing_told(seen_a, room, people), std::vector<std::string>{});
    const std::vector<std::string> shown =
        row.withheld_reads < 0 ? std::vector<std::string>{"m1", "m3"} : std::vector<std::string>{"m1", "m2", "m3"};
    EXPECT_EQ(GroupWorld::texts(b, room), shown);
    EXPECT_EQ(GroupWorld::texts(b2, room), shown) << "B's second device";

    // The note served again, far ahead and then in the stream, is spent.
    w.server->set_fault(RouteId::kGetGroupMessages,
                        page_once({relay::GroupStreamItem{kFarAhead, note.epoch, false, note.message}}));
    std::vector<EngineEvent> again = w.mailbox_pass(b);
    const Id16 stream = GroupWorld::record(a, room)->relay_group;
    ASSERT_TRUE(w.server->append_group_item(stream, false, note.message).has_value());
    settle(w, b, again);
    EXPECT_EQ(missing_told(again, room, people), std::vector<std::string>{}) << "the note replayed";
    EXPECT_EQ(GroupWorld::texts(b, room), shown);

    // The relay serves m2 after all, at a later position.
    w.ack_switches[&b]->bend_page = nullptr;
    w.ack_switches[&b2]->bend_page = nullptr;
    ASSERT_TRUE(w.server->append_group_item(stream, false, m2.message).has_value());
    std::vector<EngineEvent> late_b;
    std::vector<EngineEvent> late_b2;
    for (int i = 0; i < kPassBound; ++i) {
      add(late_b, w.mailbox_pass(b));
      add(late_b2, w.mailbox_pass(b2));
    }
    const std::vector<std::string> taken_back =
        row.withheld_reads < 0 ? std::vector<std::string>{"0 from member 0"} : std::vector<std::string>{};
    EXPECT_EQ(missing_told(late_b, room, people), taken_back);
    EXPECT_EQ(missing_told(late_b2, room, people), taken_back) << "B's second device";
    const std::vector<std::string> all = {"m1", "m2", "m3"};
    EXPECT_EQ(GroupWorld::texts(b, room), all);
    EXPECT_EQ(GroupWorld::texts(b2, room), all) << "B's second device";

    // Settled, a quiet pass reads the room once.
    w.mailbox_pass(b);
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    w.mailbox_pass(b);
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u);
    post(b, room, "from b");
    EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "from b"); }));
    GroupWorld::check_converged(room, {&a, &b, &b2}, "after the withheld tail");
  }
}

// Every reader of a group's plaintext that an earlier build has refuses a
// tail note, so such a build passes it over; and a post sealed without
// one, as such a build seals it, reads as before and tells nothing.
TEST(StreamTail, ATailNoteIsPassedOverByEarlierReadersAndAPostWithoutOneStillReads) {
  const Bytes note = encode_tail_note(TailNote{7, 3});
  EXPECT_FALSE(records::RoomOp::from_versioned(note).has_value());
  EXPECT_FALSE(records::ChannelPost::from_versioned(note).has_value());
  EXPECT_FALSE(records::ServerMessage::from_versioned(note).has_value());
  const std::optional<TailNote> read = decode_tail_note(note);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->epoch, 7u);
  EXPECT_EQ(read->next, 3u);
  Bytes longer = note;
  longer.push_back(0);
  EXPECT_FALSE(decode_tail_note(longer).has_value());
  records::RoomOp op;
  op.kind = records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}};
  EXPECT_FALSE(decode_tail_note(op.to_versioned()).has_value());

  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& b2 = w.add_device("", &b);
  const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "earlier", {&b, &b2, &c});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  post(a, room, "m1");
  ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
  const Id16 stream = GroupWorld::record(a, room)->relay_group;
  ASSERT_TRUE(w.server->append_group_item(stream, false, seal_at_held_epoch(a, room, "m2")).has_value());
  std::vector<EngineEvent> seen;
  for (int i = 0; i < kPassBound; ++i) {
    add(seen, w.mailbox_pass(b));
    add(seen, w.mailbox_pass(b2));
  }
  EXPECT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{});
  for (GroupMember* m : {&b, &b2}) EXPECT_EQ(GroupWorld::texts(*m, room), (std::vector<std::string>{"m1", "m2"}));
}

// A tail note speaks only for its sender's own leaf: D, added at the leaf
// C held before its removal, can claim C's messages neither in the epoch
// just before its own nor in the one further back, where B kept C's leaf
// as it left that epoch; and a note of the sender's own that claims no
// more than was read tells nothing.
TEST(StreamTail, ATailNoteSpeaksOnlyForItsSendersOwnLeafInTheEpochBefore) {
  ConversationWorld w(4);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& d = w[3];
  const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "leaves", {&b, &c});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  post(c, room, "c1");
  post(c, room, "c2");
  const uint64_t before = epoch_of(a, room);
  w.mailbox_pass(a);
  ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
  post(a, room, "a1");
  ASSERT_TRUE(add_to_group(*a.engine, room, {d.identity}).has_value());
  ASSERT_TRUE(passes_until(w, d, [&] { return GroupWorld::record(d, room).has_value(); }));
  const uint64_t now = epoch_of(d, room);
  ASSERT_EQ(now, before + 2);
  const Id16 stream = GroupWorld::record(a, room)->relay_group;
  const Bytes claims[] = {
      // C's leaf in the epoch before D's own was left empty by C's removal.
      encode_tail_note(TailNote{now - 1, 5}),
      // C held it two epochs back, and sent c1 and c2 from it.
      encode_tail_note(TailNote{before, 5}),
  };
  for (const Bytes& claim : claims) {
    ASSERT_TRUE(w.server->append_group_item(stream, false, seal_at_held_epoch(d, room, "", claim)).has_value());
  }
  // A's own, claiming its one message of the epoch before, which B read.
  ASSERT_TRUE(w.server
                  ->append_group_item(stream, false, seal_at_held_epoch(a, room, "", encode_tail_note(TailNote{now - 1, 1})))
                  .has_value());
  post(d, room, "from d");
  std::vector<EngineEvent> seen;
  settle(w, b, seen);
  EXPECT_EQ(missing_told(seen, room, {&a, &b, &c, &d}), std::vector<std::string>{});
  EXPECT_EQ(GroupWorld::texts(b, room), (std::vector<std::string>{"a1", "c1", "c2", "from d"}));
}

// A sender's notes past its first of an epoch claim nothing, and a claim
// past what the ratchet could still open here is told as that many: a
// member's note costs the others one stretch of its own per epoch,
// whatever it claims.
TEST(StreamTail, OneNoteOfASenderAnEpochCountsAndClaimsNoMoreThanCouldStillOpen) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "claims", {&b, &c});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  const Id16 stream = GroupWorld::record(a, room)->relay_group;
  // m1 goes out past the post path, so A owes no note of its own: every
  // note below is one A's device could seal.
  ASSERT_TRUE(w.server->append_group_item(stream, false, seal_at_held_epoch(a, room, "m1")).has_value());
  ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
  const uint64_t now = epoch_of(a, room);
  // Generation 0, then 1 and 2: a second and third note.
  for (const uint32_t next : {UINT32_MAX, UINT32_MAX, 2u}) {
    ASSERT_TRUE(w.server
                    ->append_group_item(stream, false,
                                        seal_at_held_epoch(a, room, "", encode_tail_note(TailNote{now - 1, next})))
                    .has_value());
  }
  post(a, room, "m2");
  std::vector<EngineEvent> seen;
  settle(w, b, seen);
  const uint32_t reach = GroupWorld::group(b, room)->config().ratchet.max_forward_distance;
  EXPECT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{std::to_string(reach) + " from member 0"});
  EXPECT_EQ(GroupWorld::texts(b, room), (std::vector<std::string>{"m1", "m2"}));
}

// A member that makes stretch after stretch of its own, past the room's
// cap, pushes out only its own: what was told of another member stays,
// and is taken back when its message is served.
TEST(StreamTail, AMemberMakingStretchesPastTheCapPushesOutOnlyItsOwn) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "flood", {&b, &c});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  const Id16 stream = GroupWorld::record(a, room)->relay_group;
  // C's c1 is sealed and kept back; c2 shows it was sent.
  const Bytes c1 = seal_at_held_epoch(c, room, "c1");
  post(c, room, "c2");
  std::vector<EngineEvent> seen;
  settle(w, b, seen);
  ASSERT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{"1 from member 2"});
  // A leaves out every other message of its own.
  for (size_t i = 0; i < kMaxStreamGaps + 6; ++i) {
    seal_at_held_epoch(a, room, "never posted");
    ASSERT_TRUE(w.server->append_group_item(stream, false, seal_at_held_epoch(a, room, "a")).has_value());
  }
  settle(w, b, seen);
  ASSERT_TRUE(w.server->append_group_item(stream, false, c1).has_value());
  settle(w, b, seen);
  std::vector<std::string> of_c;
  for (const std::string& told : missing_told(seen, room, {&a, &b, &c})) {
    if (told.ends_with("from member 2")) of_c.push_back(told);
  }
  EXPECT_EQ(of_c, (std::vector<std::string>{"1 from member 2", "0 from member 2"}));
  EXPECT_TRUE(shows(b, room, "c1"));
}

// A's m1 and m2 are sealed in one epoch and both answered as not stored.
// The passes send m1 again and the relay takes it; m2 fails once more, a
// commit lands, and m2 is sealed anew in the next epoch, after A's tail
// note. The note claims only what the relay took of A's in the epoch
// before, so B, which read m1, is told of no missing message and shows
// both.
TEST(StreamTail, ATailNoteClaimsNoPostSealedButNeverTaken) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "untaken", {&b, &c});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  w.server->set_fault(RouteId::kPostGroupMessage, test_relay::FaultMode::with_status(503).for_times(2));
  for (const std::string text : {"m1", "m2"}) {
    (void)post_message(*a.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {});
  }
  // The pass sends m1 again (oldest first), which is taken, and then m2,
  // which is answered as not stored again.
  w.server->set_fault(RouteId::kPostGroupMessage,
                      test_relay::FaultMode::with_status(503).from_request(2).for_times(1));
  w.clock->advance(600'000);
  w.mailbox_pass(a);
  w.server->clear_faults();
  ASSERT_EQ(unread_items(b, room).size(), 1u) << "m1 alone was taken";
  ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
  for (int i = 0; i < kPassBound; ++i) {
    w.clock->advance(600'000);
    w.mailbox_pass(a);
  }
  // m1, the commit, A's tail note and m2.
  ASSERT_EQ(unread_items(b, room).size(), 4u);
  std::vector<EngineEvent> seen;
  for (int i = 0; i < kPassBound + 1; ++i) add(seen, w.mailbox_pass(b));
  EXPECT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{});
  EXPECT_EQ(GroupWorld::texts(b, room), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(epoch_of(a, room), epoch_of(b, room));
}

// Items labelled with the epoch after B's are told as not delivered once
// two reads agree. When B reaches that epoch they are worked again and
// what was told is taken back: labels that were junk stay unread,
// messages behind a commit the relay kept back and then served are shown.
// Labels further ahead, which no epoch B reaches next could take back,
// are not counted.
TEST(StreamTail, ALaterEpochCountIsTakenBackOnceThatEpochIsReached) {
  struct Row {
    const char* why;
    bool junk;  // else A's commit is kept from B, then served
    uint64_t ahead;  // the junk's epochs past B's
    std::vector<std::string> told;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"labels posted as junk, then a commit", true, 1, {"3 from someone else", "0 from someone else"}, {"after"}},
      {"labels posted as junk far ahead, then a commit", true, 5, {}, {"after"}},
      {"a commit kept back, then served later",
       false,
       1,
       {"2 from someone else", "0 from someone else"},
       {"after", "m1", "m2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    RoomOfFour w("ahead", 4);
    GroupMember &a = w.a, &b = w.b, &c = w.c, &d = w.d;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;
    const Id16 stream = GroupWorld::record(a, room)->relay_group;
    Bytes commit;
    if (row.junk) {
      for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(w.server->append_group_item(stream, false, label_ahead(b, room, i, row.ahead)).has_value());
      }
    } else {
      ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());
      const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
      ASSERT_EQ(unread.size(), 1u);
      commit = unread[0].message;
      withhold(w, b, unread[0].sequence, -1);
      post(a, room, "m1");
      post(a, room, "m2");
    }
    const std::vector<GroupMember*> people = {&a, &b, &c};
    std::vector<EngineEvent> seen;
    settle(w, b, seen);
    ASSERT_EQ(missing_told(seen, room, people),
              row.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.told[0]});

    if (row.junk) {
      ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());
    } else {
      ASSERT_TRUE(w.server->append_group_item(stream, true, commit).has_value());
    }
    post(a, room, "after");
    settle(w, b, seen);
    EXPECT_EQ(missing_told(seen, room, people), row.told);
    EXPECT_EQ(GroupWorld::texts(b, room), row.shown);
    EXPECT_EQ(epoch_of(a, room), epoch_of(b, room));

    std::vector<EngineEvent> later;
    settle(w, b, later);
    EXPECT_EQ(missing_told(later, room, people), std::vector<std::string>{}) << "taken back once";
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    w.mailbox_pass(b);
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u) << "a quiet pass";
    w.ack_switches[&b]->bend_page = nullptr;
    GroupWorld::check_converged(room, {&a, &b, &c}, "after the later epoch");
  }
}

// store_mark is where m's store stands in its writes.
storage::Store::ChangeMark store_mark(GroupMember& m) {
  auto mark = m.with_session([](UnlockedSession& s) -> EngineResult<storage::Store::ChangeMark> {
    auto read = s.identity().store->change_mark();
    if (!read) return Err(EngineError::storage());
    return *read;
  });
  EXPECT_TRUE(mark.has_value());
  return mark ? *mark : storage::Store::ChangeMark{};
}

// catch_up_once runs m's group pass for room alone, as its mailbox pass
// does.
void catch_up_once(GroupMember& m, const Id16& room) {
  std::vector<EngineEvent> events;
  auto ran = locked(m, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, events, {}); });
  EXPECT_TRUE(ran.has_value());
}

// C posts c1 and c2, and the relay keeps c2 from both of B's devices for
// good. A's commit then takes D out, and C never posts again: C's own
// pass, merging that commit, sends its tail note, and B is told of the one
// message on each device. However the note's first send ends (not taken,
// taken with the reply lost, the device killed after sealing it, refused
// as stale and the group moved on by a further commit, so it is sealed
// anew in the newer epoch and names the epoch two back), it is told once,
// never doubled. Then C's passes are quiet (one read, no write), and C's
// next post goes alone, with no second note.
TEST(StreamTail, ASenderThatNeverPostsAgainSendsItsTailNoteFromItsPass) {
  struct Row {
    const char* why;
    std::optional<FaultMode> fault;  // on C's first send of its note
    bool restart = false;            // C's engine is opened again after it
    bool further_commit = false;     // A commits again before C's next pass
  };
  const Row rows[] = {
      {"taken at once", std::nullopt},
      {"answered 503, not taken", FaultMode::with_status(503).for_times(1)},
      {"taken, the reply lost", FaultMode::handled_then_status(503).for_times(1)},
      {"killed after sealing it", FaultMode::dropped_connection().for_times(1), true},
      {"refused as stale, then a further commit",
       testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1), false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(5);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    GroupMember& d = w[3];
    GroupMember& e = w[4];
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = befriended_room(w, a, {&b, &c, &d, &e}, "quiet", {&b, &b2, &c, &d, &e});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    post(c, room, "c1");
    post(c, room, "c2");
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_EQ(unread.size(), 2u);
    withhold(w, b, unread[1].sequence, -1);
    withhold(w, b2, unread[1].sequence, -1);
    const std::vector<GroupMember*> people = {&a, &b, &c};
    std::vector<EngineEvent> seen_b;
    std::vector<EngineEvent> seen_b2;
    add(seen_b, w.mailbox_pass(b));
    add(seen_b2, w.mailbox_pass(b2));
    ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());

    if (row.fault) w.server->set_fault(RouteId::kPostGroupMessage, *row.fault);
    if (row.restart) {
      // The connection drops under the note's send, and the device with
      // it: the pass ends there, whatever it answers.
      (void)process_inbox(*c.engine);
    } else {
      w.mailbox_pass(c);
    }
    w.server->clear_faults();
    if (row.restart) w.restart(c);
    if (row.further_commit) {
      ASSERT_TRUE(remove_from_group(*a.engine, room, {e.identity}).has_value());
    }
    for (int i = 0; i < kPassBound; ++i) w.mailbox_pass(c);
    for (int i = 0; i < kPassBound; ++i) {
      add(seen_b, w.mailbox_pass(b));
      add(seen_b2, w.mailbox_pass(b2));
    }
    const std::vector<std::string> one = {"1 from member 2"};
    EXPECT_EQ(missing_told(seen_b, room, people), one);
    EXPECT_EQ(missing_told(seen_b2, room, people), one) << "B's second device";
    std::vector<EngineEvent> seen_a;
    settle(w, a, seen_a);
    EXPECT_EQ(missing_told(seen_a, room, people), std::vector<std::string>{}) << "A read both";
    EXPECT_EQ(epoch_of(b, room), epoch_of(c, room));

    // Settled: C's group pass reads the room once and writes nothing.
    catch_up_once(c, room);
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
    const storage::Store::ChangeMark mark = store_mark(c);
    catch_up_once(c, room);
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u) << "a quiet pass";
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage) - posts, 0u) << "a quiet pass";
    EXPECT_EQ(store_mark(c), mark) << "a quiet pass";

    // C's next post of the epoch goes alone: the note was its first.
    const uint64_t before_post = w.server->requests(RouteId::kPostGroupMessage);
    post(c, room, "c3");
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage) - before_post, 1u);
    std::vector<EngineEvent> later;
    EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "c3"); }));
    settle(w, b, later);
    EXPECT_EQ(missing_told(later, room, people), std::vector<std::string>{}) << "told once";
    EXPECT_EQ(GroupWorld::texts(b, room), (std::vector<std::string>{"c1", "c3"}));
    w.ack_switches[&b]->bend_page = nullptr;
    w.ack_switches[&b2]->bend_page = nullptr;
  }
}

// A member that posted nothing, or whose posts the relay has all been
// told of already, sends no note when a commit moves its group on, and
// its passes stay one read with no write.
TEST(StreamTail, AMemberThatPostedNothingSendsNoNote) {
  RoomOfFour w("silent", 4);
  GroupMember &a = w.a, &b = w.b, &c = w.c, &d = w.d;
  ASSERT_TRUE(w.made.has_value());
  const Id16 room = *w.made;
  post(a, room, "a1");
  w.mailbox_pass(b);
  ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());
  // A's own pass sends A's note; B's sends none.
  const std::vector<relay::GroupStreamItem> after_commit = unread_items(c, room);
  const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
  for (int i = 0; i < kPassBound; ++i) w.mailbox_pass(b);
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage) - posts, 0u) << "B posted nothing";
  EXPECT_EQ(unread_items(c, room).size(), after_commit.size());
  catch_up_once(b, room);
  const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
  const storage::Store::ChangeMark mark = store_mark(b);
  catch_up_once(b, room);
  EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u);
  EXPECT_EQ(store_mark(b), mark);
  std::vector<EngineEvent> seen;
  settle(w, c, seen);
  EXPECT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{});
  EXPECT_EQ(GroupWorld::texts(c, room), std::vector<std::string>{"a1"});
}

// MLS keeps the keys of one past epoch, yet a note naming an epoch
// further back is judged by what each reader kept of it as it left it:
// C, away across two of A's commits, sends its note two epochs on; or C
// sends it one epoch on and the relay serves it to B only after a further
// commit. Either way B is told of the messages it never read, once, also
// when the relay kept every one of C's messages of that epoch from B.
TEST(StreamTail, ANoteNamingAnEpochTwoBackIsJudged) {
  struct Row {
    const char* why;
    bool away;      // else the note is sent at once and served to B late
    bool kept_all;  // else B reads c1
  };
  const Row rows[] = {
      {"the sender away across two commits", true, false},
      {"the note served after a further commit", false, false},
      {"the sender away, every message of it kept", true, true},
      {"the note served late, every message of it kept", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(5);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    GroupMember& d = w[3];
    GroupMember& e = w[4];
    const std::optional<Id16> made = befriended_room(w, a, {&b, &c, &d, &e}, "away", {&b, &c, &d, &e});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    post(c, room, "c1");
    post(c, room, "c2");
    post(c, room, "c3");
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_EQ(unread.size(), 3u);
    std::vector<uint64_t> kept = {unread[1].sequence, unread[2].sequence};
    if (row.kept_all) kept.push_back(unread[0].sequence);
    w.ack_switches[&b]->bend_page = [&](std::vector<relay::GroupStreamItem>& page) {
      std::erase_if(page, [&](const relay::GroupStreamItem& i) {
        return std::find(kept.begin(), kept.end(), i.sequence) != kept.end();
      });
    };
    std::vector<EngineEvent> seen;
    add(seen, w.mailbox_pass(b));
    const uint64_t left = epoch_of(b, room);
    ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());
    Bytes note;
    if (!row.away) {
      w.mailbox_pass(c);
      const std::vector<relay::GroupStreamItem> next = unread_items(a, room);
      ASSERT_FALSE(next.empty());
      note = next.back().message;
      kept.push_back(next.back().sequence);
      settle(w, b, seen);
      ASSERT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{}) << "the note not served yet";
    }
    ASSERT_TRUE(remove_from_group(*a.engine, room, {e.identity}).has_value());
    settle(w, b, seen);
    ASSERT_EQ(epoch_of(b, room), left + 2);
    if (row.away) {
      for (int i = 0; i < kPassBound; ++i) w.mailbox_pass(c);
    } else {
      const Id16 stream = GroupWorld::record(a, room)->relay_group;
      ASSERT_TRUE(w.server->append_group_item(stream, false, note).has_value());
    }
    settle(w, b, seen);
    const std::string told = row.kept_all ? "3 from member 2" : "2 from member 2";
    EXPECT_EQ(missing_told(seen, room, {&a, &b, &c}), std::vector<std::string>{told});
    EXPECT_EQ(GroupWorld::texts(b, room), row.kept_all ? std::vector<std::string>{} : std::vector<std::string>{"c1"});
    w.ack_switches[&b]->bend_page = nullptr;
  }
}

// What a member or the relay gains by notes for an epoch two back: C's
// note counts what C itself claims past what B read of it, once; E, added
// at the leaf D held then, claims nothing of D's messages; a second note
// of C's in the same epoch, a note naming its own epoch, and the relay
// serving C's note again, before or after a further commit, tell nothing
// more.
TEST(StreamTail, NotesForOlderEpochsClaimOnlyTheSendersOwnMessages) {
  RoomOfFour w("older", 5);
  GroupMember &a = w.a, &b = w.b, &c = w.c, &d = w.d, &e = w[4];
  ASSERT_TRUE(w.made.has_value());
  const Id16 room = *w.made;
  const Id16 stream = GroupWorld::record(a, room)->relay_group;
  // Sealed past the post path, so that no note of their own goes out.
  for (GroupMember* m : {&c, &d}) {
    ASSERT_TRUE(w.server->append_group_item(stream, false, seal_at_held_epoch(*m, room, "x")).has_value());
  }
  w.mailbox_pass(b);
  const uint64_t first = epoch_of(b, room);
  const uint32_t d_leaf = GroupWorld::group(d, room)->own_leaf();
  ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());
  ASSERT_TRUE(add_to_group(*a.engine, room, {e.identity}).has_value());
  ASSERT_TRUE(passes_until(w, e, [&] { return GroupWorld::record(e, room).has_value(); }));
  ASSERT_EQ(GroupWorld::group(e, room)->own_leaf(), d_leaf) << "E holds the leaf D held";
  for (int i = 0; i < kPassBound; ++i) w.mailbox_pass(c);
  const uint64_t now = epoch_of(e, room);
  ASSERT_EQ(now, first + 2);
  ASSERT_EQ(epoch_of(c, room), now);
  auto note_of = [&](GroupMember& m, uint64_t epoch, uint32_t next) {
    const Bytes sealed = seal_at_held_epoch(m, room, "", encode_tail_note(TailNote{epoch, next}));
    EXPECT_TRUE(w.server->append_group_item(stream, false, sealed).has_value());
    return sealed;
  };
  const Bytes from_c = note_of(c, first, 4);
  note_of(c, first, 9);
  note_of(e, first, 9);
  note_of(a, now, 9);
  std::vector<EngineEvent> seen;
  settle(w, b, seen);
  const std::vector<GroupMember*> people = {&a, &b, &c, &d, &e};
  EXPECT_EQ(missing_told(seen, room, people), std::vector<std::string>{"3 from member 2"});

  ASSERT_TRUE(w.server->append_group_item(stream, false, from_c).has_value());
  settle(w, b, seen);
  ASSERT_TRUE(remove_from_group(*a.engine, room, {e.identity}).has_value());
  ASSERT_TRUE(w.server->append_group_item(stream, false, from_c).has_value());
  settle(w, b, seen);
  EXPECT_EQ(missing_told(seen, room, people), std::vector<std::string>{"3 from member 2"}) << "served again";
  EXPECT_EQ(GroupWorld::texts(b, room), (std::vector<std::string>{"x", "x"}));
}

}  // namespace
}  // namespace orv::engine
