// A friend's new profile reaches every device of everyone who has them as a
// friend: real engines, two devices for one of the two people, over the
// test relay on 127.0.0.1, with the real mailbox pass. And a card signed
// while its owner's clock ran ahead does not hide the cards signed after it.
#include "core/engine/direct/profile/friend_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/direct/profile/profile_card_cache.h"
#include "core/engine/direct/profile/profile_ops.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/damaged_rows.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;

// publish_as gives m's identity this username and display name in its held
// state and publishes its card, as the account sync does.
void publish_as(GroupMember& m, const std::string& username, const std::string& display_name) {
  auto published = m.with_session([&](UnlockedSession& s) {
    s.identity().account.state.username = *records::Username::parse(username);
    s.identity().account.state.display_name = display_name;
    return publish_profile(*m.engine, s, {});
  });
  ASSERT_TRUE(published.has_value()) << published.error().display();
}

// listed_name is the username m's friend list shows for identity.
std::string listed_name(GroupMember& m, const Key32& identity) {
  auto list = friend_list(*m.engine);
  EXPECT_TRUE(list.has_value());
  if (!list) return "<no list>";
  for (const FriendListItem& f : *list) {
    if (f.identity == identity) return f.username;
  }
  return "<not listed>";
}

// shown is what m's profile lookup answers for identity: "username / name".
std::string shown(GroupMember& m, const Key32& identity) {
  auto answer = profile_of(*m.engine, records::hex32_string(identity));
  if (!answer) return std::string("<error ") + std::string(answer.error().code()) + ">";
  if (!*answer) return "<none>";
  return (*answer)->profile.username.str() + " / " + (*answer)->profile.display_name;
}

size_t profile_events(const std::vector<EngineEvent>& events, const Key32& identity) {
  size_t n = 0;
  for (const EngineEvent& e : events) {
    if (auto* p = std::get_if<event::ProfileChanged>(&e); p != nullptr && p->identity == identity)
      ++n;
  }
  return n;
}

// Amy (one device) and Bob (two devices), friends, each with a card.
struct Friends {
  Friends() {
    w.publish_all();
    publish_as(amy, "person_a", "Amy");
    publish_as(bob1, "person_b", "Bob");
    w.befriend(amy, bob1);
    for (GroupMember* m : {&amy, &bob1, &bob2}) w.mailbox_pass(*m);
  }
  ConversationWorld w{2};
  GroupMember& amy = w[0];
  GroupMember& bob1 = w[1];
  GroupMember& bob2 = w.add_device("person_b", &w[1]);
};

TEST(FriendCards, ARenameReachesEveryDeviceOfTheFriendWithinAPass) {
  Friends f;
  // Bob's first device has looked Amy up, so it holds her card as it was.
  EXPECT_EQ(shown(f.bob1, f.amy.identity), "person_a / Amy");
  EXPECT_EQ(listed_name(f.bob1, f.amy.identity), "person_a");

  auto renamed = change_username(*f.amy.engine, "lookowner");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
  for (GroupMember* m : {&f.bob1, &f.bob2}) {
    SCOPED_TRACE(m == &f.bob1 ? "Bob's first device" : "Bob's second device");
    const std::vector<EngineEvent> events = f.w.mailbox_pass(*m);
    EXPECT_EQ(profile_events(events, f.amy.identity), 1u) << "the page is told once";
    EXPECT_EQ(listed_name(*m, f.amy.identity), "lookowner");
    EXPECT_EQ(shown(*m, f.amy.identity), "lookowner / Amy");
    EXPECT_EQ(profile_events(f.w.mailbox_pass(*m), f.amy.identity), 0u) << "nothing changed since";
  }

  // A display name alone changes no friend entry, and is told all the same.
  publish_as(f.amy, "lookowner", "Amy Pond");
  EXPECT_EQ(profile_events(f.w.mailbox_pass(f.bob1), f.amy.identity), 1u);
  EXPECT_EQ(shown(f.bob1, f.amy.identity), "lookowner / Amy Pond");

  // The new name is the friend entry's, so it holds when the program starts
  // again with nothing cached.
  f.bob1.engine->clear_profile_cache();
  EXPECT_EQ(listed_name(f.bob1, f.amy.identity), "lookowner");
  EXPECT_EQ(shown(f.bob1, f.amy.identity), "lookowner / Amy Pond");
}

TEST(FriendCards, ACardSignedWithTheClockAheadGivesWayToTheNextOne) {
  constexpr uint64_t kHour = 3'600'000;
  struct Case {
    const char* why;
    uint64_t ahead_ms;
    // other_device: the later card comes from another device of the same
    // account, which never signed the early card.
    bool other_device;
  };
  const Case cases[] = {
      {"3 hours ahead, then the same device with its clock set right", 3 * kHour, false},
      {"3 hours ahead, then another device of the account", 3 * kHour, true},
      {"a year ahead, then the same device", 365 * 24 * kHour, false},
      {"a year ahead, then another device of the account", 365 * 24 * kHour, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Friends f;
    GroupMember& amy2 = f.w.add_device("person_a", &f.amy);
    f.w.publish_list(f.amy);
    const uint64_t start = f.w.clock->now_unix_ms();

    f.w.clock->set(start + c.ahead_ms);
    publish_as(f.amy, "person_a", "Old name");
    f.w.clock->set(start);
    f.w.mailbox_pass(f.bob1);
    EXPECT_EQ(shown(f.bob1, f.amy.identity), "person_a / Old name")
        << "the early card is the newest there is";

    f.w.clock->set(start + 60'000);
    publish_as(c.other_device ? amy2 : f.amy, "person_a", "New name");
    EXPECT_EQ(profile_events(f.w.mailbox_pass(f.bob1), f.amy.identity), 1u);
    EXPECT_EQ(shown(f.bob1, f.amy.identity), "person_a / New name");
    f.bob1.engine->clear_profile_cache();
    EXPECT_EQ(shown(f.bob1, f.amy.identity), "person_a / New name")
        << "the early card is not the floor";
    // The device that signed the early card keeps its issue times going up
    // past it; another device cannot know of it and signs by its clock.
    auto kept = f.bob1.with_session(
        [&](UnlockedSession& s) { return kept_profile_card(*s.identity().store, f.amy.identity); });
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ((*kept)->body.issued_at_ms, c.other_device ? start + 60'000 : start + c.ahead_ms + 1);
  }
}

// The row holding the issue time of Amy's last card is damaged on disk:
// the account sync and a profile change, which both sign a card, go on
// (never the disk-space error, never offline for it); the damage is counted
// and told; the card signed by the clock reaches her friend; the time is
// written anew, so nothing damaged is met after a restart.
TEST(FriendCards, ADamagedIssueTimeCostsNothingButIsTold) {
  Friends f;
  const auto notice = [&] { return f.amy.with_session([](UnlockedSession& s) { return session_info(s).notice; }); };
  const storage::Index row = f.amy.with_session(
      [](UnlockedSession& s) { return s.identity().store->kv_key_index(kOwnCardNamespace, as_bytes(kOwnCardIssuedKey)); });
  testing::damage_kv_row(ConversationWorld::store_path(f.amy), row);
  f.w.restart(f.amy);
  f.w.clock->advance(60'000);

  const bool online = f.amy.with_session([&](UnlockedSession& s) {
    try_sync_account(*f.amy.engine, s, {});
    return s.online();
  });
  EXPECT_TRUE(online) << "the account sync signs a card and goes on";
  EXPECT_EQ(notice(), AccountNotice::kStoreDamaged);
  publish_as(f.amy, "person_a", "Amy again");
  f.w.mailbox_pass(f.bob1);
  EXPECT_EQ(shown(f.bob1, f.amy.identity), "person_a / Amy again");
  f.w.restart(f.amy);
  publish_as(f.amy, "person_a", "Amy at last");
  EXPECT_EQ(notice(), AccountNotice::kNone) << "the time was written anew";
  f.w.mailbox_pass(f.bob1);
  EXPECT_EQ(shown(f.bob1, f.amy.identity), "person_a / Amy at last");
}

TEST(ProfileCardMarkRecord, LayoutIsKnown) {
  const ProfileCardMark mark{258, 3};
  // Version 1, then both times as varints.
  EXPECT_EQ(hex_encode(mark.to_versioned()), "01820203");
  auto back = ProfileCardMark::from_versioned(mark.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, mark);
}

// The floor against a relay that serves cards again: real cards of Amy's
// two devices, one with its clock 3 hours ahead, each fetched from the
// relay as it was published, then handed to Bob's floor in turn, at the
// times given, as the relay would serve them. A card from the future never
// stands above a newer one of Amy's, and no card served again replaces a
// newer one Bob keeps.
TEST(FriendCards, ACardServedAgainNeverReplacesANewerOne) {
  constexpr uint64_t kMinute = 60'000;
  constexpr uint64_t kHour = 60 * kMinute;
  Friends f;
  GroupMember& amy2 = f.w.add_device("person_a", &f.amy);
  f.w.publish_list(f.amy);
  const uint64_t start = f.w.clock->now_unix_ms();
  // sign has m publish a card under `name` with its clock at `at`, and
  // answers the card as the relay serves it then.
  auto sign = [&](GroupMember& m, uint64_t at, const std::string& name) {
    f.w.clock->set(at);
    publish_as(m, "person_a", name);
    auto fetched = f.bob1.engine->relay().get_user_by_key({}, f.amy.identity);
    EXPECT_TRUE(fetched.has_value() && fetched->has_value());
    return fetched && *fetched ? **fetched : records::SignedProfileCard{};
  };
  // Amy's second device, its clock right, signs an old card and two
  // current ones; her first, its clock 3 hours ahead, signs one from the
  // future, then (its clock set right) one more, whose issue time it keeps
  // past the early one's.
  const records::SignedProfileCard old_card = sign(amy2, start - 10 * kMinute, "Old");
  const records::SignedProfileCard ahead = sign(f.amy, start + 3 * kHour, "Ahead");
  const records::SignedProfileCard current = sign(amy2, start + kMinute, "Current");
  const records::SignedProfileCard newer = sign(amy2, start + 2 * kMinute, "Newer");
  const records::SignedProfileCard ahead_next = sign(f.amy, start + 2 * kMinute, "Ahead next");
  ASSERT_EQ(ahead_next.body.issued_at_ms, start + 3 * kHour + 1);

  struct Served {
    const records::SignedProfileCard* card;
    // at: Bob's clock, past start, when the relay serves it.
    uint64_t at;
    const char* shown;
  };
  struct Row {
    const char* why;
    std::vector<Served> served;
  };
  const uint64_t later = 4 * kHour;
  const Row rows[] = {
      {"the future card, a current one, then the future one again",
       {{&ahead, 0, "Ahead"}, {&current, 5 * kMinute, "Current"}, {&ahead, 6 * kMinute, "Current"}}},
      {"the future card served again once its time has come",
       {{&ahead, 0, "Ahead"}, {&current, 5 * kMinute, "Current"}, {&ahead, later, "Current"}}},
      {"the future card kept, then an older current-dated one",
       {{&ahead, 0, "Ahead"}, {&old_card, 5 * kMinute, "Ahead"}, {&current, 6 * kMinute, "Current"}}},
      {"a current card, then an older one served again", {{&current, 5 * kMinute, "Current"}, {&old_card, 6 * kMinute, "Current"}}},
      {"the future card replaced, then an older one served again",
       {{&ahead, 0, "Ahead"}, {&current, 5 * kMinute, "Current"}, {&old_card, 6 * kMinute, "Current"}}},
      {"the future card replaced, then a newer current one",
       {{&ahead, 0, "Ahead"}, {&current, 5 * kMinute, "Current"}, {&newer, 6 * kMinute, "Newer"},
        {&current, 7 * kMinute, "Newer"}, {&ahead, 8 * kMinute, "Newer"}}},
      {"the future card replaced, then the device that ran ahead signs again",
       {{&ahead, 0, "Ahead"}, {&current, 5 * kMinute, "Current"}, {&ahead_next, 6 * kMinute, "Ahead next"},
        {&ahead, later, "Ahead next"}, {&newer, later, "Ahead next"}}},
      {"the future card seen first of all, then a current one",
       {{&ahead, 0, "Ahead"}, {&newer, 5 * kMinute, "Newer"}, {&current, 6 * kMinute, "Newer"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_TRUE(f.bob1.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_delete(kProfileCardsNamespace, f.amy.identity).has_value() &&
             s.identity().store->kv_delete(kProfileCardMarksNamespace, f.amy.identity).has_value();
    }));
    for (size_t i = 0; i < row.served.size(); ++i) {
      const Served& step = row.served[i];
      SCOPED_TRACE("served card " + std::to_string(i + 1));
      auto shown = f.bob1.with_session([&](UnlockedSession& s) {
        return card_at_floor(*s.identity().store, f.amy.identity, *step.card, start + step.at);
      });
      ASSERT_TRUE(shown.has_value()) << shown.error().display();
      EXPECT_EQ(shown->body.display_name, step.shown);
    }
  }
}

}  // namespace
}  // namespace orv::engine
