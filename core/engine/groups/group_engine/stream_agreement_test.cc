// A group's stream as a relay that misnumbers, replays or is stuffed with
// junk serves it, after which it behaves: every honest message reaches
// every member, nothing is shown twice, and what a pass costs stays
// bounded. Real engines over the test relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/relay/limits.h"
#include "core/relay/records_groups.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

using namespace stream_testing;

// post_junk posts n items of four bytes that are no MLS message, as m, with
// its epoch's post key: what any member can post.
void post_junk(GroupMember& m, const Id16& room, size_t n) {
  auto posted = locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    GroupHandle h = ORV_TRY(open_group(e, s, room));
    auto keys = group_epoch_keys(h.group);
    if (!keys) return Err(EngineError::crypto());
    for (size_t i = 0; i < n; ++i) {
      const Bytes junk{0x6a, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      auto sent = e.relay().post_group_message({}, h.record.relay_group, keys->post.span(), junk);
      if (!sent) return Err(engine_error_from_relay(sent.error()));
    }
    return Ok();
  });
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
}

// More junk than one catch-up reads, from a member or stored by the relay:
// the later post reaches the others, the member who posted it is removed,
// and the room goes on for those left; junk is read once, so a quiet pass
// afterwards costs one request.
TEST(StreamAgreement, JunkPastOneCatchUpNeitherHidesLaterPostsNorBlocksARemoval) {
  const size_t run = static_cast<size_t>(kCatchUpCycles) * relay::kPageItemLimit + relay::kPageItemLimit;
  struct Row {
    const char* why;
    bool by_member;  // else stored by the relay, which then behaves
  };
  const Row rows[] = {
      {"posted by a member with its epoch's key", true},
      {"stored by the relay", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& m = w[2];
    const std::optional<Id16> made = befriended_room(w, a, {&b, &m}, "jammed", {&b, &m});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_EQ(GroupWorld::members(b, room).size(), 3u);

    if (row.by_member) {
      post_junk(m, room, run);
    } else {
      const Id16 stream = GroupWorld::record(a, room)->relay_group;
      for (size_t i = 0; i < run; ++i) {
        ASSERT_TRUE(w.server->append_group_item(stream, false, Bytes{0x00, 0x01, 0x02, 0x03}).has_value());
      }
    }
    post(a, room, "after the junk");
    EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "after the junk"); }));

    auto removed = remove_from_group(*a.engine, room, {m.identity});
    ASSERT_TRUE(removed.has_value()) << removed.error().code();
    EXPECT_EQ(GroupWorld::members(a, room).size(), 2u);
    EXPECT_TRUE(passes_until(w, b, [&] { return GroupWorld::members(b, room).size() == 2u; }));
    EXPECT_EQ(epoch_of(a, room), epoch_of(b, room));

    post(b, room, "from b");
    EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "from b"); }));
    post(a, room, "after the removal");
    EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "after the removal"); }));
    GroupWorld::check_converged(room, {&a, &b}, "after the junk and the removal");

    // Settled, a pass reads the room once.
    w.mailbox_pass(b);
    w.mailbox_pass(b);
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    w.mailbox_pass(b);
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u);
  }
}

// One genuine item, a message or a commit, served once under a number far
// ahead of where it lies; then the relay behaves. What lay between is read
// and shown, once, and the far number is never taken as agreed. So too a
// message of the next epoch served far ahead of its commit: the commit's
// merge reads again what was labelled for that epoch, from no later than
// where two reads agreed.
TEST(StreamAgreement, AGenuineItemServedOnceFarAheadSkipsNothing) {
  enum class Served { kMessage, kCommit, kNextEpochPostThenItsCommit };
  struct Row {
    const char* why;
    Served served;
  };
  const Row rows[] = {
      {"another member's message", Served::kMessage},
      {"another member's commit", Served::kCommit},
      {"another member's post of the next epoch, then the commit before it", Served::kNextEpochPostThenItsCommit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    const std::optional<Id16> made = befriended_room(w, a, {&b}, "far", {&b});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(GroupWorld::record(b, room).has_value());
    const uint64_t agreed = GroupWorld::agreed(b, room);

    std::vector<std::string> expected;
    if (row.served == Served::kCommit) {
      ASSERT_TRUE(add_to_group(*a.engine, room, {c.identity}).has_value());
    } else {
      post(a, room, "m1");
      expected.push_back("m1");
    }
    post(a, room, "m2");
    post(a, room, "m3");
    expected.insert(expected.end(), {"m2", "m3"});
    if (row.served == Served::kNextEpochPostThenItsCommit) {
      ASSERT_TRUE(add_to_group(*a.engine, room, {c.identity}).has_value());
      post(a, room, "after the commit");
      expected.push_back("after the commit");
    }
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_FALSE(unread.empty());
    std::vector<relay::GroupStreamItem> far;
    if (row.served == Served::kNextEpochPostThenItsCommit) {
      // m1 to m3, the commit, A's tail note and its post.
      ASSERT_EQ(unread.size(), 6u);
      ASSERT_TRUE(unread[3].commit);
      far = {relay::GroupStreamItem{kFarAhead, unread[5].epoch, false, unread[5].message},
             relay::GroupStreamItem{kFarAhead + 1, unread[3].epoch, true, unread[3].message}};
    } else {
      ASSERT_EQ(unread.front().commit, row.served == Served::kCommit);
      far = {relay::GroupStreamItem{kFarAhead, unread.front().epoch, unread.front().commit, unread.front().message}};
    }
    w.server->set_fault(RouteId::kGetGroupMessages, page_once(far));
    w.mailbox_pass(b);
    if (row.served != Served::kNextEpochPostThenItsCommit) {
      // (The commit's merge has the same pass read on from the agreed
      // position.)
      ASSERT_EQ(GroupWorld::record(b, room)->cursor, kFarAhead) << "the false page was worked";
    }
    EXPECT_EQ(GroupWorld::agreed(b, room), agreed) << "one answer is not agreement";

    post(a, room, "m4");
    expected.push_back("m4");
    std::sort(expected.begin(), expected.end());
    auto sorted_texts = [&] {
      std::vector<std::string> texts = GroupWorld::texts(b, room);
      std::sort(texts.begin(), texts.end());
      return texts;
    };
    EXPECT_TRUE(passes_until(w, b, [&] { return sorted_texts() == expected; }))
        << ::testing::PrintToString(GroupWorld::texts(b, room));
    EXPECT_LT(GroupWorld::record(b, room)->cursor, kFarAhead - 1);
    EXPECT_EQ(epoch_of(a, room), epoch_of(b, room));
    w.mailbox_pass(b);
    EXPECT_LT(GroupWorld::agreed(b, room), kFarAhead - 1);
    EXPECT_EQ(sorted_texts(), expected) << "each shown once";
    if (row.served != Served::kMessage) {
      ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
      post(c, room, "from c");
      EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "from c"); }));
      GroupWorld::check_converged(room, {&a, &b, &c}, "after the far commit");
    } else {
      GroupWorld::check_converged(room, {&a, &b}, "after the far message");
    }
  }
}

// The relay serves a committer its own add's echo once, numbered far
// ahead, alone or after an item labelled with the epoch the commit leads
// to. The newcomer's Welcome does not start it there: it reads the
// committer's next post; and the committer, whose merge reads again what
// was labelled for its new epoch, does so from where its reads agree and
// reads on.
TEST(StreamAgreement, ANewcomerDoesNotStartWhereAFalseNumberOfTheCommitSaid) {
  struct Row {
    const char* why;
    bool labelled_first;  // an item labelled with the next epoch ahead of the echo
  };
  const Row rows[] = {
      {"the echo alone", false},
      {"the echo after an item labelled with the epoch it leads to", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    const std::optional<Id16> made = befriended_room(w, a, {&b}, "newcomer", {&b});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    bool posted = false;
    bool served = false;
    w.ack_switches[&a]->before_call = [&](RouteId route) {
      if (route == RouteId::kPostGroupCommit) posted = true;
      if (route != RouteId::kGetGroupMessages || !posted || served) return;
      served = true;
      // The commit a has just posted, as b (one epoch behind) reads it.
      const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
      ASSERT_EQ(unread.size(), 1u);
      std::vector<relay::GroupStreamItem> far;
      if (row.labelled_first) {
        far.push_back(relay::GroupStreamItem{kFarAhead - 1, unread[0].epoch + 1, false, label_ahead(b, room, 1)});
      }
      far.push_back(relay::GroupStreamItem{kFarAhead, unread[0].epoch, true, unread[0].message});
      w.server->set_fault(RouteId::kGetGroupMessages, page_once(far));
    };
    auto added = add_to_group(*a.engine, room, {c.identity});
    w.ack_switches[&a]->before_call = nullptr;
    ASSERT_TRUE(added.has_value()) << added.error().code();
    ASSERT_TRUE(served) << "the false number was served";
    ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
    EXPECT_LT(GroupWorld::record(c, room)->cursor, kFarAhead - 2);
    post(a, room, "welcome");
    EXPECT_TRUE(passes_until(w, c, [&] { return shows(c, room, "welcome"); }));
    EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "welcome"); }));
    EXPECT_TRUE(passes_until(w, a, [&] { return GroupWorld::record(a, room)->cursor < kFarAhead - 2; }));
    post(b, room, "from b");
    EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "from b"); }));
    EXPECT_LT(GroupWorld::agreed(a, room), kFarAhead - 2);
    GroupWorld::check_converged(room, {&a, &b, &c}, "after the false number");
  }
}

// The relay serves what a member has read again: the whole stream in order,
// reversed, and its items renumbered far ahead. MLS refuses a spent
// generation, so nothing is shown twice, and the next honest post arrives.
TEST(StreamAgreement, ItemsServedAgainAreShownOnce) {
  ConversationWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const std::optional<Id16> made = befriended_room(w, a, {&b}, "replayed", {&b});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  post(a, room, "one");
  post(a, room, "two");
  post(b, room, "three");
  ASSERT_TRUE(passes_until(w, b, [&] { return shows(b, room, "two"); }));
  ASSERT_TRUE(passes_until(w, a, [&] { return shows(a, room, "three"); }));

  std::vector<relay::GroupStreamItem> all;
  {
    auto page = locked(b, [&](Engine& e, UnlockedSession& s) -> EngineResult<std::vector<relay::GroupStreamItem>> {
      std::optional<GroupRecord> record = ORV_TRY(get_group_record(e, s, room));
      MlsContext context = ORV_TRY(load_mls_context(e, s));
      mls::Group group = ORV_TRY(load_mls_group(context, room));
      auto keys = group_epoch_keys(group);
      if (!keys || !record) return Err(EngineError::crypto());
      auto read = e.relay().get_group_messages({}, record->relay_group, keys->read.span(), 0);
      if (!read) return Err(engine_error_from_relay(read.error()));
      return std::move(read).value();
    });
    ASSERT_TRUE(page.has_value());
    all = *page;
  }
  ASSERT_GE(all.size(), 3u);
  std::vector<relay::GroupStreamItem> reversed(all.rbegin(), all.rend());
  std::vector<relay::GroupStreamItem> far = all;
  for (size_t i = 0; i < far.size(); ++i) far[i].sequence = kFarAhead + i;
  struct Row {
    const char* why;
    std::vector<relay::GroupStreamItem> page;
  };
  const Row rows[] = {
      {"the whole stream again", all},
      {"reversed", reversed},
      {"renumbered far ahead", far},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    for (GroupMember* member : {&a, &b}) {
      w.server->set_fault(RouteId::kGetGroupMessages, page_once(row.page));
      w.mailbox_pass(*member);
      for (const char* text : {"one", "two", "three"}) EXPECT_EQ(count_of(*member, room, text), 1u) << text;
    }
    const std::string text = "after replay " + std::to_string(n++);
    post(a, room, text);
    EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, text); }));
    EXPECT_TRUE(passes_until(w, a, [&] { return GroupWorld::record(a, room)->cursor < kFarAhead; }));
  }
  post(b, room, "from b at the end");
  EXPECT_TRUE(passes_until(w, a, [&] { return shows(a, room, "from b at the end"); }));
  GroupWorld::check_converged(room, {&a, &b}, "after the replays");
}

// The relay leaves two of one member's messages out of the stream. When it
// does so on every read, the others are told once, with the sender named,
// and the room goes on; the same items served again tell nothing more. An
// answer that leaves them out once and serves them on the next read tells
// nothing and shows them, and an honest relay tells nothing.
TEST(StreamAgreement, AStretchTheRelayWithholdsIsToldOnceWithItsSender) {
  struct Row {
    const char* why;
    int withheld_reads;  // 0: none; -1: every read until the relay behaves
    std::vector<std::string> told;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"honest delivery", 0, {}, {"m1", "m2", "m3", "m4"}},
      {"left out once, then served", 1, {}, {"m1", "m2", "m3", "m4"}},
      {"left out on every read", -1, {"2 from member 0"}, {"m1", "m4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    // B reads on two devices.
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = befriended_room(w, a, {&b, &c}, "withheld", {&b, &b2, &c});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_EQ(GroupWorld::members(c, room).size(), 3u);
    for (const char* text : {"m1", "m2", "m3", "m4"}) post(a, room, text);
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_EQ(unread.size(), 4u);
    ASSERT_EQ(unread_items(c, room).size(), 4u);
    ASSERT_EQ(unread_items(b2, room).size(), 4u);
    const std::vector<relay::GroupStreamItem> kept = {unread[0], unread[3]};
    if (row.withheld_reads > 0) {
      w.server->set_fault(RouteId::kGetGroupMessages,
                          FaultMode::raw_body(relay::GroupStreamPage{kept}.to_versioned())
                              .for_times(static_cast<uint32_t>(row.withheld_reads)));
    } else if (row.withheld_reads < 0) {
      w.server->set_fault(RouteId::kGetGroupMessages, FaultMode::raw_body(relay::GroupStreamPage{kept}.to_versioned()));
    }
    std::vector<EngineEvent> seen_b;
    std::vector<EngineEvent> seen_b2;
    std::vector<EngineEvent> seen_c;
    for (int i = 0; i < kPassBound; ++i) {
      for (EngineEvent& e : w.mailbox_pass(b)) seen_b.push_back(std::move(e));
      for (EngineEvent& e : w.mailbox_pass(b2)) seen_b2.push_back(std::move(e));
      for (EngineEvent& e : w.mailbox_pass(c)) seen_c.push_back(std::move(e));
    }
    w.server->clear_faults();
    const std::vector<GroupMember*> people = {&a, &b, &c};
    EXPECT_EQ(missing_told(seen_b, room, people), row.told);
    EXPECT_EQ(missing_told(seen_b2, room, people), row.told) << "B's second device";
    EXPECT_EQ(missing_told(seen_c, room, people), row.told);
    EXPECT_EQ(GroupWorld::texts(b, room), row.shown);
    EXPECT_EQ(GroupWorld::texts(b2, room), row.shown) << "B's second device";
    EXPECT_EQ(GroupWorld::texts(c, room), row.shown);

    // What b read, served again far ahead and then in place, changes nothing.
    std::vector<relay::GroupStreamItem> again = kept;
    for (size_t i = 0; i < again.size(); ++i) again[i].sequence = kFarAhead + i;
    w.server->set_fault(RouteId::kGetGroupMessages, page_once(again));
    std::vector<EngineEvent> later = w.mailbox_pass(b);
    for (int i = 0; i < kPassBound; ++i) {
      for (EngineEvent& e : w.mailbox_pass(b)) later.push_back(std::move(e));
    }
    EXPECT_EQ(missing_told(later, room, people), std::vector<std::string>{}) << "told once";
    EXPECT_EQ(GroupWorld::texts(b, room), row.shown) << "each shown once";
    // A stretch told, or none, costs a quiet pass nothing more than its
    // one read.
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    w.mailbox_pass(b);
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u);

    post(a, room, "m5");
    post(c, room, "from c");
    for (GroupMember* m : {&b, &b2}) {
      EXPECT_TRUE(passes_until(w, *m, [&] { return shows(*m, room, "m5") && shows(*m, room, "from c"); }));
    }
    GroupWorld::check_converged(room, {&a, &b, &b2, &c}, "after the withheld stretch");
  }
}

// The relay keeps one member's commit from another member, then serves
// the messages sent in the epoch it led to: none of them opens there, and
// the member left behind is told how many did not reach it (the sender
// unknown, as nothing of theirs opens) once two reads agree on them; told
// once, it costs a quiet pass one read, and an answer that the next read
// does not agree with counts nothing twice. Withheld from one read only,
// the commit comes with the next, everything is shown and nothing told.
TEST(StreamAgreement, ACommitTheRelayWithholdsIsToldOnceTheReadsAgree) {
  struct Row {
    const char* why;
    int withheld_reads;  // -1: every read
    bool first_far;      // the first read serves A's two messages far ahead
    std::vector<std::string> told;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"left out once, then served", 1, false, {}, {"from c", "m1", "m2"}},
      {"left out on every read", -1, false, {"3 from someone else"}, {}},
      {"left out on every read, the first answer numbered far ahead", -1, true, {"3 from someone else"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(4);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    GroupMember& d = w[3];
    // B reads on a second device too, which the relay serves honestly.
    GroupMember& b2 = w.add_device("", &b);
    const std::optional<Id16> made = befriended_room(w, a, {&b, &c, &d}, "withheld commit", {&b, &b2, &c, &d});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(remove_from_group(*a.engine, room, {d.identity}).has_value());
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_EQ(unread.size(), 1u);
    const Bytes commit = unread[0].message;
    int left_out = row.withheld_reads;
    w.ack_switches[&b]->bend_page = [&](std::vector<relay::GroupStreamItem>& page) {
      if (left_out == 0) return;
      const size_t before = page.size();
      std::erase_if(page, [&](const relay::GroupStreamItem& item) { return item.message == commit; });
      if (page.size() != before && left_out > 0) --left_out;
    };
    post(a, room, "m1");
    post(a, room, "m2");
    w.mailbox_pass(c);
    post(c, room, "from c");
    if (row.first_far) {
      // As B is served them: the commit left out.
      std::vector<relay::GroupStreamItem> far = unread_items(b, room);
      ASSERT_EQ(far.size(), 3u);
      far.pop_back();
      for (size_t i = 0; i < far.size(); ++i) far[i].sequence = kFarAhead + i;
      w.server->set_fault(RouteId::kGetGroupMessages, page_once(far));
    }

    std::vector<EngineEvent> seen_b;
    std::vector<EngineEvent> seen_c;
    for (int i = 0; i < kPassBound; ++i) {
      for (EngineEvent& e : w.mailbox_pass(b)) seen_b.push_back(std::move(e));
      for (EngineEvent& e : w.mailbox_pass(c)) seen_c.push_back(std::move(e));
      for (EngineEvent& e : w.mailbox_pass(b2)) seen_c.push_back(std::move(e));
    }
    const std::vector<GroupMember*> people = {&a, &b, &c};
    EXPECT_EQ(missing_told(seen_b, room, people), row.told);
    EXPECT_EQ(missing_told(seen_c, room, people), std::vector<std::string>{}) << "C and B's second device";
    // Sorted: the room orders its messages by their stamps.
    auto sorted_texts = [&](GroupMember& m) {
      std::vector<std::string> texts = GroupWorld::texts(m, room);
      std::sort(texts.begin(), texts.end());
      return texts;
    };
    EXPECT_EQ(sorted_texts(b), row.shown);
    EXPECT_EQ(sorted_texts(c), (std::vector<std::string>{"from c", "m1", "m2"}));
    EXPECT_EQ(sorted_texts(b2), (std::vector<std::string>{"from c", "m1", "m2"})) << "B's second device";

    std::vector<EngineEvent> later;
    for (int i = 0; i < kPassBound; ++i) {
      for (EngineEvent& e : w.mailbox_pass(b)) later.push_back(std::move(e));
    }
    EXPECT_EQ(missing_told(later, room, people), std::vector<std::string>{}) << "told once";
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    w.mailbox_pass(b);
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages) - reads, 1u) << "a quiet pass";
    w.ack_switches[&b]->bend_page = nullptr;
  }
}

// A post whose first try the relay failed (taken or not) is sent again by
// the passes, and then a later post: what the relay holds reaches the
// other member once each, and nobody is told of a missing message.
TEST(StreamAgreement, APostSentAgainAfterAFailedTryTellsNobodyOfAMissingMessage) {
  struct Row {
    const char* why;
    FaultMode fault;
  };
  const Row rows[] = {
      {"not taken", FaultMode::with_status(503).for_times(1)},
      {"taken, answered as failed", FaultMode::handled_then_status(503).for_times(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(2);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    const std::optional<Id16> made = befriended_room(w, a, {&b}, "retried", {&b});
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    w.server->set_fault(RouteId::kPostGroupMessage, row.fault);
    const std::string first = "first";
    (void)post_message(*a.engine, room, Bytes(first.begin(), first.end()), std::nullopt, {});
    w.server->clear_faults();
    for (int i = 0; i < kPassBound; ++i) {
      w.clock->advance(600'000);
      w.mailbox_pass(a);
    }
    post(a, room, "second");
    std::vector<EngineEvent> seen;
    for (int i = 0; i < kPassBound + 1; ++i) {
      for (EngineEvent& e : w.mailbox_pass(b)) seen.push_back(std::move(e));
    }
    EXPECT_EQ(missing_told(seen, room, {&a, &b}), std::vector<std::string>{});
    EXPECT_EQ(GroupWorld::texts(b, room), (std::vector<std::string>{"first", "second"}));
  }
}

}  // namespace
}  // namespace orv::engine
