// Unlocking and signing in, end to end against the test relay: offline
// unlock, wrong passwords that write nothing, a new installation recovered
// from the relay, the relay's password adopted by the vault, and the relay
// registration an unlock makes up for.
#include <gtest/gtest.h>

#include <chrono>

#include "core/crypto/argon2.h"
#include "core/engine/sessions/identities/identities.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"
#include "core/fs/fault_injection.h"
#include "core/identity/device_records.h"
#include "core/identity/key_chain.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::Installation;
using testing::pw;

// Snapshot is every file of a folder with its bytes.
using Snapshot = std::map<std::string, Bytes>;
Snapshot snapshot(const Installation& inst) {
  Snapshot out;
  for (const auto& e : std::filesystem::directory_iterator(inst.path())) {
    if (!e.is_regular_file()) continue;
    out[e.path().filename().string()] = *fs::PosixFileSystem::instance().read_file(e.path().string(), 64 << 20);
  }
  return out;
}

TEST(UnlockTest, UnlocksOfflineAndSaysSo) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  w.server->stop();
  const uint64_t caller_runs = crypto::argon2id_runs_on_this_thread();
  const uint64_t pool_runs = a->pool_argon2_runs();
  auto r = unlock_engine(*a->engine, pw(acc.password));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_FALSE(r->online);
  EXPECT_FALSE(r->password_account);
  EXPECT_EQ(r->identity, acc.session.identity);
  EXPECT_EQ(r->username, "alice");
  EXPECT_TRUE(std::holds_alternative<Unlocked>(a->engine->status()));
  EXPECT_EQ(crypto::argon2id_runs_on_this_thread(), caller_runs) << "the vault opened on the pool";
  EXPECT_EQ(a->pool_argon2_runs(), pool_runs + 1);
}

TEST(UnlockTest, WrongOrEmptyPasswordWritesNothing) {
  struct Case {
    const char* why;
    const char* password;
    EngineError error;
  };
  const Case cases[] = {
      {"wrong password", "correct horsf", EngineError::wrong_password()},
      {"empty password", "", EngineError::invalid_input("password")},
  };
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  const Snapshot before = snapshot(*a);
  const uint64_t requests = w.total_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = unlock_engine(*a->engine, pw(c.password));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(std::holds_alternative<Locked>(a->engine->status()));
    EXPECT_EQ(snapshot(*a), before);
    EXPECT_EQ(w.total_requests(), requests);
  }
}

TEST(UnlockTest, NoVaultIsReportedBeforeAnyStretching) {
  AccountsWorld w;
  auto a = w.install();
  const uint64_t runs = crypto::argon2id_run_count();
  auto r = unlock_engine(*a->engine, pw("whatever"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::no_vault());
  EXPECT_EQ(crypto::argon2id_run_count(), runs);
}

TEST(UnlockTest, UnlockingWhileUnlockedEndsTheOldSessionLikeALock) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  const uint64_t generation = a->engine->unlock_token();
  const int stopped = a->work->stopped.load();
  auto r = unlock_engine(*a->engine, pw(acc.password));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_EQ(a->engine->unlock_token(), generation + 1) << "work begun under the old session sees a lock";
  EXPECT_EQ(a->work->stopped.load(), stopped + 1) << "the old session's transport was stopped";
  EXPECT_TRUE(r->online);

  // A wrong password leaves the installed session as it was.
  auto wrong = unlock_engine(*a->engine, pw("not the password"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(a->engine->unlock_token(), generation + 1);
  EXPECT_TRUE(std::holds_alternative<Unlocked>(a->engine->status()));
}

TEST(UnlockTest, MissingDeviceStateMakesANewDeviceThatTheSyncRegisters) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  std::filesystem::remove(a->file("device-0.bin"));
  w.server->set_fault(RouteId::kGetInfoV2, FaultMode::with_status(500));  // the sync cannot run
  auto r = unlock_engine(*a->engine, pw(acc.password));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_FALSE(r->online);
  EXPECT_TRUE(a->exists("device-0.bin"));
  auto status = a->engine->status();
  ASSERT_TRUE(std::holds_alternative<Unlocked>(status));
  EXPECT_FALSE(std::get<Unlocked>(status).relay_registered);
  // "vault.bin" holds the cleared flag too.
  lock_engine(*a->engine);
  auto opened = storage::open_vault_with_password(fs::PosixFileSystem::instance(), a->path(), acc.password);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->record.relay_registered);
}

// The unlock that replaces a missing device state, killed right after each
// file it writes: a fresh device state on disk never goes with a vault that
// says the relay has it.
TEST(UnlockTest, AKilledDeviceStateReplacementNeverKeepsTheRegisteredFlag) {
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n == 1 ? "killed after the first file" : "killed after the second file");
    AccountsWorld w;
    fs::FaultInjectingFileSystem faulty(fs::PosixFileSystem::instance());
    auto a = w.install(testing::kTestKdf, {}, &faulty);
    auto acc = testing::sign_up_ok(*a, "alice", "alice");
    lock_engine(*a->engine);
    std::filesystem::remove(a->file("device-0.bin"));
    faulty.crash_after(fs::FsOp::kRename, n);
    EXPECT_FALSE(unlock_engine(*a->engine, pw(acc.password)).has_value());
    faulty.clear_faults();  // the restart
    auto opened = storage::open_vault_with_password(fs::PosixFileSystem::instance(), a->path(), acc.password);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->record.relay_registered && a->exists("device-0.bin"))
        << "a device state the relay never saw, under a flag that says it did";
    auto r = unlock_engine(*a->engine, pw(acc.password));
    ASSERT_TRUE(r.has_value()) << r.error().code();
    EXPECT_TRUE(r->online) << "the sync registers the new device";
  }
}

// The engine's default sync is the real pass: an unlock goes online and
// learns that the relay holds the password account, so no registration of
// it is tried again.
TEST(UnlockTest, TheDefaultSyncIsTheAccountSyncPass) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  auto client = relay::RelayHttpClient::create(w.server->base_url());
  ASSERT_TRUE(client.has_value());
  auto plain = Engine::create(a->engine->config(), *client, w.clock);
  const uint64_t registrations = w.requests(RouteId::kPostPasswordRegisterStart);
  auto r = unlock_engine(*plain, pw(acc.password));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_TRUE(r->online);
  EXPECT_TRUE(r->password_account);
  EXPECT_EQ(w.requests(RouteId::kPostPasswordRegisterStart), registrations);
  EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 1u) << "only the sign-up's";
}

// A relay that holds every request it gets (a stalled relay): the unlock
// does not wait for the relay client's time-out, which is made longer than
// any test here, but opens the account offline, as with the relay down,
// while the relay still holds the sync's first request.
TEST(UnlockTest, ARelayThatHoldsItsRequestsLeavesTheUnlockOfflineNotWaiting) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  relay::RelayClientOptions patient;
  patient.total_timeout = std::chrono::hours(24);
  auto client = relay::RelayHttpClient::create(w.server->base_url(), patient);
  ASSERT_TRUE(client.has_value());
  auto plain = Engine::create(a->engine->config(), *client, w.clock);
  for (RouteId route : {RouteId::kGetInfoV2, RouteId::kGetInfoV1}) w.server->set_fault(route, FaultMode::held());
  const uint64_t registrations = w.requests(RouteId::kPostPasswordRegisterStart);

  auto r = unlock_engine(*plain, pw(acc.password));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_FALSE(r->online);
  EXPECT_EQ(r->identity, acc.session.identity);
  EXPECT_TRUE(std::holds_alternative<Unlocked>(plain->status()));
  EXPECT_TRUE(w.server->wait_until_held(RouteId::kGetInfoV2, 1)) << "the sync reached the stalled relay";
  EXPECT_EQ(w.requests(RouteId::kPostPasswordRegisterStart), registrations) << "nothing else was asked of it";

  w.server->clear_faults();
  for (RouteId route : {RouteId::kGetInfoV2, RouteId::kGetInfoV1}) w.server->release_held(route);
}

// An account made on this installation while the relay held no password
// account for it: the unlock registers it, and a new device can then sign
// in with the name and password.
TEST(UnlockTest, UnlockCreatesAMissingPasswordAccount) {
  AccountsWorld w;
  auto a = w.install();
  auto phrase = identity::new_recovery_phrase();
  auto master = identity::derive_master_seed(*phrase);
  {
    SessionGuard guard = a->engine->lock_session();
    identity::LocalAccountState state;
    state.state.username = *records::Username::parse("carol");
    auto created = create_local_account(*a->engine, *identity::new_olm_account(), std::move(state),
                                        *records::AccountName::normalize("carol"), pw("carol password"), *master,
                                        *identity::new_device_id(), /*relay_registered=*/false);
    ASSERT_TRUE(created.has_value()) << created.error().code();
    EXPECT_FALSE(created->online());
    EXPECT_FALSE(created->password_account());
    EXPECT_FALSE(created->relay_registered());
    EXPECT_EQ(created->vault_record().identity_indexes, std::vector<uint32_t>{0});
  }
  auto r = unlock_engine(*a->engine, pw("carol password"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_TRUE(r->online);
  EXPECT_TRUE(r->password_account);
  EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 1u);

  // Unlocking again sends nothing more: the relay now holds the account.
  auto again = unlock_engine(*a->engine, pw("carol password"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->password_account);
  EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 1u);

  auto b = w.install();
  auto in = sign_in_account(*b->engine, "carol", pw("carol password"));
  ASSERT_TRUE(in.has_value()) << in.error().code();
  EXPECT_EQ(in->identity, r->identity);
}

TEST(UnlockTest, RefusedAccountCreationStillUnlocksAndIsRetriedNextTime) {
  AccountsWorld w;
  auto a = w.install();
  auto master = identity::derive_master_seed(*identity::new_recovery_phrase());
  {
    SessionGuard guard = a->engine->lock_session();
    identity::LocalAccountState state;
    state.state.username = *records::Username::parse("dave");
    ASSERT_TRUE(create_local_account(*a->engine, *identity::new_olm_account(), std::move(state),
                                     *records::AccountName::normalize("dave"), pw("dave password"), *master,
                                     *identity::new_device_id(), false)
                    .has_value());
  }
  w.server->set_fault(RouteId::kPostAccountCreate, FaultMode::with_status(500).for_times(1));
  auto r = unlock_engine(*a->engine, pw("dave password"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_TRUE(r->online);
  EXPECT_FALSE(r->password_account);
  auto again = unlock_engine(*a->engine, pw("dave password"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->password_account);
  EXPECT_EQ(w.requests(RouteId::kPostPasswordRegisterStart), 2u);
}

TEST(SignInTest, NewInstallationIsRecoveredFromTheRelayAndOpensOffline) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  auto b = w.install();
  auto in = sign_in_account(*b->engine, "  ALICE ", pw(acc.password));
  ASSERT_TRUE(in.has_value()) << in.error().code();
  EXPECT_EQ(in->identity, acc.session.identity);
  EXPECT_EQ(in->username, "alice");
  EXPECT_TRUE(in->online);
  EXPECT_TRUE(in->password_account);
  EXPECT_NE(in->device, acc.session.device) << "a new device id";
  EXPECT_TRUE(b->exists("vault.key.seed")) << "a main device";

  lock_engine(*b->engine);
  w.server->stop();
  auto offline = unlock_engine(*b->engine, pw(acc.password));
  ASSERT_TRUE(offline.has_value()) << offline.error().code();
  EXPECT_EQ(offline->identity, acc.session.identity);
  EXPECT_FALSE(offline->online);
}

TEST(SignInTest, NewInstallationFailuresWriteNothing) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  struct Case {
    const char* why;
    const char* name;
    const char* password;
    std::optional<RouteId> fault_route;
    FaultMode fault;
    EngineError error;
  };
  Bytes suspended{0x01, 17, 0x00};
  const Case cases[] = {
      {"wrong password", "alice", "wrong password", std::nullopt, {}, EngineError::wrong_password()},
      {"unknown account", "nobody", "wrong password", std::nullopt, {}, EngineError::wrong_password()},
      {"relay unreachable at login", "alice", acc.password.c_str(), RouteId::kPostPasswordLoginStart,
       FaultMode::dropped_connection(), EngineError::relay_unreachable()},
      {"suspended account", "alice", acc.password.c_str(), RouteId::kPostPasswordLoginFinish,
       FaultMode::with_status(403, suspended), EngineError::relay(RelayErrorCode::kAccountSuspended)},
      {"bad name", "a", "x", std::nullopt, {}, EngineError::invalid_input("account name")},
      {"empty password", "alice", "", std::nullopt, {}, EngineError::invalid_input("password")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto b = w.install();
    if (c.fault_route) w.server->set_fault(*c.fault_route, c.fault);
    auto in = sign_in_account(*b->engine, c.name, pw(c.password));
    w.server->clear_faults();
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(b->path()));
    EXPECT_TRUE(std::holds_alternative<NoVault>(b->engine->status()));
  }
}

TEST(SignInTest, FailedFirstSyncLeavesNoVault) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  auto b = w.install();
  // The login works; the first sync finds the relay's description broken
  // (a bare 500, an unexpected status: the relay counts as unreachable).
  w.server->set_fault(RouteId::kGetInfoV2, FaultMode::with_status(500));
  auto in = sign_in_account(*b->engine, "alice", pw(acc.password));
  w.server->clear_faults();
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error(), EngineError::relay_unreachable());
  EXPECT_FALSE(b->exists("vault.bin"));
  EXPECT_FALSE(b->exists("identity-0.db"));
  EXPECT_TRUE(std::holds_alternative<NoVault>(b->engine->status()));
  // A second attempt starts from scratch.
  auto again = sign_in_account(*b->engine, "alice", pw(acc.password));
  ASSERT_TRUE(again.has_value()) << again.error().code();
}

// The password set on another installation, by a change or by the reset
// with the recovery phrase: this device's unlock, which cannot know the
// account's name before the vault opens, still refuses it (the page points
// to Sign in then), and signing in here with it re-keys this vault.
TEST(SignInTest, VaultAdoptsThePasswordTheRelayAccepts) {
  struct Case {
    const char* why;
    bool by_reset;
  };
  const Case cases[] = {
      {"changed on the other installation", false},
      {"reset with the phrase on the other installation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsWorld w;
    auto a = w.install();
    auto acc = testing::sign_up_ok(*a, "alice", "alice");
    auto b = w.install();
    if (c.by_reset) {
      ASSERT_TRUE(reset_account_password(*b->engine, "alice", acc.phrase, pw("brand new pass")).has_value());
    } else {
      ASSERT_TRUE(sign_in_account(*b->engine, "alice", pw(acc.password)).has_value());
      ASSERT_TRUE(change_password(*b->engine, pw(acc.password), pw("brand new pass")).has_value());
    }
    lock_engine(*a->engine);
    EXPECT_EQ(unlock_engine(*a->engine, pw("brand new pass")).error(), EngineError::wrong_password());

    auto in = sign_in_account(*a->engine, "alice", pw("brand new pass"));
    ASSERT_TRUE(in.has_value()) << in.error().code();
    EXPECT_EQ(in->identity, acc.session.identity);
    EXPECT_EQ(in->device, acc.session.device) << "the same installation, not a new device";
    lock_engine(*a->engine);
    lock_engine(*b->engine);  // drops b's pooled connections, so the relay stops at once
    w.server->stop();
    EXPECT_EQ(unlock_engine(*a->engine, pw(acc.password)).error(), EngineError::wrong_password());
    EXPECT_TRUE(unlock_engine(*a->engine, pw("brand new pass")).has_value());
  }
}

TEST(SignInTest, VaultRefusals) {
  AccountsWorld w;
  auto a = w.install();
  auto alice = testing::sign_up_ok(*a, "alice", "alice");
  auto other = w.install();
  auto bob = testing::sign_up_ok(*other, "bob", "bob", "bob password");
  lock_engine(*a->engine);
  const Snapshot before = snapshot(*a);
  struct Case {
    const char* why;
    const char* name;
    const char* password;
    bool relay_down;
    EngineError error;
  };
  const Case cases[] = {
      {"the right password for another name", "carol", alice.password.c_str(), false, EngineError::vault_exists()},
      {"another account's name and password, accepted by the relay", "bob", "bob password", false,
       EngineError::vault_exists()},
      {"a wrong password the relay refuses too", "alice", "bob password", false, EngineError::wrong_password()},
      {"a wrong password while the relay is down", "alice", "bob password", true, EngineError::wrong_password()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.relay_down) w.server->set_fault(RouteId::kPostPasswordLoginStart, FaultMode::dropped_connection());
    auto in = sign_in_account(*a->engine, c.name, pw(c.password));
    w.server->clear_faults();
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), c.error);
    EXPECT_TRUE(std::holds_alternative<Locked>(a->engine->status()));
    EXPECT_EQ(snapshot(*a), before);
  }
}

template <typename T>
EngineResult<void> without_value(EngineResult<T> r) {
  if (!r) return Err(r.error());
  return Ok();
}

// One password rule, checked the same way wherever a password is typed for
// the account: at least 8 characters, at most 1,024 bytes. A password the
// rule refuses is InvalidInput "password" before anything else is looked
// at; one it accepts meets the step's next check instead.
TEST(PasswordRuleTest, TheSameAtSignUpSignInChangeAndReset) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  auto fresh = w.install();
  const std::string four_byte = "\xf0\x9f\x98\x80";
  std::string at_edge;  // 256 four-byte characters: 1,024 bytes
  for (int i = 0; i < 256; ++i) at_edge += four_byte;
  struct Case {
    const char* why;
    std::string password;
    bool acceptable;
  };
  const Case cases[] = {
      {"0 bytes", "", false},
      {"7 bytes", "1234567", false},
      {"7 characters in 8 bytes", "123456\xc3\xa9", false},
      {"8 bytes", "12345678", true},
      {"1,024 bytes", std::string(1024, 'a'), true},
      {"1,024 bytes of four-byte characters", at_edge, true},
      {"1,025 bytes", std::string(1025, 'a'), false},
      {"one byte past four-byte characters at the edge", at_edge + "a", false},
      {"a four-byte character across the edge", std::string(1021, 'a') + four_byte, false},
  };
  const EngineError refused = EngineError::invalid_input("password");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each step with everything but the password chosen to fail next.
    const std::pair<const char*, EngineResult<void>> steps[] = {
        {"sign-up", without_value(sign_up(*a->engine, "carol", "carol", pw(c.password)))},
        {"sign-in", without_value(sign_in_account(*fresh->engine, "alice", pw(c.password)))},
        {"change", change_password(*a->engine, pw("not the password"), pw(c.password))},
        {"reset", without_value(reset_account_password(*fresh->engine, "alice", "not a phrase", pw(c.password)))},
    };
    for (const auto& [step, result] : steps) {
      SCOPED_TRACE(step);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error() == refused, !c.acceptable) << result.error().code();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(fresh->path()));
  lock_engine(*a->engine);
  EXPECT_TRUE(unlock_engine(*a->engine, pw(acc.password)).has_value()) << "nothing changed the password";
}

// A linked device's vault opens only with the password chosen for it. The
// account's own password, which the relay accepts, cannot open it and is
// never called wrong: the way out (a revoked device links again as a new
// device) depends on telling the two apart.
TEST(SignInTest, LinkedDeviceTellsTheAccountPasswordFromAWrongOne) {
  AccountsWorld w;
  auto main_device = w.install();
  auto acc = testing::sign_up_ok(*main_device, "alice", "alice");
  auto a = w.install();
  // A linked device's vault: identity seeds, no "vault.key.seed".
  storage::VaultRecord record;
  storage::IdentitySeeds seeds;
  seeds.push_back(storage::IdentitySeed{1, *crypto::random_secret<32>()});
  record.secret = std::move(seeds);
  record.account_name = "alice";
  record.identity_indexes = {1};
  ASSERT_TRUE(storage::create_vault(fs::PosixFileSystem::instance(), a->path(), "linked password",
                                    testing::kTestKdf, record)
                  .has_value());
  const Snapshot before = snapshot(*a);
  struct Case {
    const char* why;
    const char* name;
    std::string password;
    bool relay_down;
    EngineError error;
  };
  const Case cases[] = {
      {"a password neither the vault nor the relay accepts", "alice", "wrong password", false,
       EngineError::wrong_password()},
      {"a name the relay does not know", "nobody", acc.password, false, EngineError::wrong_password()},
      {"the account's password", "alice", acc.password, false, EngineError::not_on_linked_device()},
      {"the account's password while the relay is down", "alice", acc.password, true,
       EngineError::relay_unreachable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.relay_down) w.server->set_fault(RouteId::kPostPasswordLoginStart, FaultMode::dropped_connection());
    auto in = sign_in_account(*a->engine, c.name, pw(c.password));
    w.server->clear_faults();
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), c.error);
    EXPECT_TRUE(std::holds_alternative<Locked>(a->engine->status()));
    EXPECT_EQ(snapshot(*a), before) << "nothing is re-keyed";
  }
  // The device's own password unlocks identity 1, the lowest it holds.
  auto ok = sign_in_account(*a->engine, "alice", pw("linked password"));
  ASSERT_TRUE(ok.has_value()) << ok.error().code();
  auto listed = list_identities(*a->engine);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].index, 1u);
  EXPECT_TRUE((*listed)[0].active);
  EXPECT_EQ(create_identity(*a->engine, "burner").error(), EngineError::not_on_linked_device());
}

}  // namespace
}  // namespace orv::engine
