// The engine object: its states, the unlocked-session accessors, the unlock
// generation, the relay check and the conversion of relay failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/engine/testing/engine_fixture.h"
#include "core/storage/vault.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;
using relay::RelayFailure;
using records::RelayErrorCode;

// Walks one engine through its three states by changing the directory under it and then unlocking.
// Each check reads the state afresh, so a cached answer would fail the next step.
TEST(EngineStateTest, NoVaultThenLockedThenUnlocked) {
  EngineWorld w;
  EXPECT_EQ(w.engine->status(), EngineStatus(NoVault{}));
  EXPECT_EQ(w.engine->state(), (EngineState{NoVault{}, false}));
  {
    // The guard lives in its own block because status() and state() take the same session lock; it
    // has to be released before the next of those calls.
    SessionGuard guard = w.engine->lock_session();
    EXPECT_EQ(w.engine->unlocked_session(guard).error(), EngineError::no_vault());
  }

  // A directory named vault.bin is no vault.
  std::filesystem::create_directory(w.dir.path() + "/vault.bin");
  EXPECT_EQ(w.engine->status(), EngineStatus(NoVault{}));
  // The directory has to go first, since a regular file cannot be created while a directory holds
  // the name.
  std::filesystem::remove(w.dir.path() + "/vault.bin");

  // Any file named vault.bin makes the engine locked, without a rebuild.
  std::ofstream(w.dir.path() + "/vault.bin") << "x";
  // One byte is enough: the locked answer comes from the file being there, not from its content.
  EXPECT_EQ(w.engine->status(), EngineStatus(Locked{}));
  EXPECT_EQ(w.engine->state(), (EngineState{Locked{}, true})) << "vault.bin without vault.key.seed";
  {
    SessionGuard guard = w.engine->lock_session();
    EXPECT_EQ(w.engine->unlocked_session(guard).error(), EngineError::locked());
  }
  // Clears the junk file so that unlocking starts from a directory without it.
  std::filesystem::remove(w.dir.path() + "/vault.bin");

  UnlockedSession* s = w.unlock();
  const Key32 identity = s->identity().keys.identity_key();
  const Id16 device = s->identity().device_id;
  EXPECT_EQ(w.engine->status(), EngineStatus(Unlocked{false, identity, device}));
  EXPECT_EQ(w.engine->state(), (EngineState{Unlocked{false, identity, device}, false}));
}

// unlock(1) makes another identity than the vault record's own the active one. The last check
// carries the weight: without it, the test would also pass if both identities had the same device
// id.
TEST(EngineStateTest, BurnerStatusNamesTheBurnerDevice) {
  EngineWorld w;
  UnlockedSession* s = w.unlock(1);
  const auto status = w.engine->status();
  // Fatal on purpose, because std::get below throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<Unlocked>(status));
  EXPECT_EQ(std::get<Unlocked>(status).identity, s->identity().keys.identity_key());
  EXPECT_EQ(std::get<Unlocked>(status).device, s->identity().device_id);
  EXPECT_NE(std::get<Unlocked>(status).device, s->vault_record().device_id);
}

// Follows a token across a lock. If the token is g, drop_unlocked_session raises the generation to
// at least g + 1, and unlocking again never brings g back.
TEST(EngineStateTest, UnlockTokenOutlivesNoLock) {
  EngineWorld w;
  w.unlock();
  const uint64_t token = w.engine->unlock_token();
  EXPECT_TRUE(w.engine->check_unlock_token(token).has_value());
  {
    SessionGuard guard = w.engine->lock_session();
    w.engine->drop_unlocked_session(guard);
    // No session: the vault file decides, whatever the token.
    EXPECT_EQ(w.engine->unlocked_session_for(guard, token).error(), EngineError::locked());
  }
  // A session is installed again, so the Locked results below can come only from the stale token
  // and no longer from an empty slot.
  w.unlock();
  EXPECT_EQ(w.engine->check_unlock_token(token).error(), EngineError::locked())
      << "a lock and a new unlock moved the generation on";
  SessionGuard guard = w.engine->lock_session();
  EXPECT_EQ(w.engine->unlocked_session_for(guard, token).error(), EngineError::locked());
  // The control case: same guard and same session, but the current token succeeds.
  EXPECT_TRUE(w.engine->unlocked_session_for(guard, w.engine->unlock_token()).has_value());
}

TEST(EngineStateTest, SessionInfo) {
  EngineWorld w;
  UnlockedSession* s = w.unlock();
  SessionInfo info = session_info(*s);
  EXPECT_EQ(info.username, "");
  EXPECT_EQ(info.identity, s->identity().keys.identity_key());
  s->set_password_account(true);
  EXPECT_FALSE(session_info(*s).password_account) << "reported false while offline";
  // The password flag was already set above, so going online is the only change that can turn the
  // reported value true.
  s->set_online(true);
  s->identity().account.state.username = *records::Username::parse("alice");
  // SessionInfo is a snapshot, so it must be built again to show the new username.
  info = session_info(*s);
  EXPECT_TRUE(info.password_account);
  EXPECT_EQ(info.username, "alice");
}

TEST(EngineRelayInfoTest, TheDescriptionMustNameTheConfiguredRelay) {
  EngineWorld w;
  EXPECT_TRUE(w.engine->relay_info().has_value());
  w.relay->set_info_key(Key32{1, 2, 3});
  EXPECT_EQ(w.engine->relay_info().error(), EngineError::relay_untrusted());
  // The wrong key is still in place here. Getting relay_unreachable shows that a failed request is
  // reported as such, before any key comparison.
  w.relay->set_fault([](std::string_view) { return std::optional<RelayFailure>(RelayFailure::transport()); });
  EXPECT_EQ(w.engine->relay_info().error(), EngineError::relay_unreachable());
}

// Pins the table by kind of failure: a bad signature or signer means an untrusted relay, while an
// unreadable or oversized reply counts as an internal relay error. A refusal keeps its own code,
// but an unexpected status such as 404 reads as unreachable.
TEST(EngineRelayErrorTest, Conversion) {
  struct Case {
    const char* why;
    RelayFailure failure;
    EngineError want;
  };
  const Case cases[] = {
      {"bad signature", RelayFailure::from_record(records::RecordError::bad_signature()),
       EngineError::relay_untrusted()},
      {"wrong signer", RelayFailure::from_record(records::RecordError::wrong_signer()),
       EngineError::relay_untrusted()},
      {"malformed reply", RelayFailure::from_record(records::RecordError::malformed()),
       EngineError::relay(RelayErrorCode::kInternal)},
      {"bad key", RelayFailure::from_record(records::RecordError::bad_key()),
       EngineError::relay(RelayErrorCode::kInternal)},
      {"body over its cap", RelayFailure::too_large("avatar size"), EngineError::relay(RelayErrorCode::kInternal)},
      {"unusable address", RelayFailure::invalid_url(), EngineError::invalid_input("relay url")},
      {"transport", RelayFailure::transport(), EngineError::relay_unreachable()},
      {"refusal", RelayFailure::refused(RelayErrorCode::kUsernameTaken),
       EngineError::relay(RelayErrorCode::kUsernameTaken)},
      {"unexpected status", RelayFailure::unexpected_status(404), EngineError::relay_unreachable()},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(engine_error_from_relay(c.failure), c.want);
  }
}

TEST(EngineConstructionTest, FromConfig) {
  testing::TempDir dir;
  EngineConfig config;
  config.data_dir = dir.path();
  config.relay_url = "ftp://relay.example";
  // The factory alone judges the address. The same ftp text is refused here and accepted by the
  // second factory below, so from_config applies no scheme rule of its own.
  auto refused = Engine::from_config(config, [](std::string_view) -> relay::RelayResult<std::shared_ptr<relay::RelayApi>> {
    return Err(RelayFailure::invalid_url());
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::invalid_input("relay url"));

  std::string seen;
  auto built = Engine::from_config(config, [&](std::string_view url) -> relay::RelayResult<std::shared_ptr<relay::RelayApi>> {
    seen = url;
    return std::shared_ptr<relay::RelayApi>(std::make_shared<testing::UnservedRelay>());
  });
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(seen, "ftp://relay.example");
  EXPECT_EQ((*built)->status(), EngineStatus(NoVault{}));
}

TEST(EngineConstructionTest, RunBlocking) {
  EngineWorld w;
  // The explicit return type matters: run_blocking returns whatever type the job returns and must
  // be able to build an Internal error in it.
  auto r = w.engine->run_blocking([]() -> EngineResult<int> { return 42; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  auto e = w.engine->run_blocking([]() -> EngineResult<int> { return Err(EngineError::storage()); });
  EXPECT_EQ(e.error(), EngineError::storage());
}

// A job the blocking pool refuses never runs and reads as Internal, so a
// caller never waits on work that was not taken.
TEST(EngineConstructionTest, RunBlockingRefusedIsInternal) {
  // One thread and room for one waiting job: a running job and a queued one
  // fill the pool.
  auto pool = std::make_shared<conc::BlockingPool>(conc::BlockingPool::Options{1, 1});
  EngineWorld w;
  EngineConfig config = w.engine->config();
  // Shares the small pool with the test; the null file system and sync take their defaults. Only
  // run_blocking is used on this engine, so sharing a data directory with w.engine does no harm.
  auto engine = Engine::create(std::move(config), w.relay, w.clock, EngineDeps{nullptr, pool, nullptr});

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  auto running = pool->submit([&] {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    // Waiting lets go of mu, which allows the test thread to see started and later set release.
    cv.wait(lock, [&] { return release; });
    return 1;
  });
  ASSERT_TRUE(running.has_value());
  {
    // Wait until the worker has really taken the first job. Otherwise that job could still fill
    // the single waiting place, and the next submit would be refused too early.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  auto queued = pool->submit([] { return 2; });
  ASSERT_TRUE(queued.has_value());

  bool ran = false;
  // If the pool took this job, the call would block for good: the only worker is held until
  // release is set further down.
  auto refused = engine->run_blocking([&ran]() -> EngineResult<int> {
    ran = true;
    return 3;
  });
  EXPECT_EQ(refused.error(), EngineError::internal());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joining both jobs also keeps mu, cv and the flags alive for as long as the running job uses
  // them.
  EXPECT_EQ(running->wait().value(), 1);
  EXPECT_EQ(queued->wait().value(), 2);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orv::engine
