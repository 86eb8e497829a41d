// The call state under threads: racing claims, and a set-up waiting on its
// claim when the session ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;

TEST(CallStateConcurrencyTest, RacingClaimsLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    EngineWorld w;
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::optional<CallTicket>> tickets(2);
    auto claim = [&](int i, Id16 room) {
      auto t = claim_call_slot(*w.engine, room);
      if (t) {
        won.fetch_add(1);
        tickets[i].emplace(std::move(t).value());
      } else if (t.error() == records::EngineError::invalid_input("call")) {
        refused.fetch_add(1);
      }
    };
    std::thread a(claim, 0, Id16{1});
    std::thread b(claim, 1, Id16{2});
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

TEST(CallStateConcurrencyTest, TheSessionEndStopsASetUpWaitingOnItsClaim) {
  EngineWorld w;
  w.unlock();
  auto ticket = claim_call_slot(*w.engine, Id16{1});
  ASSERT_TRUE(ticket.has_value());

  // The set-up task waits on its ticket's token, as it would wait for the
  // call server, and reports when it gave up.
  std::mutex mu;
  std::condition_variable_any cv;
  bool waiting = false;
  bool stopped = false;
  std::thread setup([&] {
    std::unique_lock<std::mutex> l(mu);
    waiting = true;
    cv.notify_all();
    // Bounded, so a session end that forgets the ticket fails the test
    // rather than hanging it.
    (void)cv.wait_for(l, ticket->cancelled(), std::chrono::minutes(2), [] { return false; });
    stopped = ticket->cancelled().stop_requested();
    release_call_ticket(std::move(ticket).value());
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return waiting; });
  }
  {
    CallStateGuard state(w.engine->call_area());
    state->rooms[Id16{1}];
  }
  end_call_on_lock(*w.engine);
  setup.join();
  EXPECT_TRUE(stopped);
  CallStateGuard state(w.engine->call_area());
  EXPECT_FALSE(state->join_claim.has_value());
  EXPECT_FALSE(state->active.has_value());
  EXPECT_TRUE(state->rooms.empty());
}

}  // namespace
}  // namespace orv::engine
