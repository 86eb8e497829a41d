// One hostile answer of the relay about a group's stream, after which the
// relay behaves: a page with an item numbered far ahead, a real commit
// served with a false epoch label, a member's own commit answered
// "accepted" but never stored, and one stored but answered Conflict. Real
// engines over the test relay; each case ends, within a bounded number of
// passes, with every member at one epoch and every honest post shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/relay/limits.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

using namespace stream_testing;

struct Pair {
  ConversationWorld w{2};
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  Id16 room{};

  Pair() {
    w.publish_all();
    w.befriend_all();
    auto made = create_group(*a.engine, {b.identity}, "pair");
    if (!made) {
      ADD_FAILURE() << made.error().code();
      return;
    }
    room = *made;
    w.mailbox_pass(b);
    EXPECT_TRUE(GroupWorld::record(b, room).has_value());
  }
};

// The relay serves b, once, a page whose one item is numbered 2^62. Items
// that do not open never carry the cursor, so the next honest post is read.
TEST(OneBadGroupPage, AnItemNumberedFarAheadThatDoesNotOpenLeavesTheCursor) {
  Pair p;
  post(p.a, p.room, "first");
  ASSERT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "first"); }));
  // A real message b has read already, as the relay could serve it again.
  post(p.a, p.room, "read already");
  const std::vector<relay::GroupStreamItem> unread = unread_items(p.b, p.room);
  ASSERT_EQ(unread.size(), 1u);
  const relay::GroupStreamItem read_before = unread.front();
  ASSERT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "read already"); }));

  struct Row {
    const char* why;
    Bytes message;
    bool commit;
  };
  const Row rows[] = {
      {"junk bytes", Bytes{0x00, 0x01, 0x02}, false},
      {"junk labelled a commit of epoch 0", Bytes{0x00, 0x01, 0x02}, true},
      {"a real message read before, again", read_before.message, false},
      {"a real message read before, labelled a commit of epoch 0", read_before.message, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const uint64_t agreed = GroupWorld::agreed(p.b, p.room);
    p.w.server->set_fault(RouteId::kGetGroupMessages,
                          page_once({relay::GroupStreamItem{kFarAhead, 0, row.commit, row.message}}));
    const std::vector<EngineEvent> events = p.w.mailbox_pass(p.b);
    EXPECT_EQ(GroupWorld::agreed(p.b, p.room), agreed) << "a number one answer gave was taken as agreed";
    for (const EngineEvent& e : events) {
      EXPECT_FALSE(std::holds_alternative<event::CommitRefused>(e)) << "nothing that opened was refused";
    }

    const std::string text = "after row " + std::to_string(n++);
    post(p.a, p.room, text);
    EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, text); }));
    EXPECT_LT(GroupWorld::record(p.b, p.room)->cursor, kFarAhead);
  }
  EXPECT_TRUE(shows(p.b, p.room, "read already")) << "shown once";
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the bad pages");
}

// own_notes counts m's notes for room: its own messages not yet seen back.
size_t own_notes(GroupMember& m, const Id16& room) {
  auto listed = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(own_sent_ns(room)); });
  EXPECT_TRUE(listed.has_value());
  return listed ? listed->size() : 0;
}

// a's own message, once seen back, is served to a again at 2^62. Own items
// are recognised, not opened, so only the echo a waits for moves its cursor;
// a copy served again moves nothing and b's later posts are still shown.
TEST(OneBadGroupPage, AnOwnMessageServedAgainFarAheadLeavesTheCursor) {
  Pair p;
  post(p.a, p.room, "mine");
  EXPECT_EQ(own_notes(p.a, p.room), 1u) << "noted before it left";
  std::vector<relay::GroupStreamItem> unread = unread_items(p.a, p.room);
  ASSERT_EQ(unread.size(), 1u);
  const relay::GroupStreamItem echo = unread.front();
  p.w.mailbox_pass(p.a);
  EXPECT_EQ(GroupWorld::record(p.a, p.room)->cursor, echo.sequence) << "its first echo moves the cursor";
  EXPECT_EQ(own_notes(p.a, p.room), 0u) << "seen back once";

  struct Row {
    const char* why;
    bool commit;
  };
  const Row rows[] = {
      {"served again", false},
      {"served again, labelled a commit of epoch 0", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const uint64_t agreed = GroupWorld::agreed(p.a, p.room);
    p.w.server->set_fault(RouteId::kGetGroupMessages,
                          page_once({relay::GroupStreamItem{kFarAhead, 0, row.commit, echo.message}}));
    p.w.mailbox_pass(p.a);
    EXPECT_EQ(GroupWorld::agreed(p.a, p.room), agreed) << "a copy of an own message moved the agreed position";

    const std::string text = "from b " + std::to_string(n++);
    post(p.b, p.room, text);
    EXPECT_TRUE(passes_until(p.w, p.a, [&] { return shows(p.a, p.room, text); }));
    EXPECT_LT(GroupWorld::record(p.a, p.room)->cursor, kFarAhead);
  }

  // Before its first echo, the same message twice in one page, the second
  // far ahead: the first is taken as the echo, and the number of the copy
  // is never agreed.
  post(p.a, p.room, "twice");
  unread = unread_items(p.a, p.room);
  ASSERT_EQ(unread.size(), 1u);
  const relay::GroupStreamItem first = unread.front();
  p.w.server->set_fault(RouteId::kGetGroupMessages,
                        page_once({first, relay::GroupStreamItem{kFarAhead, 0, false, first.message}}));
  p.w.mailbox_pass(p.a);
  EXPECT_LT(GroupWorld::agreed(p.a, p.room), kFarAhead);
  EXPECT_EQ(own_notes(p.a, p.room), 0u);
  post(p.b, p.room, "after twice");
  EXPECT_TRUE(passes_until(p.w, p.a, [&] { return shows(p.a, p.room, "after twice"); }));
  EXPECT_LT(GroupWorld::record(p.a, p.room)->cursor, kFarAhead);
  ASSERT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "twice"); }));
  EXPECT_TRUE(shows(p.b, p.room, "mine"));
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the own copies");
}

// Items that do not open before and after ones that do, the last far
// ahead: what opened is shown, the far number is never agreed, and the next
// honest read brings the cursor back to the last real item.
TEST(OneBadGroupPage, TheCursorStopsAtTheLastItemThatOpened) {
  Pair p;
  post(p.a, p.room, "one");
  post(p.a, p.room, "two");
  std::vector<relay::GroupStreamItem> items = unread_items(p.b, p.room);
  ASSERT_EQ(items.size(), 2u);
  const uint64_t last_good = items.back().sequence;
  const uint64_t agreed = GroupWorld::agreed(p.b, p.room);
  items.insert(items.begin() + 1, relay::GroupStreamItem{items.front().sequence, 0, true, Bytes{0x07}});
  items.push_back(relay::GroupStreamItem{kFarAhead, 0, false, Bytes{0x01, 0x02}});
  p.w.server->set_fault(RouteId::kGetGroupMessages, page_once(items));
  p.w.mailbox_pass(p.b);
  EXPECT_TRUE(shows(p.b, p.room, "one"));
  EXPECT_TRUE(shows(p.b, p.room, "two"));
  EXPECT_EQ(GroupWorld::agreed(p.b, p.room), agreed);
  p.w.mailbox_pass(p.b);
  EXPECT_EQ(GroupWorld::record(p.b, p.room)->cursor, last_good);
  EXPECT_EQ(GroupWorld::texts(p.b, p.room), (std::vector<std::string>{"one", "two"})) << "shown once";

  // Served for good, the junk item costs a bounded re-read: each pass ends.
  const std::optional<GroupRecord> record = GroupWorld::record(p.a, p.room);
  ASSERT_TRUE(p.w.server->append_group_item(record->relay_group, true, Bytes{0x00, 0x01}).has_value());
  const size_t reads_before = p.w.server->requests(RouteId::kGetGroupMessages);
  p.w.mailbox_pass(p.b);
  p.w.mailbox_pass(p.b);
  EXPECT_LE(p.w.server->requests(RouteId::kGetGroupMessages) - reads_before, 4u) << "two reads a pass at most";
  post(p.a, p.room, "three");
  EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "three"); }));
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the junk");
}

// a's real commit is served to b once with its labels changed. What the
// item is comes from its own framing: b merges it all the same.
TEST(OneBadGroupPage, ARealCommitIsJudgedByItsOwnFramingNotItsLabel) {
  Pair p;
  struct Row {
    const char* why;
    uint64_t epoch;
    bool commit;
  };
  const Row rows[] = {
      {"labelled epoch 0", 0, true},
      {"labelled no commit", 1, false},
      {"labelled neither", 0, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_TRUE(GroupWorld::commit_pending(p.a, p.room).has_value());
    std::vector<relay::GroupStreamItem> items = unread_items(p.b, p.room);
    // The commit, then A's tail note once A has posts of the epoch before
    // taken: the commit alone is served relabelled.
    ASSERT_EQ(items.size(), n == 0 ? 1u : 2u);
    ASSERT_TRUE(items.front().commit);
    items.resize(1);
    items.front().epoch = row.epoch;
    items.front().commit = row.commit;
    p.w.server->set_fault(RouteId::kGetGroupMessages, page_once(items));
    p.w.mailbox_pass(p.b);
    EXPECT_EQ(epoch_of(p.b, p.room), epoch_of(p.a, p.room));

    const std::string text = "after commit " + std::to_string(n++);
    post(p.a, p.room, text);
    EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, text); }));
  }
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the relabelled commits");
}

relay::GroupPostReceipt false_receipt() {
  relay::GroupPostReceipt r;
  r.first = kFarAhead;
  return r;
}

// The relay answers a's commit "accepted" and stores nothing. a does not
// merge what nobody else will see: one attempt ends in Conflict with the
// commit still pending, a's posts still reach b, and the next change
// first sends the pending commit again (the relay holds one commit per
// epoch, so a copy it kept would be refused), which lands, then its own.
TEST(OneBadGroupPage, AnOwnCommitAcceptedButNotStoredIsNotMerged) {
  Pair p;
  const uint64_t epoch = epoch_of(p.a, p.room);
  p.w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::raw_body(false_receipt().to_versioned()).for_times(1));
  auto once = GroupWorld::commit_pending(p.a, p.room);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error(), EngineError::relay(records::RelayErrorCode::kConflict));
  EXPECT_EQ(epoch_of(p.a, p.room), epoch);
  EXPECT_EQ(GroupWorld::record(p.a, p.room)->commit_count, GroupWorld::record(p.b, p.room)->commit_count);

  post(p.a, p.room, "while pending");
  EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "while pending"); }));
  post(p.b, p.room, "from b");
  EXPECT_TRUE(passes_until(p.w, p.a, [&] { return shows(p.a, p.room, "from b"); }));

  ASSERT_TRUE(GroupWorld::commit_pending(p.a, p.room).has_value());
  EXPECT_EQ(epoch_of(p.a, p.room), epoch + 2);
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the lost commit");
}

// The same lie met by the commit routine of a membership change: its next
// attempt makes the change, and everyone, the new member included, ends in
// one state.
TEST(OneBadGroupPage, AMembershipChangeSurvivesAnAcceptedCommitNeverStored) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*a.engine, {b.identity}, "trio");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);

  const size_t posts_before = w.server->requests(RouteId::kPostGroupCommit);
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::raw_body(false_receipt().to_versioned()).for_times(1));
  auto added = add_to_group(*a.engine, room, {c.identity});
  ASSERT_TRUE(added.has_value()) << added.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit) - posts_before, 2u) << "the lie, then the stored commit";
  EXPECT_FALSE(GroupWorld::group(a, room)->pending_commit());
  ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  w.mailbox_pass(b);
  EXPECT_EQ(GroupWorld::members(b, room).size(), 3u);
  GroupWorld::check_converged(room, {&a, &b, &c}, "after the lost add");
}

// The relay stores a's commit but leaves it out of the one read that
// follows: the commit routine does not make the change twice, and finishes
// once the commit comes back.
TEST(OneBadGroupPage, AnOwnCommitServedLateIsMergedOnceAndTheChangeNotRepeated) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*a.engine, {b.identity}, "trio");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);

  testing::AckSwitch& acks = *w.ack_switches[&a];
  acks.before_call = [&](RouteId route) {
    if (route == RouteId::kPostGroupCommit) w.server->set_fault(RouteId::kGetGroupMessages, page_once({}));
  };
  const size_t posts_before = w.server->requests(RouteId::kPostGroupCommit);
  auto added = add_to_group(*a.engine, room, {c.identity});
  acks.before_call = nullptr;
  ASSERT_TRUE(added.has_value()) << added.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit) - posts_before, 1u);
  EXPECT_FALSE(GroupWorld::group(a, room)->pending_commit());
  ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  w.mailbox_pass(b);
  GroupWorld::check_converged(room, {&a, &b, &c}, "after the late echo");
}

// post_junk posts n items of bytes that are no MLS message to room's
// stream as m, with the epoch's post key, as a member posting junk could.
void post_junk(GroupMember& m, const Id16& room, size_t n) {
  auto posted = locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    GroupHandle h = ORV_TRY(open_group(e, s, room));
    auto keys = group_epoch_keys(h.group);
    if (!keys) return Err(EngineError::crypto());
    for (size_t i = 0; i < n; ++i) {
      const Bytes junk{0x00, 0x9a, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
      auto sent = e.relay().post_group_message({}, h.record.relay_group, keys->post.span(), junk);
      if (!sent) return Err(engine_error_from_relay(sent.error()));
    }
    return Ok();
  });
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
}

// post_unnoted seals n messages as m and posts them without a note of
// their echo, as when their notes were trimmed: m cannot tell them from
// copies served again and passes them over; the others open them.
void post_unnoted(GroupMember& m, const Id16& room, size_t n) {
  auto posted = locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    GroupHandle h = ORV_TRY(open_group(e, s, room));
    auto keys = group_epoch_keys(h.group);
    if (!keys) return Err(EngineError::crypto());
    std::vector<Bytes> sealed;
    for (size_t i = 0; i < n; ++i) {
      auto one = h.group.encrypt_application(h.context.device.signer, Bytes{0x5a, static_cast<uint8_t>(i)});
      if (!one) return Err(EngineError::crypto());
      sealed.push_back(std::move(one).value());
    }
    storage::WriteBatch batch;
    if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    ORV_TRY(save_mls_state(e, h.context, batch));
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    for (const Bytes& message : sealed) {
      auto sent = e.relay().post_group_message({}, h.record.relay_group, keys->post.span(), message);
      if (!sent) return Err(engine_error_from_relay(sent.error()));
    }
    return Ok();
  });
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
}

// More than a page of items that b cannot open, then an honest post: b
// reads on past them within its pass and shows the honest post. A hostile
// page whose junk ends at 2^62 is never agreed, and costs only that pass.
TEST(OneBadGroupPage, PagesOfItemsThatDoNotOpenHoldNoStream) {
  Pair p;
  post(p.a, p.room, "before");
  ASSERT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "before"); }));
  const size_t run = 2 * relay::kPageItemLimit + 50;

  struct Row {
    const char* why;
    bool junk;  // else b's own messages without notes
  };
  const Row rows[] = {
      {"a member posts junk", true},
      {"b's own messages whose notes are gone", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.junk) {
      post_junk(p.a, p.room, run);
    } else {
      post_unnoted(p.b, p.room, run);
    }
    const uint64_t cursor = GroupWorld::record(p.b, p.room)->cursor;
    p.w.mailbox_pass(p.b);
    EXPECT_LE(GroupWorld::agreed(p.b, p.room), cursor) << "agreed on one answer";

    const std::string text = "honest " + std::to_string(n++);
    post(p.a, p.room, text);
    EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, text); }));
    EXPECT_TRUE(passes_until(p.w, p.a, [&] { return shows(p.a, p.room, text); }));
    const std::vector<relay::GroupStreamItem> left = unread_items(p.b, p.room);
    EXPECT_TRUE(left.empty()) << left.size() << " items still after b's cursor";
  }

  // A full page of junk, the last numbered 2^62, served once: the scan
  // that it carries far ahead ends with the pass.
  std::vector<relay::GroupStreamItem> hostile;
  const uint64_t cursor = GroupWorld::record(p.b, p.room)->cursor;
  for (size_t i = 1; i < relay::kPageItemLimit; ++i) hostile.push_back({cursor + i, 0, false, Bytes{0x01, 0x02}});
  hostile.push_back({kFarAhead, 0, false, Bytes{0x01, 0x02}});
  p.w.server->set_fault(RouteId::kGetGroupMessages, page_once(hostile));
  p.w.mailbox_pass(p.b);
  EXPECT_LE(GroupWorld::agreed(p.b, p.room), cursor);
  post(p.a, p.room, "after the far page");
  EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "after the far page"); }));
  EXPECT_LT(GroupWorld::record(p.b, p.room)->cursor, kFarAhead);
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the runs");
}

// delay_reads has every stream read of m answered with an empty page while
// `on` holds: the relay serving m's own commit later than m asks.
void delay_reads(ConversationWorld& w, GroupMember& m, const bool& on) {
  w.ack_switches[&m]->before_call = [&w, &on](RouteId route) {
    if (on && route == RouteId::kGetGroupMessages) w.server->set_fault(RouteId::kGetGroupMessages, page_once({}));
  };
}

// The relay stores a's commit but serves it to a only after a's next
// commit attempt is over. That attempt must not give up the commit the
// relay holds: once it is served, a merges it, sits in the epoch everyone
// else is in, and posts reach everyone.
TEST(OneBadGroupPage, AnOwnCommitServedAfterTheNextAttemptIsStillMerged) {
  Pair p;
  const uint64_t epoch = epoch_of(p.a, p.room);
  bool delaying = true;
  delay_reads(p.w, p.a, delaying);
  auto first = GroupWorld::commit_pending(p.a, p.room);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), EngineError::relay(records::RelayErrorCode::kConflict)) << "accepted, not seen";
  auto second = GroupWorld::commit_pending(p.a, p.room);
  EXPECT_FALSE(second.has_value()) << "the first is still to come";
  EXPECT_TRUE(GroupWorld::group(p.a, p.room)->pending_commit()) << "kept for its echo";
  delaying = false;

  ASSERT_TRUE(passes_until(p.w, p.b, [&] { return epoch_of(p.b, p.room) == epoch + 1; }));
  ASSERT_TRUE(passes_until(p.w, p.a, [&] { return epoch_of(p.a, p.room) == epoch + 1; }));
  EXPECT_FALSE(GroupWorld::group(p.a, p.room)->pending_commit());
  post(p.a, p.room, "from a");
  EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "from a"); }));
  post(p.b, p.room, "from b");
  EXPECT_TRUE(passes_until(p.w, p.a, [&] { return shows(p.a, p.room, "from b"); }));
  // The next change starts from the epoch everyone is in.
  ASSERT_TRUE(GroupWorld::commit_pending(p.a, p.room).has_value());
  EXPECT_EQ(epoch_of(p.a, p.room), epoch + 2);
  p.w.ack_switches[&p.a]->before_call = nullptr;
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the late echo");
}

// The same for a membership change whose commit is served back only after
// all its attempts: the relay holds it, so it is answered as unclear, never
// as failed, and once the commit is served a merges it, the new member gets
// its Welcome and all three converge.
TEST(OneBadGroupPage, AMembershipChangeServedBackAfterItsAttemptsStillLands) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*a.engine, {b.identity}, "trio");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);

  bool delaying = true;
  delay_reads(w, a, delaying);
  const size_t posts_before = w.server->requests(RouteId::kPostGroupCommit);
  auto added = add_to_group(*a.engine, room, {c.identity});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), EngineError::relay_unreachable()) << "told failed, yet it lands";
  EXPECT_LE(w.server->requests(RouteId::kPostGroupCommit) - posts_before, static_cast<size_t>(kCommitAttempts));
  delaying = false;

  ASSERT_TRUE(passes_until(w, a, [&] { return GroupWorld::members(a, room).size() == 3; }));
  ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  ASSERT_TRUE(passes_until(w, b, [&] { return GroupWorld::members(b, room).size() == 3; }));
  w.ack_switches[&a]->before_call = nullptr;
  GroupWorld::check_converged(room, {&a, &b, &c}, "after the late add");
}

// stored_but_conflict has the relay store the next commit posted, then
// answer it Conflict, once.
FaultMode stored_but_conflict() {
  return FaultMode::handled_then_status(409, relay::encode_refusal(records::RelayErrorCode::kConflict, "stale"))
      .for_times(1);
}

// The relay stores a's commit and answers Conflict. The answer cannot be
// checked, so a keeps the commit pending: when the stream serves it back,
// a merges it, sits in the epoch b moved to, and posts reach everyone.
TEST(OneBadGroupPage, AnOwnCommitStoredButAnsweredConflictIsStillMerged) {
  Pair p;
  const uint64_t epoch = epoch_of(p.a, p.room);
  p.w.server->set_fault(RouteId::kPostGroupCommit, stored_but_conflict());
  auto once = GroupWorld::commit_pending(p.a, p.room);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error(), EngineError::relay(records::RelayErrorCode::kConflict));
  EXPECT_TRUE(GroupWorld::group(p.a, p.room)->pending_commit()) << "kept for its echo";

  ASSERT_TRUE(passes_until(p.w, p.b, [&] { return epoch_of(p.b, p.room) == epoch + 1; }));
  ASSERT_TRUE(passes_until(p.w, p.a, [&] { return epoch_of(p.a, p.room) == epoch + 1; }));
  EXPECT_FALSE(GroupWorld::group(p.a, p.room)->pending_commit());
  EXPECT_EQ(GroupWorld::record(p.a, p.room)->commit_count, GroupWorld::record(p.b, p.room)->commit_count);
  post(p.a, p.room, "from a");
  EXPECT_TRUE(passes_until(p.w, p.b, [&] { return shows(p.b, p.room, "from a"); }));
  post(p.b, p.room, "from b");
  EXPECT_TRUE(passes_until(p.w, p.a, [&] { return shows(p.a, p.room, "from b"); }));
  // The next change starts from the epoch everyone is in.
  ASSERT_TRUE(GroupWorld::commit_pending(p.a, p.room).has_value());
  EXPECT_EQ(epoch_of(p.a, p.room), epoch + 2);
  GroupWorld::check_converged(p.room, {&p.a, &p.b}, "after the false Conflict");
}

// The same answer met by the commit routine of a membership change: its
// next attempt's catch-up finds the commit served back and is done, without
// making the change twice, and the new member joins by its Welcome.
TEST(OneBadGroupPage, AMembershipChangeStoredButAnsweredConflictLands) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*a.engine, {b.identity}, "trio");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);

  const size_t posts_before = w.server->requests(RouteId::kPostGroupCommit);
  w.server->set_fault(RouteId::kPostGroupCommit, stored_but_conflict());
  auto added = add_to_group(*a.engine, room, {c.identity});
  ASSERT_TRUE(added.has_value()) << added.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit) - posts_before, 1u) << "stored once, not made again";
  EXPECT_FALSE(GroupWorld::group(a, room)->pending_commit());
  ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  ASSERT_TRUE(passes_until(w, b, [&] { return GroupWorld::members(b, room).size() == 3; }));
  GroupWorld::check_converged(room, {&a, &b, &c}, "after the false Conflict");
}

// Two members commit at once: b's commit, made before a's reached it, meets
// the relay's honest Conflict. b keeps it only until its next catch-up,
// where a's commit of that epoch takes its place; the routine's next
// attempt then makes b's change on top, and all three end in one state.
TEST(OneBadGroupPage, AnHonestConflictGivesWayToTheWinnerAndTheRetryLands) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*a.engine, {b.identity}, "trio");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);
  const uint64_t epoch = epoch_of(a, room);

  // a commits just before b's first post reaches the relay.
  bool raced = false;
  w.ack_switches[&b]->before_call = [&](RouteId route) {
    if (route != RouteId::kPostGroupCommit || raced) return;
    raced = true;
    EXPECT_TRUE(GroupWorld::commit_pending(a, room).has_value());
  };
  const size_t posts_before = w.server->requests(RouteId::kPostGroupCommit);
  auto added = add_to_group(*b.engine, room, {c.identity});
  w.ack_switches[&b]->before_call = nullptr;
  ASSERT_TRUE(raced);
  ASSERT_TRUE(added.has_value()) << added.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit) - posts_before, 3u)
      << "a's, b's refused one, b's retry";
  EXPECT_FALSE(GroupWorld::group(b, room)->pending_commit());
  EXPECT_EQ(epoch_of(b, room), epoch + 2) << "a's commit, then b's";

  ASSERT_TRUE(passes_until(w, a, [&] { return epoch_of(a, room) == epoch + 2; }));
  ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  EXPECT_EQ(GroupWorld::members(a, room).size(), 3u);
  post(b, room, "from b");
  EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "from b"); }));
  EXPECT_TRUE(passes_until(w, c, [&] { return shows(c, room, "from b"); }));
  GroupWorld::check_converged(room, {&a, &b, &c}, "after the race");
}

// Each room keeps its own notes: a send lists only its room's, the cap
// trims only its room's, and a note kept in the one namespace of earlier
// versions still has its echo move the cursor, once.
TEST(OneBadGroupPage, OwnMessageNotesAreKeptPerRoom) {
  Pair p;
  auto other = create_group(*p.a.engine, {p.b.identity}, "other");
  ASSERT_TRUE(other.has_value()) << other.error().code();
  post(p.a, *other, "elsewhere");
  EXPECT_EQ(own_notes(p.a, *other), 1u);

  // Past the cap in one room, its oldest notes go; the other room's stay.
  auto noted = locked(p.a, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    for (size_t i = 0; i < kMaxOwnSentPerRoom + 3; ++i) {
      storage::WriteBatch batch;
      const Bytes message{0x11, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
      ORV_TRY(await_own_echo(*s.identity().store, batch, p.room, message, e.now_ms() + i));
      if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    }
    return Ok();
  });
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(own_notes(p.a, p.room), kMaxOwnSentPerRoom);
  EXPECT_EQ(own_notes(p.a, *other), 1u);

  // A message noted the old way, in the shared namespace.
  const std::string text = "noted before";
  auto legacy = locked(p.a, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    GroupHandle h = ORV_TRY(open_group(e, s, p.room));
    auto keys = group_epoch_keys(h.group);
    if (!keys) return Err(EngineError::crypto());
    auto sealed = h.group.encrypt_application(h.context.device.signer, Bytes(text.begin(), text.end()));
    if (!sealed) return Err(EngineError::crypto());
    storage::WriteBatch batch;
    if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    ORV_TRY(save_mls_state(e, h.context, batch));
    Bytes key(p.room.begin(), p.room.end());
    const std::array<uint8_t, 32> digest = crypto::blake3(*sealed);
    key.insert(key.end(), digest.begin(), digest.end());
    batch.add_put(kOwnSentNs, key, Bytes(8, 0x01));
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    auto sent = e.relay().post_group_message({}, h.record.relay_group, keys->post.span(), *sealed);
    if (!sent) return Err(engine_error_from_relay(sent.error()));
    return Ok();
  });
  ASSERT_TRUE(legacy.has_value());
  const std::vector<relay::GroupStreamItem> unread = unread_items(p.a, p.room);
  ASSERT_EQ(unread.size(), 1u);
  p.w.mailbox_pass(p.a);
  EXPECT_EQ(GroupWorld::record(p.a, p.room)->cursor, unread.front().sequence) << "the old note counts";
  auto left = p.a.with_session([](UnlockedSession& s) { return s.identity().store->kv_list(kOwnSentNs); });
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty()) << "seen back, the old note goes";
}

}  // namespace
}  // namespace orv::engine
