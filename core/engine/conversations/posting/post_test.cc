#include "core/engine/conversations/posting/post.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/engine/hub/unlocked_session.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::Id16;
using testing::EngineWorld;

// The router finds what kind a room is before it checks the operation, and
// checks it before any branch stamps it or asks the relay anything: a room
// of no kind is InvalidInput "room" whatever the operation, and an
// operation that fails a check leaves neither a stamp nor a kept post
// behind.
TEST(PostRouter, FindsTheRoomKindThenChecksBeforeTheStamp) {
  EngineWorld w;
  UnlockedSession* session = w.unlock();
  const records::Key32 own = session->identity().keys.identity_key();
  records::Key32 friend_identity{};
  friend_identity.fill(0xb0);
  w.with_session([&](UnlockedSession& s) {
    FriendEntry entry;
    entry.identity = friend_identity;
    entry.username = "bob";
    entry.state = FriendState::kFriends;
    ASSERT_TRUE(put_friend(*s.identity().store, entry).has_value());
  });
  const Id16 direct = rooms::dm_room_id(own, friend_identity);
  Id16 nowhere = direct;
  nowhere[0] ^= 1;
  auto fitting = [] { return records::room_op::Message{to_bytes("hello"), std::nullopt, {}}; };
  auto too_big = [] { return records::room_op::React{Id16{}, std::string(4096, 'x'), std::nullopt}; };
  auto no_target = [] { return records::room_op::Pin{Id16{0x7a}}; };

  struct Case {
    const char* why;
    Id16 room;
    records::RoomOpKind kind;
    records::EngineError error;
  };
  std::vector<Case> cases;
  cases.push_back({"no kind, over the limits", nowhere, too_big(), EngineError::invalid_input("room")});
  cases.push_back({"no kind, missing target", nowhere, no_target(), EngineError::invalid_input("room")});
  cases.push_back({"direct, over the limits", direct, too_big(), EngineError::invalid_input("message")});
  cases.push_back({"direct, missing target", direct, no_target(), EngineError::invalid_input("message")});

  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes clock_before = w.with_session([](UnlockedSession& s) { return load_hlc(s)->to_versioned(); });
    const uint64_t fetches = w.relay->calls("get_device_list");
    auto posted = post_op(*w.engine, c.room, std::move(c.kind));
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error(), c.error) << posted.error().display();
    EXPECT_EQ(w.relay->calls("get_device_list"), fetches) << "nothing asked of the relay";
    w.with_session([&](UnlockedSession& s) {
      EXPECT_TRUE(list_kept_posts(*s.identity().store)->empty());
      EXPECT_EQ(load_hlc(s)->to_versioned(), clock_before) << "a refused operation spends no stamp";
    });
  }

  // A message that passes the checks is kept, stamp and all, before the
  // direct branch asks for the friend's device list; the friend has
  // published none, so it ends failed with nobody to reach.
  const Bytes clock_before = w.with_session([](UnlockedSession& s) { return load_hlc(s)->to_versioned(); });
  const uint64_t fetches = w.relay->calls("get_device_list");
  auto posted = post_op(*w.engine, direct, fitting());
  ASSERT_TRUE(posted.has_value()) << posted.error().display();
  EXPECT_EQ(w.relay->calls("get_device_list") - fetches, 1u);
  w.with_session([&](UnlockedSession& s) {
    EXPECT_NE(load_hlc(s)->to_versioned(), clock_before) << "a stamp once taken is kept spent";
    auto kept = list_kept_posts(*s.identity().store);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].op.stamp, posted->stamp);
    EXPECT_TRUE((*kept)[0].row.failed);
    EXPECT_EQ(pending_post_error((*kept)[0].row), EngineError::no_device_to_reach());
  });
}

}  // namespace
}  // namespace orv::engine
