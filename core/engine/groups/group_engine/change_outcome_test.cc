// A membership change whose commit the relay answers with a failure, kept
// or not, or whose answer is lost: the caller is told what the change
// became whenever the stream can say, a change told as failed never lands
// at the user's next, unrelated change, one that lands later is told by
// the members it changed, and one that can no longer land is told as not
// made. A commit answered only unclearly is never dropped because the
// stream did not show it, as a relay may keep it and leave it out of the
// committer's reads alone: it is sent again as it was. Every member ends in
// one epoch, the committer reading on. Real engines over the test relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/engine/testing/killing_relay.h"
#include "core/relay/http_client.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

bool in_group(GroupMember& m, const Id16& room, const Key32& who) {
  std::optional<mls::Group> g = GroupWorld::group(m, room);
  if (!g || !g->active()) return false;
  const std::vector<Key32> members = group_member_identities(*g);
  return std::find(members.begin(), members.end(), who) != members.end();
}

// naming counts the events that tell `who` as added (or removed), made or
// not made.
int naming(const std::vector<EngineEvent>& events, const Key32& who, bool added, bool made) {
  int n = 0;
  for (const EngineEvent& e : events) {
    const auto* changed = std::get_if<event::GroupMembersChanged>(&e);
    if (changed == nullptr || changed->made != made) continue;
    const std::vector<Key32>& list = added ? changed->added : changed->removed;
    if (std::find(list.begin(), list.end(), who) != list.end()) ++n;
  }
  return n;
}

bool names(const std::vector<EngineEvent>& events, const Key32& who, bool added) {
  return naming(events, who, added, /*made=*/true) > 0;
}

// expect_e_and_f checks that each of `devices` (named by who) shows E in
// room exactly when e_in and F exactly when f_in, and so do E's and F's own
// devices; it answers the devices then in the room: `devices`, then E and
// F when in.
template <typename Who>
std::vector<GroupMember*> expect_e_and_f(const Id16& room, std::vector<GroupMember*> devices, GroupMember& e, bool e_in,
                                         GroupMember& f, bool f_in, Who who) {
  for (GroupMember* m : devices) {
    EXPECT_EQ(in_group(*m, room, e.identity), e_in) << "E on " << who(m);
    EXPECT_EQ(in_group(*m, room, f.identity), f_in) << "F on " << who(m);
  }
  EXPECT_EQ(in_group(e, room, e.identity), e_in) << "E's own device";
  EXPECT_EQ(in_group(f, room, f.identity), f_in) << "F's own device";
  if (e_in) devices.push_back(&e);
  if (f_in) devices.push_back(&f);
  return devices;
}

// heard takes every event the subscription holds.
std::vector<EngineEvent> heard(EngineEventSubscription& sub) {
  std::vector<EngineEvent> out;
  for (auto got = sub.try_recv(); got.has_value(); got = sub.try_recv()) {
    if (auto* e = std::get_if<0>(&*got)) out.push_back(std::move(*e));
  }
  return out;
}

// busy is the body of a relay's refusal as Internal.
Bytes busy() { return relay::encode_refusal(records::RelayErrorCode::kInternal, "busy"); }

// add_left_unclear has a add e while the relay answers the add's commit
// post 503 without storing it and the read after it 503 too, leaving the
// add unclear; answers what the add answered.
EngineResult<void> add_left_unclear(ConversationWorld& w, GroupMember& a, const Id16& room, GroupMember& e) {
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(1));
  w.ack_switches[&a]->before_call = [&w](RouteId route) {
    if (route == RouteId::kPostGroupCommit) {
      w.server->set_fault(RouteId::kGetGroupMessages, FaultMode::with_status(503).for_times(1));
    }
  };
  auto add = add_to_group(*a.engine, room, {e.identity});
  w.ack_switches[&a]->before_call = nullptr;
  w.server->clear_faults();
  return add;
}

// ThreeInARoom: A has made a room of B and F, leaving E out.
struct ThreeInARoom : ConversationWorld {
  ThreeInARoom()
      : ConversationWorld(4), a((*this)[0]), b((*this)[1]), f((*this)[2]), e((*this)[3]),
        made(stream_testing::befriended_room(*this, a, {&b, &f}, "room", {&b, &f})) {}
  GroupMember& a;
  GroupMember& b;
  GroupMember& f;
  GroupMember& e;
  const std::optional<Id16> made;
};

// TwoPairsRoom: A and B on two devices each, F and E; A has made a room
// of A's second device, both of B's and F, leaving E out.
struct TwoPairsRoom : ConversationWorld {
  TwoPairsRoom()
      : ConversationWorld(4), a((*this)[0]), b((*this)[1]), f((*this)[2]), e((*this)[3]), a2(add_device("", &a)),
        b2(add_device("", &b)),
        made(stream_testing::befriended_room(*this, a, {&b, &f}, "room", {&a2, &b, &b2, &f})) {}
  GroupMember& a;
  GroupMember& b;
  GroupMember& f;
  GroupMember& e;
  GroupMember& a2;
  GroupMember& b2;
  const std::optional<Id16> made;
};

// device_names names A, A's second device, B and B's second device.
auto device_names(GroupMember& a, GroupMember& a2, GroupMember& b) {
  return [&a, &a2, &b](GroupMember* m) {
    return m == &a ? "A" : m == &a2 ? "A's second device" : m == &b ? "B" : "B's second device";
  };
}

// expect_no_welcome_waiting checks that m holds no Welcome still to be sent.
void expect_no_welcome_waiting(GroupMember& m) {
  auto welcome_rows =
      m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kPendingWelcomeNs); });
  ASSERT_TRUE(welcome_rows.has_value());
  for (const auto& entry : *welcome_rows) EXPECT_TRUE(entry.value.empty()) << "a Welcome left waiting";
}

// post_read_once has `from` post `text` in the room and checks that each
// of `readers`, after its pass, shows it exactly once (`what` names it).
void post_read_once(ConversationWorld& w, GroupMember& from, const Id16& room, const std::string& text,
                    std::vector<GroupMember*> readers, const char* what = "") {
  ASSERT_TRUE(post_message(*from.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {}).has_value());
  for (GroupMember* m : readers) {
    w.mailbox_pass(*m);
    const std::vector<std::string> texts = GroupWorld::texts(*m, room);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 1) << what;
  }
}

// stored_but_stale_once has the relay store the next commit posted and
// still refuse it as stale.
FaultMode stored_but_stale_once() {
  return FaultMode::handled_then_status(409, relay::encode_refusal(records::RelayErrorCode::kConflict, "stale"))
      .for_times(1);
}

FaultMode empty_pages(uint32_t times) {
  return FaultMode::raw_body(relay::GroupStreamPage{}.to_versioned()).for_times(times);
}

// add_told_not_made has a add e while the relay stores the add's commit
// but answers 503 and leaves it out of the two reads after it, refuses the
// copy sent again as stale, and refuses the read under its epoch's key as
// Unauthorized; answers what the add answered.
EngineResult<void> add_told_not_made(ConversationWorld& w, GroupMember& a, const Id16& room, GroupMember& e) {
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::handled_then_status(503).for_times(1));
  w.ack_switches[&a]->before_call = [&w, posts = 0](RouteId route) mutable {
    if (route != RouteId::kPostGroupCommit) return;
    ++posts;
    if (posts == 1) w.server->set_fault(RouteId::kGetGroupMessages, empty_pages(2));
    if (posts == 2) {
      w.server->set_fault(RouteId::kGetGroupMessages,
                          testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1));
    }
  };
  auto add = add_to_group(*a.engine, room, {e.identity});
  w.ack_switches[&a]->before_call = nullptr;
  w.server->clear_faults();
  return add;
}

TEST(ChangeOutcome, AChangeToldAsFailedNeverLandsAtTheNextChangeAndOneThatLandsIsTold) {
  enum class First { kAddE, kRemoveF };
  struct Row {
    const char* why;
    First first;
    FaultMode fault;
    // The stream leaves the commit out of this many reads of the committer
    // that follow the post (answering them with an empty page).
    uint32_t echo_late;
    // The read that follows the post fails, so that the commit's fate is
    // not known until the stream is read again.
    bool read_fails;
    bool answered_ok;  // what the first change answers
    bool made;         // whether it took effect in the end
  };
  const Row rows[] = {
      {"add answered 503, not stored: sent again, made, and told so", First::kAddE,
       FaultMode::with_status(503).for_times(1), 0, false, true, true},
      {"removal answered 503, not stored: sent again, made, and told so", First::kRemoveF,
       FaultMode::with_status(503).for_times(1), 0, false, true, true},
      {"add answered 503 but stored: made, and told so", First::kAddE,
       FaultMode::handled_then_status(503).for_times(1), 0, false, true, true},
      {"add answered 503, stored, and left out of the read after it: made, and told so", First::kAddE,
       FaultMode::handled_then_status(503).for_times(1), 1, false, true, true},
      {"removal answered 503, stored, and left out of the read after it: made, and told so", First::kRemoveF,
       FaultMode::handled_then_status(503).for_times(1), 1, false, true, true},
      {"add answered 503, stored, and left out of two reads: unclear, the copy refused as stale, then told made "
       "by its echo",
       First::kAddE, FaultMode::handled_then_status(503).for_times(1), 2, false, false, true},
      {"removal answered 503, stored, and left out of two reads: unclear, the copy refused as stale, then told "
       "made by its echo",
       First::kRemoveF, FaultMode::handled_then_status(503).for_times(1), 2, false, false, true},
      {"removal whose reply was lost: made, and told so", First::kRemoveF,
       FaultMode::dropped_connection().for_times(1), 0, false, true, true},
      {"add whose reply was lost and whose echo comes late: unclear, then told by name", First::kAddE,
       FaultMode::dropped_connection().for_times(1), 1, false, false, true},
      {"add answered 503, not stored, its read failing: unclear, then sent again and told made at the next change",
       First::kAddE, FaultMode::with_status(503).for_times(1), 0, true, false, true},
      {"removal answered 503, not stored, its read failing: unclear, then sent again and told made at the next "
       "change",
       First::kRemoveF, FaultMode::with_status(503).for_times(1), 0, true, false, true},
      // A refusal that names a reason says no more of what the relay kept
      // than a bare 503, so it is told as unclear as well, never as failed.
      {"add refused as Internal but stored, and left out of two reads: unclear, then told made by its echo",
       First::kAddE, FaultMode::handled_then_status(500, busy()).for_times(1), 2, false, false, true},
      {"removal refused as Internal, not stored, its read failing: unclear, then sent again and told made at the "
       "next change",
       First::kRemoveF, FaultMode::with_status(500, busy()).for_times(1), 0, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(4);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& f = w[2];
    GroupMember& e = w[3];
    // B reads on two devices.
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b, &f}, "room", {&b, &b2, &f});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(in_group(b, room, f.identity));
    ASSERT_TRUE(in_group(b2, room, f.identity));

    auto sub = subscribe_engine_events(*a.engine);
    w.server->set_fault(RouteId::kPostGroupCommit, row.fault);
    if (row.echo_late > 0 || row.read_fails) {
      w.ack_switches[&a]->before_call = [&w, &row, armed = false](RouteId route) mutable {
        if (route != RouteId::kPostGroupCommit || armed) return;
        armed = true;
        w.server->set_fault(RouteId::kGetGroupMessages, row.echo_late > 0 ? empty_pages(row.echo_late)
                                                                           : FaultMode::with_status(503).for_times(1));
      };
    }
    const auto first = row.first == First::kAddE ? add_to_group(*a.engine, room, {e.identity})
                                                 : remove_from_group(*a.engine, room, {f.identity});
    w.ack_switches[&a]->before_call = nullptr;
    w.server->clear_faults();
    EXPECT_EQ(first.has_value(), row.answered_ok) << (first ? "ok" : first.error().code());
    if (!first) {
      EXPECT_EQ(first.error(), EngineError::relay_unreachable()) << "a change that may land told as failed";
    }

    const bool adds = row.first == First::kAddE;
    const Key32& changed = adds ? e.identity : f.identity;
    const std::vector<EngineEvent> answered = heard(sub);
    if (!row.made && !row.read_fails) {
      EXPECT_EQ(naming(answered, changed, adds, /*made=*/false), 1) << "undone with the answer, told not made";
    }

    // The next pass tells a late echo by name.
    w.mailbox_pass(a);
    const std::vector<EngineEvent> events = heard(sub);
    if (row.made && !row.answered_ok && !row.read_fails) {
      EXPECT_TRUE(names(events, changed, adds)) << "landed after the answer, unnamed";
    }

    // The user's next, unrelated change.
    const auto next = row.first == First::kAddE ? remove_from_group(*a.engine, room, {f.identity})
                                                : add_to_group(*a.engine, room, {e.identity});
    ASSERT_TRUE(next.has_value()) << next.error().code();
    for (GroupMember* m : {&a, &b, &b2, &e, &f}) {
      w.mailbox_pass(*m);
      w.mailbox_pass(*m);
    }
    // What the change became is told once, and never both ways.
    std::vector<EngineEvent> all = answered;
    all.insert(all.end(), events.begin(), events.end());
    for (EngineEvent& ev : heard(sub)) all.push_back(std::move(ev));
    EXPECT_EQ(naming(all, changed, adds, /*made=*/false), row.made ? 0 : 1) << "told not made";
    if (!row.made) {
      EXPECT_FALSE(names(all, changed, adds)) << "not made, yet told made";
    } else {
      EXPECT_TRUE(names(all, changed, adds)) << "made, yet never told so";
    }

    const bool e_in = row.first == First::kAddE ? row.made : true;
    const bool f_in = row.first == First::kAddE ? false : !row.made;
    auto who = [&](GroupMember* m) { return m == &a ? "A" : m == &b ? "B" : "B's second device"; };
    const std::vector<GroupMember*> in = expect_e_and_f(room, {&a, &b, &b2}, e, e_in, f, f_in, who);

    const std::string text = "after both changes";
    ASSERT_TRUE(post_message(*a.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {}).has_value());
    for (GroupMember* m : {&b, &b2, &e, &f}) w.mailbox_pass(*m);
    auto shown = [&](GroupMember& m) {
      const std::vector<std::string> texts = GroupWorld::texts(m, room);
      return std::count(texts.begin(), texts.end(), text) == 1;
    };
    EXPECT_TRUE(shown(b));
    EXPECT_TRUE(shown(b2)) << "B's second device";
    EXPECT_EQ(shown(e), e_in) << "E reads on exactly when it is in";
    EXPECT_EQ(shown(f), f_in) << "F reads on exactly when it is in";
    GroupWorld::check_converged(room, in, "after both changes");

    // A keeps reading the room: another member's later post reaches it.
    const std::string reply = "from B after both changes";
    ASSERT_TRUE(post_message(*b.engine, room, Bytes(reply.begin(), reply.end()), std::nullopt, {}).has_value());
    w.mailbox_pass(a);
    const std::vector<std::string> on_a = GroupWorld::texts(a, room);
    EXPECT_EQ(std::count(on_a.begin(), on_a.end(), reply), 1) << "B's post on A";
  }
}

// last_commit_posted is the commit of the last commit post the relay
// received, as a relay that keeps what it is sent would hold it.
Bytes last_commit_posted(ConversationWorld& w) {
  Bytes out;
  for (const test_relay::RecordedRequest& r : w.server->recorded_requests()) {
    if (r.route != RouteId::kPostGroupCommit) continue;
    auto decoded = relay::GroupCommit::from_versioned(ByteView(r.body.data(), r.body.size()));
    if (decoded) out = decoded->commit;
  }
  return out;
}

// A change answered 503 whose commit the relay then leaves out of every
// read of the committer's for a while, or never stores at all while
// saying, for the copy sent again, that it did. The relay's word on the
// epoch the commit leads to settles it within the change: a relay that
// holds that epoch holds the commit, which stays pending and is told made
// when it is served; a relay that does not can never let it land, so it is
// dropped and told not made with the answer. A copy the relay serves
// afterwards, once the user's next change moved the epoch on, is refused
// by every device. Every device shows the members as told.
TEST(ChangeOutcome, AnUnclearCommitTheRelayHidesOrNeverStoredEndsToldAsWhatItBecame) {
  enum class Lie { kHidden, kFalseConflict, kFalseReceipt };
  struct Row {
    const char* why;
    bool adds;  // else F is removed
    Lie lie;
    uint32_t hidden_reads;  // reads of the committer answered with an empty page
    bool made;
  };
  const Row rows[] = {
      {"an add stored and hidden from two reads: unclear, then made when served", true, Lie::kHidden, 2, true},
      {"an add stored and hidden from three reads: unclear, then made when served", true, Lie::kHidden, 3, true},
      {"a removal stored and hidden from three reads: unclear, then made when served", false, Lie::kHidden, 3, true},
      {"an add never stored, its copy refused as stale: not made", true, Lie::kFalseConflict, 0, false},
      {"a removal never stored, its copy refused as stale: not made", false, Lie::kFalseConflict, 0, false},
      {"an add never stored, its copy answered as taken: not made", true, Lie::kFalseReceipt, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(4);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& f = w[2];
    GroupMember& e = w[3];
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b, &f}, "room", {&b, &b2, &f});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(in_group(b2, room, f.identity));
    GroupMember& changed = row.adds ? e : f;

    auto sub = subscribe_engine_events(*a.engine);
    if (row.lie == Lie::kHidden) {
      w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::handled_then_status(503).for_times(1));
    } else {
      w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(1));
    }
    w.ack_switches[&a]->before_call = [&w, &row, posts = 0](RouteId route) mutable {
      if (route != RouteId::kPostGroupCommit) return;
      if (++posts == 1) {
        if (row.hidden_reads > 0) w.server->set_fault(RouteId::kGetGroupMessages, empty_pages(row.hidden_reads));
        return;
      }
      // The copy sent again, which this relay never stores.
      if (posts == 2 && row.lie == Lie::kFalseConflict) {
        w.server->set_fault(RouteId::kPostGroupCommit,
                            FaultMode::with_status(409, relay::encode_refusal(records::RelayErrorCode::kConflict,
                                                                              "stale commit"))
                                .for_times(1));
      } else if (posts == 2 && row.lie == Lie::kFalseReceipt) {
        w.server->set_fault(RouteId::kPostGroupCommit,
                            FaultMode::raw_body(relay::GroupPostReceipt{999, 99}.to_versioned()).for_times(1));
      }
    };
    w.server->clear_recorded_requests();
    const auto first = row.adds ? add_to_group(*a.engine, room, {e.identity})
                                : remove_from_group(*a.engine, room, {f.identity});
    w.ack_switches[&a]->before_call = nullptr;
    w.server->clear_faults();
    const Bytes commit = last_commit_posted(w);
    ASSERT_FALSE(commit.empty());
    ASSERT_FALSE(first.has_value()) << "answered as done";
    EXPECT_EQ(first.error(), EngineError::relay_unreachable());
    std::vector<EngineEvent> told = heard(sub);
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), row.made ? 0 : 1)
        << "not made is told with the answer, unclear is not told";
    EXPECT_FALSE(names(told, changed.identity, row.adds)) << "told made before it was";
    EXPECT_EQ(in_group(a, room, changed.identity), !row.adds) << "A shows the change before it came back";

    // The next pass reads the commit the relay now serves, or nothing.
    w.mailbox_pass(a);
    for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
    EXPECT_EQ(names(told, changed.identity, row.adds), row.made) << "told made exactly when it was";

    // The user's next change moves the epoch on; then a relay that kept
    // the dropped commit serves it.
    const auto next = row.adds ? remove_from_group(*a.engine, room, {f.identity})
                               : add_to_group(*a.engine, room, {e.identity});
    ASSERT_TRUE(next.has_value()) << next.error().code();
    if (!row.made) {
      ASSERT_TRUE(w.server->append_group_item(GroupWorld::record(a, room)->relay_group, true, commit));
    }
    for (GroupMember* m : {&a, &b, &b2, &e, &f}) {
      w.mailbox_pass(*m);
      w.mailbox_pass(*m);
    }
    for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), row.made ? 0 : 1) << "told not made once";
    EXPECT_EQ(names(told, changed.identity, row.adds), row.made) << "a change told not made landed";

    // Both changes stand as told on every device.
    const bool e_in = row.adds ? row.made : true;
    const bool f_in = row.adds ? false : !row.made;
    auto who = [&](GroupMember* m) { return m == &a ? "A" : m == &b ? "B" : "B's second device"; };
    GroupWorld::check_converged(room, expect_e_and_f(room, {&a, &b, &b2}, e, e_in, f, f_in, who),
                                "after both changes");
  }
}

uint64_t epoch_of(GroupMember& m, const Id16& room) {
  std::optional<mls::Group> g = GroupWorld::group(m, room);
  return g ? g->epoch() : UINT64_MAX;
}

// A change whose commit the relay stored, and then, at the committer's
// settling, answered as stale and said under the commit's own epoch key
// that it holds no such epoch: told not made, the commit is never sent
// again, but it is kept. Once the relay behaves and serves it, the other
// members merge it, and so does the committer, as its own change made,
// told so by name: it ends in the epoch everyone is in, posts there, and
// its next change lands. A relay that really never stored it (its "no
// such epoch" honest) leaves the change told not made, and nothing of it
// lands later.
TEST(ChangeOutcome, ACommitGivenUpOnTheRelaysFalseWordLandsWhenServedAndIsToldMade) {
  struct Row {
    const char* why;
    bool adds;    // else F is removed
    bool stored;  // the relay holds the commit all along
    // The user asks for the same change again before any pass: the read
    // before its commit is made lands the kept one, and there is nothing
    // left to do.
    bool asked_again;
  };
  const Row rows[] = {
      {"an add stored, then denied: told not made, then made when served", true, true, false},
      {"a removal stored, then denied: told not made, then made when served", false, true, false},
      {"an add stored, then denied, and asked again: the kept commit lands, nothing made anew", true, true, true},
      {"a removal stored, then denied, and asked again: the kept commit lands, nothing made anew", false, true,
       true},
      {"an add never stored, honestly denied: told not made, and nothing lands", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TwoPairsRoom w;
    GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e, &a2 = w.a2, &b2 = w.b2;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;
    ASSERT_TRUE(in_group(a2, room, f.identity));
    ASSERT_TRUE(in_group(b2, room, f.identity));
    const uint64_t before = epoch_of(a, room);
    GroupMember& changed = row.adds ? e : f;

    auto sub = subscribe_engine_events(*a.engine);
    // Stored: the post is answered 503 and the commit left out of the two
    // reads after it, so that the copy sent again is refused as stale, as
    // the relay holds it; then the read under its epoch's key is refused as
    // Unauthorized, the false word. Not stored: the copy is refused as
    // stale without being stored, and that read's refusal is true.
    w.server->set_fault(RouteId::kPostGroupCommit, row.stored ? FaultMode::handled_then_status(503).for_times(1)
                                                              : FaultMode::with_status(503).for_times(1));
    w.ack_switches[&a]->before_call = [&w, &row, posts = 0](RouteId route) mutable {
      if (route != RouteId::kPostGroupCommit) return;
      ++posts;
      if (posts == 1 && row.stored) w.server->set_fault(RouteId::kGetGroupMessages, empty_pages(2));
      if (posts == 2 && row.stored) {
        w.server->set_fault(RouteId::kGetGroupMessages,
                            testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1));
      }
      if (posts == 2 && !row.stored) {
        w.server->set_fault(RouteId::kPostGroupCommit,
                            testing::refusal(409, records::RelayErrorCode::kConflict).for_times(1));
      }
    };
    const auto first = row.adds ? add_to_group(*a.engine, room, {e.identity})
                                : remove_from_group(*a.engine, room, {f.identity});
    w.ack_switches[&a]->before_call = nullptr;
    w.server->clear_faults();
    ASSERT_FALSE(first.has_value()) << "answered as done";
    std::vector<EngineEvent> told = heard(sub);
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), 1) << "told not made with the answer";
    EXPECT_FALSE(names(told, changed.identity, row.adds)) << "told made before it was";
    EXPECT_EQ(epoch_of(a, room), before);

    if (row.asked_again) {
      const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
      const auto again = row.adds ? add_to_group(*a.engine, room, {e.identity})
                                  : remove_from_group(*a.engine, room, {f.identity});
      ASSERT_TRUE(again.has_value()) << again.error().code();
      EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), posts) << "a commit made anew";
      EXPECT_EQ(epoch_of(a, room), before + 1);
    }

    // The relay behaves: every device reads what it holds.
    for (GroupMember* m : {&b, &b2, &f, &a2, &a, &a, &e}) w.mailbox_pass(*m);
    for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
    EXPECT_EQ(names(told, changed.identity, row.adds), row.stored) << "told made exactly when it landed";
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), 1) << "told not made once";
    const uint64_t expected_epoch = row.stored ? before + 1 : before;
    const auto who = device_names(a, a2, b);
    const bool e_in = row.adds && row.stored;
    const bool f_in = row.adds || !row.stored;
    for (GroupMember* m : {&a, &a2, &b, &b2}) EXPECT_EQ(epoch_of(*m, room), expected_epoch) << who(m);
    const std::vector<GroupMember*> in = expect_e_and_f(room, {&a, &a2, &b, &b2}, e, e_in, f, f_in, who);

    // A posts in the epoch everyone is in.
    const std::string text = "after the change";
    ASSERT_TRUE(post_message(*a.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {}).has_value());
    for (GroupMember* m : {&a2, &b, &b2, &e, &f}) w.mailbox_pass(*m);
    auto shown = [&](GroupMember& m) {
      const std::vector<std::string> texts = GroupWorld::texts(m, room);
      return std::count(texts.begin(), texts.end(), text) == 1;
    };
    for (GroupMember* m : {&a2, &b, &b2}) EXPECT_TRUE(shown(*m)) << "A's post on " << who(m);
    EXPECT_EQ(shown(e), e_in) << "E reads on exactly when it is in";
    EXPECT_EQ(shown(f), f_in) << "F reads on exactly when it is in";
    GroupWorld::check_converged(room, in, "after the change");

    // A's next change lands for everyone.
    const auto next = row.adds ? remove_from_group(*a.engine, room, {f.identity})
                               : add_to_group(*a.engine, room, {e.identity});
    ASSERT_TRUE(next.has_value()) << next.error().code();
    for (GroupMember* m : {&a2, &b, &b2, &e, &f}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &a2, &b, &b2}) EXPECT_EQ(epoch_of(*m, room), expected_epoch + 1) << who(m);
    for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), 1) << "told not made once, in the end";
  }
}

// An add given up on and kept aside, whose echo the relay serves only in
// the middle of the user's next change, a removal: the kept commit lands
// there and is told made by name, but it is not the removal's commit, so
// the removal is still made: answered as done, F is out of the group on
// every device.
TEST(ChangeOutcome, AKeptCommitLandingDuringTheNextChangeIsNotTakenForIt) {
  TwoPairsRoom w;
  GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e, &a2 = w.a2, &b2 = w.b2;
  ASSERT_TRUE(w.made.has_value());
  const Id16 room = *w.made;
  const uint64_t before = epoch_of(a, room);

  auto sub = subscribe_engine_events(*a.engine);
  // The add's commit is stored but answered 503 and left out of the two
  // reads after it, the copy sent again is refused as stale, and the read
  // under its epoch's key is refused as Unauthorized: told not made, kept.
  const auto add = add_told_not_made(w, a, room, e);
  ASSERT_FALSE(add.has_value()) << "answered as done";
  std::vector<EngineEvent> told = heard(sub);
  ASSERT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/false), 1) << "told not made with the answer";
  ASSERT_EQ(epoch_of(a, room), before);

  // The removal's first read leaves the kept commit out, and the read that
  // settles it is refused as Unauthorized: the next attempt's first read
  // is served the kept commit.
  w.server->set_fault(RouteId::kGetGroupMessages, empty_pages(1));
  w.ack_switches[&a]->before_call = [&w, reads = 0](RouteId route) mutable {
    if (route != RouteId::kGetGroupMessages) return;
    if (++reads == 2) {
      w.server->set_fault(RouteId::kGetGroupMessages,
                          testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1));
    }
  };
  const auto removal = remove_from_group(*a.engine, room, {f.identity});
  w.ack_switches[&a]->before_call = nullptr;
  w.server->clear_faults();
  ASSERT_TRUE(removal.has_value()) << removal.error().code();
  for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
  EXPECT_TRUE(names(told, e.identity, /*added=*/true)) << "the kept add is told made once it lands";

  for (GroupMember* m : {&a, &a, &b, &b2, &a2, &e, &f}) w.mailbox_pass(*m);
  for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
  EXPECT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/true), 1) << "the add told made once";
  EXPECT_TRUE(names(told, f.identity, /*added=*/false)) << "the removal is told made";
  const auto who = device_names(a, a2, b);
  for (GroupMember* m : {&a, &a2, &b, &b2}) EXPECT_EQ(epoch_of(*m, room), before + 2) << who(m);
  GroupWorld::check_converged(room, expect_e_and_f(room, {&a, &a2, &b, &b2}, e, true, f, false, who),
                              "after the removal");
}

// An add whose key-package claim the relay served but whose reply was lost
// made no commit, so nothing of it can land: it is answered as the relay
// not reached, told as not made by name, and every device shows the group
// without the newcomer until the user adds them again, which then works.
TEST(ChangeOutcome, AnAddWhoseClaimReplyIsLostIsToldNotMadeAndAddingAgainWorks) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& e = w[2];
  const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b}, "room", {&b});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  ASSERT_TRUE(in_group(b, room, a.identity));

  auto sub = subscribe_engine_events(*a.engine);
  w.server->set_fault(RouteId::kClaimKeyPackages, FaultMode::dropped_connection().for_times(1));
  const auto first = add_to_group(*a.engine, room, {e.identity});
  w.server->clear_faults();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), EngineError::relay_unreachable());
  EXPECT_EQ(naming(heard(sub), e.identity, /*added=*/true, /*made=*/false), 1) << "told not made with the answer";

  std::vector<EngineEvent> later;
  for (GroupMember* m : {&a, &b, &e}) w.mailbox_pass(*m);
  for (EngineEvent& ev : heard(sub)) later.push_back(std::move(ev));
  EXPECT_FALSE(names(later, e.identity, /*added=*/true)) << "an add told not made landed";
  for (GroupMember* m : {&a, &b}) EXPECT_FALSE(in_group(*m, room, e.identity)) << (m == &a ? "A" : "B");
  EXPECT_FALSE(in_group(e, room, e.identity)) << "E's own device";

  // The claim took one of E's packages; the relay hands out the next.
  ASSERT_TRUE(add_to_group(*a.engine, room, {e.identity}).has_value());
  for (GroupMember* m : {&b, &e}) w.mailbox_pass(*m);
  EXPECT_TRUE(names(heard(sub), e.identity, /*added=*/true)) << "the second add is told made";
  for (GroupMember* m : {&a, &b, &e}) EXPECT_TRUE(in_group(*m, room, e.identity));
  const std::string text = "after the add";
  ASSERT_NO_FATAL_FAILURE(post_read_once(w, a, room, text, {&b, &e}));
  GroupWorld::check_converged(room, {&a, &b, &e}, "after adding again");
}

// An add left unclear (answered 503, not stored, and the read after it
// failed) whose epoch another member's commit then takes can no longer
// land: the read that merges that commit tells it once as not made,
// whether that is the next pass or the first catch-up of the user's next
// change, and adding again works.
TEST(ChangeOutcome, AnUnclearChangeThatAnotherMembersCommitReplacesIsToldNotMade) {
  struct Row {
    const char* why;
    bool by_next_change;  // no pass runs before the user adds again
  };
  const Row rows[] = {
      {"the next pass merges the other commit", false},
      {"the user's next change merges the other commit first", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ThreeInARoom w;
    GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;
    ASSERT_TRUE(in_group(b, room, f.identity));

    auto sub = subscribe_engine_events(*a.engine);
    ASSERT_FALSE(add_left_unclear(w, a, room, e).has_value());
    ASSERT_EQ(naming(heard(sub), e.identity, /*added=*/true, /*made=*/false), 0) << "unclear: not told yet";

    ASSERT_TRUE(remove_from_group(*b.engine, room, {f.identity}).has_value());
    if (row.by_next_change) {
      ASSERT_TRUE(add_to_group(*a.engine, room, {e.identity}).has_value());
    } else {
      w.mailbox_pass(a);
    }
    const std::vector<EngineEvent> merged = heard(sub);
    EXPECT_TRUE(names(merged, f.identity, /*added=*/false)) << "B's removal of F";
    EXPECT_EQ(naming(merged, e.identity, /*added=*/true, /*made=*/false), 1) << "told not made";
    EXPECT_EQ(names(merged, e.identity, /*added=*/true), row.by_next_change) << "the add asked again, told made";
    w.mailbox_pass(a);
    EXPECT_EQ(naming(heard(sub), e.identity, /*added=*/true, /*made=*/false), 0) << "told once";
    for (GroupMember* m : {&b, &e}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &b}) {
      EXPECT_EQ(in_group(*m, room, e.identity), row.by_next_change) << (m == &a ? "A" : "B");
      EXPECT_FALSE(in_group(*m, room, f.identity)) << (m == &a ? "A" : "B");
    }
    EXPECT_EQ(in_group(e, room, e.identity), row.by_next_change) << "E's own device";

    if (!row.by_next_change) {
      ASSERT_TRUE(add_to_group(*a.engine, room, {e.identity}).has_value());
      for (GroupMember* m : {&b, &e}) w.mailbox_pass(*m);
    }
    for (GroupMember* m : {&a, &b, &e}) EXPECT_TRUE(in_group(*m, room, e.identity));
    GroupWorld::check_converged(room, {&a, &b, &e}, "after adding again");
  }
}

// ArmAt arms `killer`, once `armed`, as the first key-package claim, group
// stream read or commit post (`at`) is served: the process then dies right
// after the relay answered it, or `then` requests later.
class ArmAt final : public testing::ForwardingRelay {
 public:
  enum class Step { kClaim, kStreamRead, kCommitPost };
  using ForwardingRelay::ForwardingRelay;
  relay::RelayResult<std::vector<relay::ClaimedDevice>> claim_key_packages(std::stop_token stop,
                                                                          relay::SessionRef session,
                                                                          const Key32& identity) override {
    auto reply = ForwardingRelay::claim_key_packages(stop, session, identity);
    arm_if(Step::kClaim);
    return reply;
  }
  relay::RelayResult<std::vector<relay::GroupStreamItem>> get_group_messages(std::stop_token stop, const Id16& group,
                                                                            relay::KeyRef read_key,
                                                                            uint64_t after) override {
    auto reply = ForwardingRelay::get_group_messages(stop, group, read_key, after);
    arm_if(Step::kStreamRead);
    return reply;
  }
  relay::RelayResult<relay::GroupPostReceipt> post_group_commit(std::stop_token stop, const Id16& group,
                                                                relay::KeyRef post_key,
                                                                const relay::GroupCommit& commit) override {
    auto reply = ForwardingRelay::post_group_commit(stop, group, post_key, commit);
    arm_if(Step::kCommitPost);
    return reply;
  }
  Step at = Step::kClaim;
  uint64_t then = 0;
  std::atomic<bool> armed{false};
  testing::KillingRelay* killer = nullptr;

 private:
  void arm_if(Step step) {
    if (step == at && killer != nullptr && armed.exchange(false)) killer->arm(1 + then);
  }
};

// copy_as_left copies a folder as a process killed now leaves it. SQLite's
// shared-memory index is not copied: the next opener rebuilds it.
void copy_as_left(const std::string& from, const std::string& to) {
  namespace sfs = std::filesystem;
  for (const auto& entry : sfs::recursive_directory_iterator(from)) {
    const sfs::path target = sfs::path(to) / sfs::relative(entry.path(), from);
    if (entry.is_directory()) {
      sfs::create_directories(target);
    } else if (entry.is_regular_file() && !entry.path().filename().string().ends_with("-shm")) {
      sfs::copy_file(entry.path(), target, sfs::copy_options::overwrite_existing);
    }
  }
}

std::shared_ptr<relay::RelayApi> http_client(ConversationWorld& w) {
  auto made = relay::RelayHttpClient::create(w.server->base_url());
  if (!made) std::abort();
  return std::move(made).value();
}

// start_again runs m as a new process over its folder: a new engine over
// `relay`, the same seed and device, its session open.
void start_again(ConversationWorld& w, GroupMember& m, std::shared_ptr<relay::RelayApi> relay) {
  m.engine.reset();
  EngineConfig config;
  config.data_dir = m.dir->path();
  config.relay_url = w.server->base_url();
  config.relay_id = w.server->relay_id();
  config.vault_kdf = testing::kTestKdf;
  m.engine = Engine::create(std::move(config), std::move(relay), w.clock);
  SessionGuard guard = m.engine->lock_session();
  UnlockedSession session = testing::make_session(*m.engine, m.seed, 0, m.device);
  m.engine->install_session(guard, std::move(session));
}

// killed_in starts m again behind a relay that kills the process at `at`,
// or `then` requests after it, and runs change there; `left` then holds
// m's folder as the killed process left it. The killing relay is returned
// for what it saw.
template <typename Change>
std::shared_ptr<testing::KillingRelay> killed_in(ConversationWorld& w, GroupMember& m, ArmAt::Step at, uint64_t then,
                                                 const testing::TempDir& left, Change change) {
  auto armer = std::make_shared<ArmAt>(http_client(w));
  auto killer =
      std::make_shared<testing::KillingRelay>(armer, [&m, &left] { copy_as_left(m.dir->path(), left.path()); });
  armer->killer = killer.get();
  armer->at = at;
  armer->then = then;
  start_again(w, m, killer);
  armer->armed = true;
  (void)change();
  return killer;
}

// start_over runs m as the process that starts again over `left`, what a
// killed one left, its requests through a switch the world holds for it.
void start_over(ConversationWorld& w, GroupMember& m, std::unique_ptr<testing::TempDir> left) {
  m.engine.reset();
  m.dir = std::move(left);
  auto acks = std::make_shared<testing::AckSwitch>(http_client(w));
  w.ack_switches[&m] = acks;
  start_again(w, m, acks);
}

// A change whose process is killed before its commit was stored (an add
// right after the relay served its key-package claim, a removal right
// after its first read of the stream) made nothing: the next session
// tells it once as not made, every device shows the members as they were,
// and asking again works.
TEST(ChangeOutcome, AChangeKilledBeforeItsCommitIsToldNotMadeAtTheNextSession) {
  struct Row {
    const char* why;
    bool adds;
    ArmAt::Step at;
    const char* killed_at;
  };
  const Row rows[] = {
      {"an add killed at the key-package claim", true, ArmAt::Step::kClaim, "claim_key_packages"},
      {"a removal killed at its first stream read", false, ArmAt::Step::kStreamRead, "get_group_messages"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ThreeInARoom w;
    GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;
    ASSERT_TRUE(in_group(b, room, f.identity));
    GroupMember& changed = row.adds ? e : f;
    auto ask = [&] {
      return row.adds ? add_to_group(*a.engine, room, {e.identity}) : remove_from_group(*a.engine, room, {f.identity});
    };

    auto left = std::make_unique<testing::TempDir>();
    auto killer = killed_in(w, a, row.at, 0, *left, ask);
    ASSERT_TRUE(killer->died());
    ASSERT_EQ(killer->killed_at(), row.killed_at);

    // The process starts again over what the killed one left.
    start_over(w, a, std::move(left));
    // Told as the page hears it: the outcome is emitted as soon as it is
    // known, before the change's row goes.
    EngineEventSubscription sub = subscribe_engine_events(*a.engine);
    w.mailbox_pass(a);
    EXPECT_EQ(naming(heard(sub), changed.identity, row.adds, /*made=*/false), 1) << "told not made";
    w.mailbox_pass(a);
    const std::vector<EngineEvent> again = heard(sub);
    EXPECT_EQ(naming(again, changed.identity, row.adds, /*made=*/false), 0) << "told once";
    EXPECT_FALSE(names(again, changed.identity, row.adds));
    for (GroupMember* m : {&b, &e, &f}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &b}) {
      EXPECT_EQ(in_group(*m, room, changed.identity), !row.adds) << (m == &a ? "A" : "B");
    }
    EXPECT_EQ(in_group(changed, room, changed.identity), !row.adds) << "the member's own device";

    ASSERT_TRUE(ask().has_value());
    for (GroupMember* m : {&b, &e, &f}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &b}) EXPECT_EQ(in_group(*m, room, changed.identity), row.adds);
    EXPECT_EQ(in_group(changed, room, changed.identity), row.adds) << "the member's own device";
    const std::vector<GroupMember*> in =
        row.adds ? std::vector<GroupMember*>{&a, &b, &e, &f} : std::vector<GroupMember*>{&a, &b};
    GroupWorld::check_converged(room, in, "after asking again");
  }
}

// An add killed at its key-package claim leaves the row naming the change,
// and the file's damage takes that row before the next session. What the
// row held, that the add was not made, can no longer be told; the loss is
// counted and told as damage, never as the disk-space error, the row goes,
// and the room's upkeep, its posts both ways and adding again all go on.
TEST(ChangeOutcome, AnInterruptedChangeWhoseRowIsDamagedCostsOnlyItsTelling) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& e = w[2];
  const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b}, "room", {&b});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  ASSERT_TRUE(in_group(b, room, b.identity));

  auto left = std::make_unique<testing::TempDir>();
  auto killer =
      killed_in(w, a, ArmAt::Step::kClaim, 0, *left, [&] { return add_to_group(*a.engine, room, {e.identity}); });
  ASSERT_TRUE(killer->died());
  const storage::Index ask_row =
      a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(kGroupAsksNs, room); });

  a.engine.reset();
  a.dir = std::move(left);
  testing::damage_kv_row(ConversationWorld::store_path(a), ask_row);
  auto acks = std::make_shared<testing::AckSwitch>(http_client(w));
  w.ack_switches[&a] = acks;
  start_again(w, a, acks);
  EngineEventSubscription sub = subscribe_engine_events(*a.engine);
  const auto ask_read = [&] {
    return a.with_session([&](UnlockedSession& s) {
      auto read = s.identity().store->kv_get(kGroupAsksNs, room);
      return !read ? std::string("damaged") : read->has_value() ? std::string("kept") : std::string("none");
    });
  };
  EXPECT_EQ(ask_read(), "damaged");
  std::vector<EngineEvent> told = w.mailbox_pass(a);
  for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
  EXPECT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/false), 0) << "what the row held is not told";
  bool damage_told = false;
  for (const EngineEvent& ev : told) {
    if (const auto* n = std::get_if<event::AccountNotice>(&ev)) damage_told |= n->notice == AccountNotice::kStoreDamaged;
  }
  EXPECT_TRUE(damage_told) << "the loss is told as damage";
  EXPECT_EQ(ask_read(), "none") << "the damaged row goes";
  EXPECT_FALSE(in_group(a, room, e.identity));

  auto sent = post_message(*a.engine, room, to_bytes("after the damage"), std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  ASSERT_TRUE(add_to_group(*a.engine, room, {e.identity}).has_value()) << "adding again works";
  for (GroupMember* m : {&b, &e}) w.mailbox_pass(*m);
  for (GroupMember* m : {&a, &b, &e}) EXPECT_TRUE(in_group(*m, room, e.identity));
  GroupWorld::check_converged(room, {&a, &b, &e}, "after adding again");
  EXPECT_EQ(stream_testing::count_of(b, room, "after the damage"), 1u) << "the room went on";
  sent = post_message(*b.engine, room, to_bytes("and back"), std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  w.mailbox_pass(a);
  EXPECT_EQ(stream_testing::count_of(a, room, "and back"), 1u) << "both ways";
}

// The next session tells a change killed before its commit as not made;
// a process killed again at any request of that session's pass, after
// it told it or before, never loses it: the session after tells it (once
// more at most), and later passes tell nothing.
TEST(ChangeOutcome, AnInterruptedChangeIsNeverLostWhenTheSessionTellingItIsKilled) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& f = w[2];
  const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b, &f}, "room", {&b, &f});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;

  // A removal killed right after its first read of the stream.
  auto left = std::make_unique<testing::TempDir>();
  ASSERT_TRUE(killed_in(w, a, ArmAt::Step::kStreamRead, 0, *left, [&] {
                return remove_from_group(*a.engine, room, {f.identity});
              })->died());

  bool passed_whole = false;
  for (uint64_t n = 1; n <= 40 && !passed_whole; ++n) {
    SCOPED_TRACE("the telling session killed at its request " + std::to_string(n));
    auto here = std::make_unique<testing::TempDir>();
    copy_as_left(left->path(), here->path());
    auto again_left = std::make_unique<testing::TempDir>();
    a.engine.reset();
    a.dir = std::move(here);
    // What a killed process told is what the page heard up to its death;
    // whatever the engine still does in memory afterwards is not looked at.
    std::optional<EngineEventSubscription> sub;
    int told = 0;
    auto killer = std::make_shared<testing::KillingRelay>(http_client(w), [&] {
      copy_as_left(a.dir->path(), again_left->path());
      told = naming(heard(*sub), f.identity, /*added=*/false, /*made=*/false);
    });
    start_again(w, a, killer);
    sub.emplace(subscribe_engine_events(*a.engine));
    killer->arm(n);
    (void)process_inbox(*a.engine);
    if (!killer->died()) told = naming(heard(*sub), f.identity, /*added=*/false, /*made=*/false);
    sub.reset();
    if (!killer->died()) {
      // The pass made fewer requests: it ran whole and told it once.
      passed_whole = true;
      EXPECT_EQ(told, 1);
      continue;
    }
    SCOPED_TRACE(std::string("killed after ") + killer->killed_at());
    EXPECT_LE(told, 1);
    a.engine.reset();
    a.dir = std::move(again_left);
    start_again(w, a, std::make_shared<testing::AckSwitch>(http_client(w)));
    EngineEventSubscription next = subscribe_engine_events(*a.engine);
    w.mailbox_pass(a);
    const int after = naming(heard(next), f.identity, /*added=*/false, /*made=*/false);
    EXPECT_GE(told + after, 1) << "told at least once";
    EXPECT_LE(after, 1);
    w.mailbox_pass(a);
    EXPECT_EQ(naming(heard(next), f.identity, /*added=*/false, /*made=*/false), 0) << "and then never again";
    EXPECT_TRUE(in_group(a, room, f.identity));
  }
  EXPECT_TRUE(passed_whole);
}

// A change whose process is killed after its commit was stored and posted
// (right after the relay took the post, or right after the read that
// served its echo, before the merge was written) landed on the relay: the
// next session merges the commit from the stream, tells the change once as
// made, and every device ends in the one epoch, the newcomer reading on.
TEST(ChangeOutcome, AChangeKilledAfterItsCommitWasStoredIsToldMadeOnceAtTheNextSession) {
  struct Row {
    const char* why;
    bool adds;
    uint64_t then;  // requests after the commit post
    const char* killed_at;
  };
  const Row rows[] = {
      {"an add killed right after its post", true, 0, "post_group_commit"},
      {"an add killed right after the read of its echo", true, 1, "get_group_messages"},
      {"a removal killed right after its post", false, 0, "post_group_commit"},
      {"a removal killed right after the read of its echo", false, 1, "get_group_messages"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(4);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& f = w[2];
    GroupMember& e = w[3];
    // B reads on two devices.
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b, &f}, "room", {&b, &b2, &f});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(in_group(b2, room, f.identity));
    GroupMember& changed = row.adds ? e : f;

    auto left = std::make_unique<testing::TempDir>();
    auto killer = killed_in(w, a, ArmAt::Step::kCommitPost, row.then, *left, [&] {
      return row.adds ? add_to_group(*a.engine, room, {e.identity}) : remove_from_group(*a.engine, room, {f.identity});
    });
    ASSERT_TRUE(killer->died());
    ASSERT_EQ(killer->killed_at(), row.killed_at);

    start_over(w, a, std::move(left));
    EngineEventSubscription sub = subscribe_engine_events(*a.engine);
    std::vector<EngineEvent> told;
    for (int i = 0; i < 3; ++i) {
      w.mailbox_pass(a);
      for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
    }
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/true), 1) << "told made, once";
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), 0) << "never told not made";

    for (GroupMember* m : {&b, &b2, &e, &f}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &b, &b2}) EXPECT_EQ(in_group(*m, room, changed.identity), row.adds);
    EXPECT_EQ(in_group(changed, room, changed.identity), row.adds) << "the member's own device";
    std::vector<GroupMember*> in{&a, &b, &b2};
    in.push_back(row.adds ? &e : &f);
    if (!row.adds) in.pop_back();
    if (row.adds) in.push_back(&f);
    GroupWorld::check_converged(room, in, "after the next session");

    const std::string text = "after the change";
    ASSERT_TRUE(post_message(*a.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {}).has_value());
    for (GroupMember* m : in) {
      if (m == &a) continue;
      w.mailbox_pass(*m);
      const std::vector<std::string> texts = GroupWorld::texts(*m, room);
      EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 1);
    }
  }
}

// HidingRelay leaves `hidden` out of every stream page while `hiding`.
class HidingRelay : public testing::ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  relay::RelayResult<std::vector<relay::GroupStreamItem>> get_group_messages(std::stop_token stop, const Id16& group,
                                                                            relay::KeyRef read_key,
                                                                            uint64_t after) override {
    auto page = ForwardingRelay::get_group_messages(stop, group, read_key, after);
    if (page && hiding) {
      std::erase_if(*page, [&](const relay::GroupStreamItem& item) { return item.message == hidden; });
    }
    return page;
  }
  std::atomic<bool> hiding{true};

 protected:
  Bytes hidden;
};

// HideUntilCommitPost leaves `hidden` out of every stream page until the
// next commit post has been answered; with `serve_posted`, the commit then
// posted is put in the stream after all, as a plain item after what it
// holds, whatever the relay answered: a relay that serves two commits of
// one epoch.
class HideUntilCommitPost final : public HidingRelay {
 public:
  HideUntilCommitPost(std::shared_ptr<relay::RelayApi> next, ConversationWorld& w, Id16 stream, Bytes hidden_commit,
                      bool serve_posted)
      : HidingRelay(std::move(next)), w_(w), stream_(stream), serve_posted_(serve_posted) {
    hidden = std::move(hidden_commit);
  }
  relay::RelayResult<relay::GroupPostReceipt> post_group_commit(std::stop_token stop, const Id16& group,
                                                                relay::KeyRef post_key,
                                                                const relay::GroupCommit& commit) override {
    auto reply = ForwardingRelay::post_group_commit(stop, group, post_key, commit);
    if (hiding && serve_posted_) (void)w_.server->append_group_item(stream_, false, commit.commit);
    hiding = false;
    return reply;
  }

 private:
  ConversationWorld& w_;
  Id16 stream_;
  bool serve_posted_;
};

// A relay that lies twice: it stores an add's commit A and says it holds
// no such epoch (A is given up on and kept, told not made), then leaves A
// out of every read of the committer's next change, a removal, until that
// change's commit B is posted, and serves A from then on (and, in one row,
// B after it too). B, refused as stale since A holds the epoch, and said
// by the relay not to lead to an epoch it holds, is kept beside A, so A
// lands as the committer's own, told made; B goes, and the removal, still
// to be made, is made on top of A: answered as done, every device ends in
// the one epoch and nobody is stranded. Killed at any request after B's
// post, the next session lands A the same way and tells the removal, whose
// B can no longer land, once as not made; asked again, it is made.
TEST(ChangeOutcome, ARelayLyingTwiceAtOneEpochStrandsNobody) {
  struct Row {
    const char* why;
    bool serve_b;  // the relay serves B after A
    bool killed;   // the process dies `then` requests after B's post
    uint64_t then;
    const char* killed_at;
  };
  const Row rows[] = {
      {"B refused as stale", false, false, 0, ""},
      {"B served after A too", true, false, 0, ""},
      {"killed right after B's post was answered", false, true, 0, "post_group_commit"},
      {"killed after the read under B's epoch key, B still pending", false, true, 1, "get_group_messages"},
      {"killed after the read that served A, B kept, before A's merge was written", false, true, 2,
       "get_group_messages"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TwoPairsRoom w;
    GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e, &a2 = w.a2, &b2 = w.b2;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;
    const Id16 stream = GroupWorld::record(a, room)->relay_group;
    const uint64_t before = epoch_of(a, room);

    // A is stored, answered 503 and left out of the two reads after it; the
    // copy sent again is refused as stale, and the read under A's epoch key
    // is refused as Unauthorized, the first lie.
    std::vector<EngineEvent> told;
    {
      auto sub = subscribe_engine_events(*a.engine);
      ASSERT_FALSE(add_told_not_made(w, a, room, e).has_value()) << "answered as done";
      told = heard(sub);
    }
    ASSERT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/false), 1) << "told not made with the answer";
    ASSERT_EQ(epoch_of(a, room), before);
    const Bytes kept_a = last_commit_posted(w);
    ASSERT_FALSE(kept_a.empty());

    // The removal runs behind the relay that hides A until B is posted.
    auto hider = std::make_shared<HideUntilCommitPost>(http_client(w), w, stream, kept_a, row.serve_b);
    auto armer = std::make_shared<ArmAt>(hider);
    auto left = std::make_unique<testing::TempDir>();
    auto killer =
        std::make_shared<testing::KillingRelay>(armer, [&a, &left] { copy_as_left(a.dir->path(), left->path()); });
    if (row.killed) {
      armer->killer = killer.get();
      armer->at = ArmAt::Step::kCommitPost;
      armer->then = row.then;
    }
    start_again(w, a, killer);
    armer->armed = true;
    std::optional<EngineEventSubscription> sub(subscribe_engine_events(*a.engine));
    const auto removal = remove_from_group(*a.engine, room, {f.identity});
    if (row.killed) {
      ASSERT_TRUE(killer->died());
      ASSERT_EQ(killer->killed_at(), std::string(row.killed_at));
      sub.reset();
      start_over(w, a, std::move(left));
      sub.emplace(subscribe_engine_events(*a.engine));
    } else {
      ASSERT_TRUE(removal.has_value()) << removal.error().code();
      for (EngineEvent& ev : heard(*sub)) told.push_back(std::move(ev));
      sub.reset();
      auto acks = std::make_shared<testing::AckSwitch>(http_client(w));
      w.ack_switches[&a] = acks;
      start_again(w, a, acks);
      sub.emplace(subscribe_engine_events(*a.engine));
    }

    for (GroupMember* m : {&a, &a, &b, &b2, &a2, &e, &f}) w.mailbox_pass(*m);
    for (EngineEvent& ev : heard(*sub)) told.push_back(std::move(ev));
    EXPECT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/true), 1) << "A told made once";
    EXPECT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/false), 1) << "A told not made once, at first";
    EXPECT_EQ(naming(told, f.identity, /*added=*/false, /*made=*/true), row.killed ? 0 : 1) << "the removal made";
    EXPECT_EQ(naming(told, f.identity, /*added=*/false, /*made=*/false), row.killed ? 1 : 0)
        << "the removal whose B went, told not made exactly when it was not made";
    const auto who = device_names(a, a2, b);
    const uint64_t landed = row.killed ? before + 1 : before + 2;
    for (GroupMember* m : {&a, &a2, &b, &b2}) EXPECT_EQ(epoch_of(*m, room), landed) << who(m);
    // A's Welcome went out from the row it was moved to when B was made;
    // nothing of B's, nor any row of a commit no longer held, is left.
    ASSERT_NO_FATAL_FAILURE(expect_no_welcome_waiting(a));
    GroupWorld::check_converged(room, expect_e_and_f(room, {&a, &a2, &b, &b2}, e, true, f, row.killed, who),
                                "after the removal");

    // The committer posts in the epoch everyone is in, and its next change
    // lands.
    const std::string text = "after the lies";
    ASSERT_NO_FATAL_FAILURE(post_read_once(w, a, room, text, {&a2, &b, &b2, &e}, "A's post"));
    const auto next = row.killed ? remove_from_group(*a.engine, room, {f.identity})
                                 : remove_from_group(*a.engine, room, {e.identity});
    ASSERT_TRUE(next.has_value()) << next.error().code();
    for (GroupMember* m : {&a2, &b, &b2, &e, &f}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &a2, &b, &b2}) EXPECT_EQ(epoch_of(*m, room), landed + 1) << who(m);
    for (EngineEvent& ev : heard(*sub)) told.push_back(std::move(ev));
    EXPECT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/true), 1) << "told made once, in the end";
  }
}

// One change whose first commit A the relay stores while refusing it as
// Conflict and saying it holds no such epoch (A is given up on and kept),
// then hides A until the change's next attempt posts B, which it answers
// 503 without storing, and serves A in the read that follows: A is this
// change's own commit, so the change is made, answered as done and told
// made once, never as not made; nothing is made anew and every device
// ends in A's epoch.
TEST(ChangeOutcome, AKeptCommitOfTheSameChangeLandingAtItsNextAttemptIsTheChangeMade) {
  struct Row {
    const char* why;
    bool adds;  // else F is removed
  };
  const Row rows[] = {
      {"an add whose first commit lands while its second is unclear", true},
      {"a removal whose first commit lands while its second is unclear", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TwoPairsRoom w;
    GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e, &a2 = w.a2, &b2 = w.b2;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;
    const uint64_t before = epoch_of(a, room);
    GroupMember& changed = row.adds ? e : f;

    auto sub = subscribe_engine_events(*a.engine);
    w.server->set_fault(RouteId::kPostGroupCommit, stored_but_stale_once());
    w.ack_switches[&a]->before_call = [&w, posts = 0, reads = 0](RouteId route) mutable {
      if (route == RouteId::kPostGroupCommit && ++posts == 1) {
        // The read under A's epoch key, the lie.
        w.server->set_fault(RouteId::kGetGroupMessages,
                            testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1));
      }
      if (route == RouteId::kPostGroupCommit && posts == 2) {
        w.server->clear_faults();
        w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(1));
      }
      // After the lie, A is left out until B is posted.
      if (route == RouteId::kGetGroupMessages && posts == 1 && ++reads == 2) {
        w.server->set_fault(RouteId::kGetGroupMessages, empty_pages(1000));
      }
    };
    const uint64_t posts_before = w.server->requests(RouteId::kPostGroupCommit);
    const auto change = row.adds ? add_to_group(*a.engine, room, {e.identity})
                                 : remove_from_group(*a.engine, room, {f.identity});
    w.ack_switches[&a]->before_call = nullptr;
    w.server->clear_faults();
    ASSERT_EQ(w.server->requests(RouteId::kPostGroupCommit) - posts_before, 2u) << "A, then B";
    EXPECT_TRUE(change.has_value()) << "its own commit landed: " << change.error().code();
    std::vector<EngineEvent> told = heard(sub);
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/true), 1) << "told made with the answer";
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/false), 0) << "never told not made";
    EXPECT_EQ(epoch_of(a, room), before + 1);

    for (GroupMember* m : {&b, &b2, &f, &a2, &a, &e}) w.mailbox_pass(*m);
    for (EngineEvent& ev : heard(sub)) told.push_back(std::move(ev));
    EXPECT_EQ(naming(told, changed.identity, row.adds, /*made=*/true), 1) << "told made once";
    const auto who = device_names(a, a2, b);
    for (GroupMember* m : {&a, &a2, &b, &b2}) EXPECT_EQ(epoch_of(*m, room), before + 1) << who(m);
    ASSERT_NO_FATAL_FAILURE(expect_no_welcome_waiting(a));
    GroupWorld::check_converged(room, expect_e_and_f(room, {&a, &a2, &b, &b2}, e, row.adds, f, row.adds, who),
                                "after the change");
  }
}

// HideFirstCommit leaves the first commit posted through it out of every
// stream page while `hiding`, and has the read after that post refused as
// Unauthorized: a relay that stores a commit, says it holds no epoch made
// by it, and keeps it from its committer.
class HideFirstCommit final : public HidingRelay {
 public:
  HideFirstCommit(std::shared_ptr<relay::RelayApi> next, ConversationWorld& w) : HidingRelay(std::move(next)), w_(w) {}
  relay::RelayResult<relay::GroupPostReceipt> post_group_commit(std::stop_token stop, const Id16& group,
                                                                relay::KeyRef post_key,
                                                                const relay::GroupCommit& commit) override {
    auto reply = ForwardingRelay::post_group_commit(stop, group, post_key, commit);
    if (hidden.empty()) {
      hidden = commit.commit;
      w_.server->set_fault(RouteId::kGetGroupMessages,
                           testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1));
    }
    return reply;
  }

 private:
  ConversationWorld& w_;
};

// A relay that stores a removal's first commit, says it holds no epoch
// made by it, and keeps it from the committer while refusing every commit
// made after it as stale, over three tries of the user: however many are
// given up on, the first stays mergeable, so once the relay serves it the
// committer lands it as its own, told made, in the epoch every other
// device is in.
TEST(ChangeOutcome, ARelayDenyingEveryCommitOfAnEpochThenServingTheFirstStrandsNobody) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& f = w[2];
  GroupMember& a2 = w.add_device("", &a);
  const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b, &f}, "room", {&a2, &b, &f});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  const uint64_t before = epoch_of(a, room);

  auto hider = std::make_shared<HideFirstCommit>(http_client(w), w);
  start_again(w, a, hider);
  auto sub = subscribe_engine_events(*a.engine);
  w.server->set_fault(RouteId::kPostGroupCommit, stored_but_stale_once());
  const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
  for (int tries = 0; tries < 3; ++tries) {
    SCOPED_TRACE(tries);
    const auto removal = remove_from_group(*a.engine, room, {f.identity});
    ASSERT_FALSE(removal.has_value()) << "every commit refused";
    ASSERT_EQ(epoch_of(a, room), before);
  }
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit) - posts, mls::kMaxKeptCommits)
      << "no commit made past those kept";
  w.server->clear_faults();
  for (GroupMember* m : {&b, &a2, &f}) w.mailbox_pass(*m);
  ASSERT_EQ(epoch_of(b, room), before + 1) << "the first commit holds the epoch for the others";

  hider->hiding = false;
  w.mailbox_pass(a);
  std::vector<EngineEvent> told = heard(sub);
  EXPECT_EQ(epoch_of(a, room), before + 1) << "the committer left behind";
  EXPECT_EQ(naming(told, f.identity, /*added=*/false, /*made=*/true), 1) << "told made once it landed";
  GroupWorld::check_converged(room, {&a, &a2, &b}, "after the first commit landed");
  const std::string text = "after the denials";
  ASSERT_NO_FATAL_FAILURE(post_read_once(w, a, room, text, {&a2, &b}, "A's post"));
}

// An add left unclear (its commit P pending), then another member's
// commit C takes P's epoch, and the user adds the same member again: the
// new add's first reads merge C and tell P as not made, and the process is
// killed right after, before anything of the new add is stored or told.
// The next session tells the member as not made once, whichever read the
// kill came at, and adding again works.
TEST(ChangeOutcome, AChangeKilledAfterItsReadsToldAnEarlierOneNotMadeIsStillTold) {
  // Killed at the read that merges C, or at the one after it.
  for (uint64_t then : {0u, 1u}) {
    SCOPED_TRACE(then);
    ThreeInARoom w;
    GroupMember &a = w.a, &b = w.b, &f = w.f, &e = w.e;
    ASSERT_TRUE(w.made.has_value());
    const Id16 room = *w.made;

    ASSERT_FALSE(add_left_unclear(w, a, room, e).has_value());
    ASSERT_TRUE(remove_from_group(*b.engine, room, {f.identity}).has_value());

    auto left = std::make_unique<testing::TempDir>();
    auto killer = killed_in(w, a, ArmAt::Step::kStreamRead, then, *left,
                            [&] { return add_to_group(*a.engine, room, {e.identity}); });
    ASSERT_TRUE(killer->died());
    start_over(w, a, std::move(left));
    auto sub = subscribe_engine_events(*a.engine);
    for (int pass = 0; pass < 2; ++pass) w.mailbox_pass(a);
    const std::vector<EngineEvent> told = heard(sub);
    EXPECT_FALSE(in_group(a, room, e.identity));
    EXPECT_EQ(naming(told, e.identity, /*added=*/true, /*made=*/false), 1) << "told not made once";
    EXPECT_FALSE(names(told, e.identity, /*added=*/true));

    ASSERT_TRUE(add_to_group(*a.engine, room, {e.identity}).has_value());
    for (GroupMember* m : {&b, &e}) w.mailbox_pass(*m);
    GroupWorld::check_converged(room, {&a, &b, &e}, "after adding again");
  }
}

}  // namespace
}  // namespace orv::engine
