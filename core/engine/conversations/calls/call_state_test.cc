// The call state's claim, release and end: one call at a time, stale
// tickets that leave newer claims alone, and the session's end.
#include "core/engine/conversations/calls/call_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/active_call.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;
using testing::FakeSfuClient;

const Id16 kStateRoom{0x71};
const Id16 kOther{0x72};

// Takes the lock itself, so a test must not call it while it holds a CallStateGuard; the mutex is
// not recursive.
bool claimed(Engine& engine) {
  CallStateGuard state(engine.call_area());
  return state->join_claim.has_value();
}

TEST(CallStateTest, OneClaimAtATimeAndStaleTicketsLeaveNewerClaims) {
  EngineWorld w;
  auto first = claim_call_slot(*w.engine, kStateRoom);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->unlock_token(), w.engine->unlock_token());
  auto second = claim_call_slot(*w.engine, kOther);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), records::EngineError::invalid_input("call")) << "even for another room";

  // The first claim is cancelled and a newer one made; the old ticket's
  // release must leave the newer claim in place.
  {
    // The guard lives in its own block because the next claim locks the same mutex.
    CallStateGuard state(w.engine->call_area());
    cancel_join_claim(*state);
  }
  EXPECT_TRUE(first->cancelled().stop_requested());
  auto newer = claim_call_slot(*w.engine, kOther);
  ASSERT_TRUE(newer.has_value());
  // The old ticket carries generation 1 and the pending claim 2, so this release finds no match.
  release_call_ticket(std::move(first).value());
  EXPECT_TRUE(claimed(*w.engine));
  EXPECT_FALSE(newer->cancelled().stop_requested());
  // Dropping a ticket releases its own claim, which stops its token.
  std::stop_token token = newer->cancelled();
  { CallTicket dropped = std::move(newer).value(); }
  // The claim's destructor fires the stop, which is why the token was copied out before the ticket
  // was moved away.
  EXPECT_FALSE(claimed(*w.engine));
  EXPECT_TRUE(token.stop_requested());

  // An active call refuses claims too.
  w.unlock();
  // Installed straight into the state with no claim pending, so the refusal below can come only
  // from the active call.
  testing::install_active_call(*w.engine, testing::random_active_call(kStateRoom, Key32{1}, Id16{2}, 3,
                                                                      std::make_shared<FakeSfuClient>(3)));
  EXPECT_FALSE(claim_call_slot(*w.engine, kStateRoom).has_value());
}

TEST(CallStateTest, TakingTheCallOutStopsItAndLeavesTheRest) {
  EngineWorld w;
  EXPECT_EQ(take_current_call(*w.engine), std::nullopt);
  auto ticket = claim_call_slot(*w.engine, kStateRoom);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(take_current_call(*w.engine), std::nullopt) << "a claim is no call";
  EXPECT_TRUE(claimed(*w.engine));
  EXPECT_FALSE(ticket->cancelled().stop_requested());
  // The claim goes before a call is installed, since the state holds a claim only while no call is
  // active.
  release_call_ticket(std::move(ticket).value());

  auto client = std::make_shared<FakeSfuClient>(3);
  ActiveCall call = testing::random_active_call(kOther, Key32{1}, Id16{2}, 3, client);
  call.outbox.emplace_back(call_action::SubscribeSlot{4});
  // Copied before the move below, which leaves `call.stop` null; this handle lets the test read
  // the watch after the call is gone.
  std::shared_ptr<conc::Watch<bool>> stop = call.stop;
  testing::install_active_call(*w.engine, std::move(call));
  {
    CallStateGuard state(w.engine->call_area());
    // Gives the room a record, so the size check at the end can tell a kept table from a cleared
    // one.
    state->rooms[kOther].invited_at = 5;
  }
  // One handle is the test's own and one is the installed call's; the moved-from `call` holds
  // none.
  EXPECT_EQ(client.use_count(), 2);
  EXPECT_EQ(take_current_call(*w.engine), kOther);
  EXPECT_TRUE(stop->get());
  EXPECT_EQ(client.use_count(), 1) << "the call's handle is released";
  // Locked only now, because take_current_call takes the same mutex.
  CallStateGuard state(w.engine->call_area());
  EXPECT_FALSE(state->active.has_value());
  EXPECT_EQ(state->rooms.size(), 1u) << "the rooms stay";
}

TEST(CallStateTest, EverySessionEndDropsTheCallState) {
  struct Case {
    const char* why;
    void (*end)(Engine&);
  };
  const Case cases[] = {
      {"lock", [](Engine& e) { lock_engine(e); }},
      {"panic wipe", [](Engine& e) { (void)panic_wipe(e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh world for each case, so the second way of ending a session does not start from what
    // the first left behind.
    EngineWorld w;
    w.unlock();
    ActiveCall call = testing::random_active_call(kStateRoom, Key32{1}, Id16{2}, 3, std::make_shared<FakeSfuClient>(3));
    std::shared_ptr<conc::Watch<bool>> stop = call.stop;
    testing::install_active_call(*w.engine, std::move(call));
    {
      CallStateGuard state(w.engine->call_area());
      // Indexing creates both the room and the member, and the empty emplace gives the member a
      // key, so the table is not empty before the session ends.
      state->rooms[kStateRoom].members[calls::participant_id(Key32{9}, Id16{9})].key.emplace();
    }
    c.end(*w.engine);
    EXPECT_TRUE(stop->get());
    CallStateGuard state(w.engine->call_area());
    EXPECT_FALSE(state->active.has_value());
    EXPECT_TRUE(state->rooms.empty());
  }

  // A claim being set up is cancelled.
  EngineWorld w;
  w.unlock();
  // Declared after `w`, so the ticket is destroyed first and its engine pointer is still good. By
  // then the claim is gone and its release changes nothing.
  auto ticket = claim_call_slot(*w.engine, kStateRoom);
  ASSERT_TRUE(ticket.has_value());
  lock_engine(*w.engine);
  // The token keeps its stop state alive, so it can still be asked after the claim itself has been
  // destroyed.
  EXPECT_TRUE(ticket->cancelled().stop_requested());
  EXPECT_FALSE(claimed(*w.engine));
}

}  // namespace
}  // namespace orv::engine
