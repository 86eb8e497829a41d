// Lock, sign-out and the panic wipe, end to end against the test relay.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::pw;

// The code is narrowed to one byte between two fixed ones. The HTTP status is not part of this
// body, so each caller pairs it with a fitting one through with_status, as 404 with kNotFound.
Bytes refusal(RelayErrorCode code) { return Bytes{0x01, static_cast<uint8_t>(code), 0x00}; }


TEST(LockTest, LockDropsTheSessionEveryTimeAndKeepsTheVault) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  const uint64_t g = a->engine->unlock_token();
  // Counted after sign-up, whose own requests must not show, and compared only after the second
  // lock, so the one check covers both locks.
  const uint64_t requests = w.total_requests();
  lock_engine(*a->engine);
  EXPECT_TRUE(std::holds_alternative<Locked>(a->engine->status()));
  EXPECT_EQ(a->engine->unlock_token(), g + 1);
  EXPECT_FALSE(a->engine->session_cache().has_cached_session());
  EXPECT_EQ(a->work->stopped.load(), 1) << "the session's transport was stopped";
  // No session is left to take here, yet end_unlocked_session raises the generation before it
  // looks for one, hence g + 2.
  lock_engine(*a->engine);
  EXPECT_EQ(a->engine->unlock_token(), g + 2) << "a lock while locked still raises the generation";
  EXPECT_EQ(w.total_requests(), requests) << "a lock never contacts the relay";
  // Unlocking comes last because its account sync may send requests, which would upset the count
  // compared above.
  EXPECT_TRUE(unlock_engine(*a->engine, pw(acc.password)).has_value());
}

TEST(SignOutTest, EndsTheRelaySessionAndLocks) {
  struct Case {
    const char* why;
    std::optional<FaultMode> fault;
    // Expected delete requests, and also expected sign-in challenges, since each attempt needs a
    // fresh token: the first finds the cache empty, the repeat follows a forced renewal.
    // Unauthorized once therefore gives 2 and 2.
    uint64_t deletes;
    // Empty means sign_out must succeed, which includes the NotFound refusal.
    std::optional<EngineError> error;
  };
  const Case cases[] = {
      {"accepted", std::nullopt, 1, std::nullopt},
      {"Unauthorized once: one forced renewal, one repeat",
       FaultMode::with_status(401, refusal(RelayErrorCode::kUnauthorized)).for_times(1), 2, std::nullopt},
      {"Unauthorized twice: the repeat is final", FaultMode::with_status(401, refusal(RelayErrorCode::kUnauthorized)),
       2, EngineError::relay(RelayErrorCode::kUnauthorized)},
      {"NotFound: the relay already dropped it", FaultMode::with_status(404, refusal(RelayErrorCode::kNotFound)), 1,
       std::nullopt},
      {"relay unreachable", FaultMode::dropped_connection(), 1, EngineError::relay_unreachable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new world for each case keeps faults, request counts and the account from reaching the
    // next one.
    AccountsWorld w;
    auto a = w.install();
    testing::sign_up_ok(*a, "alice", "alice");
    const uint64_t challenges = w.requests(RouteId::kPostAuthChallenge);
    if (c.fault) w.server->set_fault(RouteId::kDeleteSession, *c.fault);
    auto out = sign_out(*a->engine);
    EXPECT_EQ(out.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(out.error(), *c.error);
    }
    // A dropped connection still counts as one request, and it is not repeated: only Unauthorized
    // leads to a second attempt.
    EXPECT_EQ(w.requests(RouteId::kDeleteSession), c.deletes);
    // The installed session starts with an empty token cache; only the
    // repeat authenticates a second time.
    EXPECT_EQ(w.requests(RouteId::kPostAuthChallenge) - challenges, c.deletes);
    EXPECT_TRUE(std::holds_alternative<Locked>(a->engine->status())) << "locked whatever the relay said";
  }
}

TEST(SignOutTest, NothingUnlockedFailsWithoutARequest) {
  AccountsWorld w;
  auto a = w.install();
  auto none = sign_out(*a->engine);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), EngineError::no_vault());
  testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  auto locked = sign_out(*a->engine);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), EngineError::locked());
  // The count spans both calls: unlocked_session fails with NoVault or Locked before sign_out
  // reaches the relay.
  EXPECT_EQ(w.requests(RouteId::kDeleteSession), 0u);
}

TEST(PanicWipeTest, EveryFileOfTheAccountGoesAndASecondWipeSucceeds) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  // SQLite's siblings of an identity database, as a crash can leave them.
  for (const char* f : {"identity-0.db-wal", "identity-0.db-shm", "identity-0.db-journal"}) {
    // Only missing siblings are made up, so one that the still open database really uses is not
    // overwritten.
    if (!a->exists(f)) std::ofstream(a->file(f)) << "rows";
  }
  ASSERT_TRUE(panic_wipe(*a->engine).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(a->path()));
  EXPECT_TRUE(std::holds_alternative<NoVault>(a->engine->status()));
  EXPECT_TRUE(panic_wipe(*a->engine).has_value()) << "an empty folder wipes without error";
}

TEST(PanicWipeTest, FirstPassDestroysTheWrappedKeyWhileAnotherCommandHoldsTheLock) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  // Held in an optional so that the test can release the lock by hand while the wiper thread is
  // still running.
  std::optional<SessionGuard> held(a->engine->lock_session());
  EngineResult<void> result = Ok();
  std::thread wiper([&] { result = panic_wipe(*a->engine); });
  // The wipe queues for the lock only after its first pass.
  for (int i = 0; i < 2'000'000 && a->engine->session_lock_waiters() == 0; ++i) std::this_thread::yield();
  // One waiter means the first pass is over and the wiper is blocked. The second pass cannot start
  // while the guard is held, so the file checks below see the work of the first pass alone.
  ASSERT_EQ(a->engine->session_lock_waiters(), 1u);
  // The first pass overwrote the wrapped key and then shredded the file.
  EXPECT_FALSE(a->exists("vault.bin")) << "the wrapped vault key is destroyed before the lock is had";
  EXPECT_FALSE(a->exists("vault.key.seed"));
  // The release must come before the join: the wiper needs the lock to finish, so joining first
  // would deadlock. The join in turn makes reading result safe from a race.
  held.reset();
  wiper.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(a->path()));
}

}  // namespace
}  // namespace orv::engine
