// The password change and the reset with the recovery phrase, end to end
// against the test relay.
#include <gtest/gtest.h>

#include "core/engine/sessions/identities/identities.h"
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

// Returns the whole content, so two calls can be compared byte for byte. The path must name a
// readable file, since the result is dereferenced unchecked; the size cap is 64 << 20 = 67,108,864
// bytes.
Bytes read(const std::string& path) { return *fs::PosixFileSystem::instance().read_file(path, 64 << 20); }

// opens_offline reports whether password opens inst's vault, without the relay.
bool opens_offline(testing::Installation& inst, std::string_view password) {
  // The vault is opened through storage rather than through inst.engine, so the check works
  // whether the engine is locked or unlocked. The opened vault is dropped at once and only success
  // is reported.
  return storage::open_vault_with_password(fs::PosixFileSystem::instance(), inst.path(), password).has_value();
}

TEST(ChangePasswordTest, ChangesTheRelayAndThenTheVault) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  // Taken before the change and compared after it: the seed file is what a reset with the recovery
  // phrase opens, so a password change must leave it byte for byte the same.
  const Bytes seed_file = read(a->file("vault.key.seed"));
  const uint64_t g = a->engine->unlock_token();
  ASSERT_TRUE(change_password(*a->engine, pw(acc.password), pw("a new password")).has_value());
  EXPECT_EQ(a->engine->unlock_token(), g) << "the session stays as it is";
  EXPECT_TRUE(std::holds_alternative<Unlocked>(a->engine->status()));
  EXPECT_FALSE(opens_offline(*a, acc.password));
  EXPECT_TRUE(opens_offline(*a, "a new password"));
  EXPECT_EQ(read(a->file("vault.key.seed")), seed_file);
  // A new installation opens the new key backup with the new password.
  auto b = w.install();
  // With no vault on b, this takes the new-device road, which logs in with the password, opens the
  // relay's key backup with the resulting export key and checks the main identity key. Success
  // therefore needs a backup sealed under the new password, not just a changed login.
  auto in = sign_in_account(*b->engine, "alice", pw("a new password"));
  ASSERT_TRUE(in.has_value()) << in.error().code();
  EXPECT_EQ(in->identity, acc.session.identity);
}

TEST(ChangePasswordTest, RefusalsBeforeTheRelayChangeNothing) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  // The raw bytes are kept because a vault rewritten under the same password would still pass
  // opens_offline.
  const Bytes vault = read(a->file("vault.bin"));
  struct Case {
    const char* why;
    std::string old_password;
    std::string new_password;
    std::optional<RouteId> fault_route;
    EngineError error;
    // How many registration starts this case adds at the relay: 0 when the refusal is local, 1
    // when the change gets as far as storing the new record.
    uint64_t register_starts;
  };
  const Case cases[] = {
      {"new password of 7 characters", acc.password, "1234567", std::nullopt, EngineError::invalid_input("password"), 0},
      {"new password of 1,025 bytes", acc.password, std::string(1025, 'x'), std::nullopt,
       EngineError::invalid_input("password"), 0},
      {"wrong old password: no request", "wrong password", "a new password", std::nullopt,
       EngineError::wrong_password(), 0},
      {"relay refuses the new record", acc.password, "a new password", RouteId::kPutPassword,
       EngineError::relay(RelayErrorCode::kInternal), 1},
  };
  // The relay's counter runs for the whole test, so the expectation is a running sum. With the
  // sign-up's one start, the four cases expect 1, 1, 1 and 2.
  uint64_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.fault_route) w.server->set_fault(*c.fault_route, FaultMode::with_status(500, Bytes{0x01, 13, 0x00}));
    auto r = change_password(*a->engine, pw(c.old_password), pw(c.new_password));
    // Cleared before the assertions, so that a fault set for one case cannot reach the next.
    w.server->clear_faults();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    starts += c.register_starts;
    EXPECT_EQ(w.requests(RouteId::kPostPasswordRegisterStart), 1 + starts) << "the sign-up's, then these";
    EXPECT_EQ(read(a->file("vault.bin")), vault);
    EXPECT_TRUE(opens_offline(*a, acc.password));
  }
  lock_engine(*a->engine);
  // "short" breaks the password rule on an engine that is also locked, so two errors apply and the
  // answer shows which check runs first. The next call passes the rule and meets the lock.
  auto locked = change_password(*a->engine, pw(acc.password), pw("short"));
  EXPECT_EQ(locked.error(), EngineError::invalid_input("password")) << "the rule comes before the lock";
  EXPECT_EQ(change_password(*a->engine, pw(acc.password), pw("long enough")).error(), EngineError::locked());
}

TEST(ChangePasswordTest, WithABurnerActiveTheMainIdentityStillOwnsTheBackup) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  auto burner = create_identity(*a->engine, "alice_b");
  ASSERT_TRUE(burner.has_value()) << burner.error().code();
  auto switched = switch_identity(*a->engine, burner->index);
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->identity, burner->identity);
  ASSERT_TRUE(change_password(*a->engine, pw(acc.password), pw("burner era pw")).has_value());
  // The whole status is compared, with the device that switch_identity returned, so neither the
  // active identity nor its device may move while the password changes.
  EXPECT_EQ(a->engine->status(), EngineStatus(Unlocked{true, burner->identity, switched->device}))
      << "the burner stays active";
  auto b = w.install();
  // A new device accepts the backup only if the main identity key derived from its seed equals the
  // login's account key. A backup tied to the burner would fail here.
  auto in = sign_in_account(*b->engine, "alice", pw("burner era pw"));
  ASSERT_TRUE(in.has_value()) << in.error().code();
  EXPECT_EQ(in->identity, acc.session.identity);
}

TEST(ResetTest, WithAVaultTheVaultIsRekeyedAndUnlocked) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  const Bytes seed_file = read(a->file("vault.key.seed"));
  const uint64_t g = a->engine->unlock_token();
  // Capitals, doubled spaces and a trailing new line are the same phrase.
  std::string typed;
  // Each space becomes two and each other character is upper-cased, so "ab cd" would be typed as
  // "AB  CD".
  for (char ch : acc.phrase) typed += ch == ' ' ? std::string("  ") : std::string(1, static_cast<char>(std::toupper(ch)));
  typed += "\n";
  auto r = reset_account_password(*a->engine, "alice", typed, pw("reset password"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_EQ(r->identity, acc.session.identity);
  // The device stays the same because the reset rekeys the existing vault instead of signing in as
  // a new device.
  EXPECT_EQ(r->device, acc.session.device);
  // Unlike a password change, a reset ends the unlocked session and installs a new one, so the
  // token must rise.
  EXPECT_GT(a->engine->unlock_token(), g);
  EXPECT_FALSE(opens_offline(*a, acc.password));
  EXPECT_TRUE(opens_offline(*a, "reset password"));
  EXPECT_EQ(read(a->file("vault.key.seed")), seed_file);
  auto b = w.install();
  EXPECT_TRUE(sign_in_account(*b->engine, "alice", pw("reset password")).has_value());
}

TEST(ResetTest, WithoutAVaultTheInstallationSignsInAsANewDevice) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  auto b = w.install();
  auto r = reset_account_password(*b->engine, "alice", acc.phrase, pw("reset password"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_EQ(r->identity, acc.session.identity);
  // The new-device road draws a fresh device id, while the identity comes from the same master
  // seed and stays equal.
  EXPECT_NE(r->device, acc.session.device);
  lock_engine(*b->engine);
  EXPECT_TRUE(opens_offline(*b, "reset password"));
}

TEST(ResetTest, AnotherAccountsPhrase) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  auto m = w.install();
  auto mallory = testing::sign_up_ok(*m, "mallory", "mallory");

  // With a vault: proved wrong offline, no request.
  const uint64_t before = w.total_requests();
  // The seed file is opened with a key derived from the typed phrase before the engine asks the
  // relay for anything, so the failure costs no request.
  auto local = reset_account_password(*a->engine, "alice", mallory.phrase, pw("reset password"));
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error(), EngineError::wrong_recovery_phrase());
  EXPECT_EQ(w.total_requests(), before);
  EXPECT_TRUE(std::holds_alternative<Unlocked>(a->engine->status())) << "the session is kept";
  // Without a vault only the relay can tell: it refuses the finish.
  auto b = w.install();
  auto remote = reset_account_password(*b->engine, "alice", mallory.phrase, pw("reset password"));
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), EngineError::wrong_recovery_phrase());
  // The count covers the whole test. It is 1 because the attempt on the first installation stopped
  // before its start, and only this one reached the finish.
  EXPECT_EQ(w.requests(RouteId::kPostPasswordResetFinish), 1u);
  // The new device's files are created only after the relay accepts the finish, so a refusal there
  // leaves the folder empty.
  EXPECT_TRUE(std::filesystem::is_empty(b->path()));
}

TEST(ResetTest, LocalChecksRunBeforeTheRelay) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  // Cutting at the last space drops exactly the final word.
  std::string eleven = acc.phrase.substr(0, acc.phrase.rfind(' '));
  struct Case {
    const char* why;
    std::string name;
    std::string phrase;
    std::string password;
    EngineError error;
  };
  // Rows with several bad inputs pin the order of the checks: the first row is wrong in all three
  // and must report the name, the second is wrong in phrase and password and must report the
  // password. In the last row the phrase does open the seed file, and the account name stored in
  // the vault then differs from "bob".
  const Case cases[] = {
      {"bad name first, even with a bad password", "a", "x", "short", EngineError::invalid_input("account name")},
      {"password rule before the phrase", "alice", "x", "short", EngineError::invalid_input("password")},
      {"11 words", "alice", eleven, "reset password", EngineError::invalid_input("recovery phrase")},
      {"the right phrase with another name: the vault is another account's", "bob", acc.phrase, "reset password",
       EngineError::vault_exists()},
  };
  const uint64_t before = w.total_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = reset_account_password(*a->engine, c.name, c.phrase, pw(c.password));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(w.total_requests(), before);
  }
}

TEST(ResetTest, FailuresInEachPhase) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");

  // The relay refuses the start: nothing changed, the session is kept.
  w.server->set_fault(RouteId::kPostPasswordResetStart, FaultMode::with_status(401, Bytes{0x01, 1, 0x00}));
  auto refused = reset_account_password(*a->engine, "alice", acc.phrase, pw("reset password"));
  w.server->clear_faults();
  ASSERT_FALSE(refused.has_value());
  // Unauthorized is turned into a wrong phrase only at the finish, where the signed record is
  // judged. At the start it passes through as the relay's own error.
  EXPECT_EQ(refused.error(), EngineError::relay(RelayErrorCode::kUnauthorized)) << "not a wrong phrase at the start";
  EXPECT_TRUE(std::holds_alternative<Unlocked>(a->engine->status()));
  EXPECT_TRUE(opens_offline(*a, acc.password));

  // Without a vault, the relay accepts the reset and the new device's login
  // then fails: no vault here, and the relay expects the new password.
  auto b = w.install();
  w.server->set_fault(RouteId::kPostPasswordLoginFinish, FaultMode::dropped_connection());
  // The reset finish succeeds and the login that follows it is cut off, before any local account
  // is created. The caller sees an error although the password has already changed at the relay.
  auto late = reset_account_password(*b->engine, "alice", acc.phrase, pw("reset password"));
  w.server->clear_faults();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), EngineError::relay_unreachable());
  EXPECT_TRUE(std::holds_alternative<NoVault>(b->engine->status()));
  lock_engine(*a->engine);
  auto c = w.install();
  EXPECT_TRUE(sign_in_account(*c->engine, "alice", pw("reset password")).has_value());
  // The old installation's vault still opens with the old password offline;
  // signing in with the new one rewrites it from the relay.
  EXPECT_TRUE(opens_offline(*a, acc.password));
  // The new password does not open the old vault, so the sign-in falls back to the relay: it logs
  // in, recovers the master seed from the key backup, and uses the seed's key to rekey the vault
  // under the typed password.
  EXPECT_TRUE(sign_in_account(*a->engine, "alice", pw("reset password")).has_value());
  EXPECT_TRUE(opens_offline(*a, "reset password"));
}

}  // namespace
}  // namespace orv::engine
