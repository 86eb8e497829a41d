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
#include "core/relay/limits.h"
#include "core/relay/records_groups.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

constexpr uint64_t kFarAhead = uint64_t{1} << 62;
// A member that recovers does so in its next pass or the one after; a few
// more are allowed, never an open-ended number.
constexpr int kPassBound = 3;

size_t count_of(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

bool shows(GroupMember& m, const Id16& room, const std::string& text) { return count_of(m, room, text) == 1; }

void post(GroupMember& m, const Id16& room, const std::string& text) {
  auto posted = post_message(*m.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {});
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
}

template <typename Done>
bool passes_until(ConversationWorld& w, GroupMember& m, Done done) {
  for (int i = 0; i < kPassBound; ++i) {
    w.mailbox_pass(m);
    if (done()) return true;
  }
  return false;
}

// unread_items reads, as m, the room's stream after m's cursor without
// working it.
std::vector<relay::GroupStreamItem> unread_items(GroupMember& m, const Id16& room) {
  auto page = locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<std::vector<relay::GroupStreamItem>> {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(e, s, room));
    if (!record) return Err(EngineError::invalid_input("room"));
    MlsContext context = ORV_TRY(load_mls_context(e, s));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());
    auto read = e.relay().get_group_messages({}, record->relay_group, keys->read.span(), record->cursor);
    if (!read) return Err(engine_error_from_relay(read.error()));
    return std::move(read).value();
  });
  EXPECT_TRUE(page.has_value());
  return page ? *page : std::vector<relay::GroupStreamItem>{};
}

FaultMode page_once(std::vector<relay::GroupStreamItem> items) {
  return FaultMode::raw_body(relay::GroupStreamPage{std::move(items)}.to_versioned()).for_times(1);
}

uint64_t epoch_of(GroupMember& m, const Id16& room) {
  std::optional<mls::Group> g = GroupWorld::group(m, room);
  EXPECT_TRUE(g.has_value());
  return g ? g->epoch() : 0;
}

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
    w.publish_all();
    w.befriend_all();
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& m = w[2];
    auto made = create_group(*a.engine, {b.identity, m.identity}, "jammed");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 room = *made;
    w.mailbox_pass(b);
    w.mailbox_pass(m);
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
// and shown, once, and the far number is never taken as agreed.
TEST(StreamAgreement, AGenuineItemServedOnceFarAheadSkipsNothing) {
  struct Row {
    const char* why;
    bool commit;  // else a message
  };
  const Row rows[] = {
      {"another member's message", false},
      {"another member's commit", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    w.publish_all();
    w.befriend_all();
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    auto made = create_group(*a.engine, {b.identity}, "far");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 room = *made;
    w.mailbox_pass(b);
    ASSERT_TRUE(GroupWorld::record(b, room).has_value());
    const uint64_t agreed = GroupWorld::agreed(b, room);

    std::vector<std::string> expected;
    if (row.commit) {
      ASSERT_TRUE(add_to_group(*a.engine, room, {c.identity}).has_value());
    } else {
      post(a, room, "m1");
      expected.push_back("m1");
    }
    post(a, room, "m2");
    post(a, room, "m3");
    expected.insert(expected.end(), {"m2", "m3"});
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_FALSE(unread.empty());
    ASSERT_EQ(unread.front().commit, row.commit);
    w.server->set_fault(RouteId::kGetGroupMessages,
                        page_once({relay::GroupStreamItem{kFarAhead, unread.front().epoch, unread.front().commit,
                                                          unread.front().message}}));
    w.mailbox_pass(b);
    ASSERT_EQ(GroupWorld::record(b, room)->cursor, kFarAhead) << "the false page was worked";
    EXPECT_EQ(GroupWorld::agreed(b, room), agreed) << "one answer is not agreement";

    post(a, room, "m4");
    expected.push_back("m4");
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(passes_until(w, b, [&] { return GroupWorld::texts(b, room) == expected; }))
        << ::testing::PrintToString(GroupWorld::texts(b, room));
    EXPECT_LT(GroupWorld::record(b, room)->cursor, kFarAhead);
    EXPECT_EQ(epoch_of(a, room), epoch_of(b, room));
    w.mailbox_pass(b);
    EXPECT_LT(GroupWorld::agreed(b, room), kFarAhead);
    EXPECT_EQ(GroupWorld::texts(b, room), expected) << "each shown once";
    if (row.commit) {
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
// ahead. The newcomer's Welcome does not start it there: it reads the
// committer's next post.
TEST(StreamAgreement, ANewcomerDoesNotStartWhereAFalseNumberOfTheCommitSaid) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  auto made = create_group(*a.engine, {b.identity}, "newcomer");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);
  bool posted = false;
  bool served = false;
  w.ack_switches[&a]->before_call = [&](RouteId route) {
    if (route == RouteId::kPostGroupCommit) posted = true;
    if (route != RouteId::kGetGroupMessages || !posted || served) return;
    served = true;
    // The commit a has just posted, as b (one epoch behind) reads it.
    const std::vector<relay::GroupStreamItem> unread = unread_items(b, room);
    ASSERT_EQ(unread.size(), 1u);
    w.server->set_fault(RouteId::kGetGroupMessages,
                        page_once({relay::GroupStreamItem{kFarAhead, unread[0].epoch, true, unread[0].message}}));
  };
  auto added = add_to_group(*a.engine, room, {c.identity});
  w.ack_switches[&a]->before_call = nullptr;
  ASSERT_TRUE(added.has_value()) << added.error().code();
  ASSERT_TRUE(served) << "the false number was served";
  ASSERT_TRUE(passes_until(w, c, [&] { return GroupWorld::record(c, room).has_value(); }));
  EXPECT_LT(GroupWorld::record(c, room)->cursor, kFarAhead);
  post(a, room, "welcome");
  EXPECT_TRUE(passes_until(w, c, [&] { return shows(c, room, "welcome"); }));
  EXPECT_TRUE(passes_until(w, b, [&] { return shows(b, room, "welcome"); }));
  EXPECT_TRUE(passes_until(w, a, [&] { return GroupWorld::record(a, room)->cursor < kFarAhead; }));
  GroupWorld::check_converged(room, {&a, &b, &c}, "after the false number");
}

// The relay serves what a member has read again: the whole stream in order,
// reversed, and its items renumbered far ahead. MLS refuses a spent
// generation, so nothing is shown twice, and the next honest post arrives.
TEST(StreamAgreement, ItemsServedAgainAreShownOnce) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  auto made = create_group(*a.engine, {b.identity}, "replayed");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);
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

}  // namespace
}  // namespace orv::engine
