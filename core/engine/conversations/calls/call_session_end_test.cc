// A session's end takes its call state with it at every point where it
// ends, and the rooms' announced transports with it: a lock drops the
// whole session, and an identity switch, which keeps the session, drops
// them explicitly.
#include <gtest/gtest.h>

#include <memory>

#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/sessions/identities/identities.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/conversations/peer_links/room_routes.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/testing/active_call.h"

namespace orv::engine {
namespace {

using testing::AccountsWorld;
using testing::FakeSfuClient;

const Id16 kEndRoom{0x31};

// start_call installs a call with a member in its room and a room's
// announced transport, and gives the call's stop watch.
std::shared_ptr<conc::Watch<bool>> start_call(Engine& engine) {
  ActiveCall call = testing::random_active_call(kEndRoom, Key32{1}, Id16{2}, 3, std::make_shared<FakeSfuClient>(3));
  std::shared_ptr<conc::Watch<bool>> stop = call.stop;
  testing::install_active_call(engine, std::move(call));
  {
    CallStateGuard state(engine.call_area());
    state->rooms[kEndRoom].members[calls::participant_id(Key32{9}, Id16{9})].slot = 4;
  }
  SessionGuard guard = engine.lock_session();
  StoredRoomTransports& stored = stored_room_transports(**engine.unlocked_session(guard));
  conc::MutexLock l(stored.mu);
  stored.rooms[kEndRoom] = RoomTransport{RoomTransport::Direct{}};
  return stop;
}

void expect_ended(Engine& engine, const conc::Watch<bool>& stop) {
  EXPECT_TRUE(stop.get());
  {
    CallStateGuard state(engine.call_area());
    EXPECT_FALSE(state->active.has_value());
    EXPECT_TRUE(state->rooms.empty());
  }
  SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session(guard);
  ASSERT_TRUE(session.has_value());
  StoredRoomTransports& stored = stored_room_transports(**session);
  conc::MutexLock l(stored.mu);
  EXPECT_TRUE(stored.rooms.empty()) << "every room is announced afresh";
}

TEST(CallSessionEndTest, LockAndIdentitySwitchDropTheCallAndTheTransports) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_TRUE(create_identity(*a->engine, "burner").has_value());

  auto stop = start_call(*a->engine);
  ASSERT_TRUE(switch_identity(*a->engine, 1).has_value());
  expect_ended(*a->engine, *stop);

  stop = start_call(*a->engine);
  lock_engine(*a->engine);
  ASSERT_TRUE(unlock_engine(*a->engine, testing::pw("correct horse")).has_value());
  expect_ended(*a->engine, *stop);
}

}  // namespace
}  // namespace orv::engine
