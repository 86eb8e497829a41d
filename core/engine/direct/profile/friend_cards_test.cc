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

}  // namespace
}  // namespace orv::engine
