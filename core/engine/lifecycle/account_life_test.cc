// The account's life after sign-up, end to end against the test relay: the
// recovery phrase kept sealed on the creating device until it is confirmed,
// and the sessions the relay ends for good (a suspended account, a revoked
// device), which a sync pass and an unlock both report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/engine/admin/admin.h"
#include "core/engine/devices/device_ops.h"
#include "core/engine/inbox/mailbox.h"
#include "core/engine/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"
#include "core/records/names.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::RelayErrorCode;
using testing::AccountsWorld;
using testing::pw;

// Folds the three outcomes into one string, so a single comparison checks any of them: "error"
// with its code, "none" when nothing is pending, or the phrase itself.
std::string pending_text(Engine& engine) {
  auto r = pending_recovery_phrase(engine);
  if (!r) return "error " + std::string(r.error().code());
  if (!*r) return "none";
  return std::string((*r)->text());
}

// The file must exist and be at most 64 MiB (64 << 20 bytes): the result is dereferenced without a
// check.
Bytes file_bytes(const testing::Installation& inst, std::string_view name) {
  return *fs::PosixFileSystem::instance().read_file(inst.file(name), 64 << 20);
}

bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Follows one phrase through sign-up, lock, unlock and confirmation, then looks from a second
// device. The steps build on each other: the locked part needs the phrase still pending, and the
// last unlock shows that the confirmation outlasts the session.
TEST(PendingPhraseTest, KeptSealedOnTheCreatingDeviceUntilConfirmed) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_FALSE(acc.phrase.empty());

  EXPECT_EQ(pending_text(*a->engine), acc.phrase) << "right after the sign-up";
  ASSERT_TRUE(a->exists("vault.phrase"));
  const Bytes sealed = file_bytes(*a, "vault.phrase");
  // Searching for the first word alone is stricter than searching for the whole phrase: one
  // readable word already fails the test.
  const std::string first_word = acc.phrase.substr(0, acc.phrase.find(' '));
  EXPECT_FALSE(contains(sealed, first_word)) << "never in the clear";

  lock_engine(*a->engine);
  EXPECT_EQ(pending_text(*a->engine), "error locked");
  // The refusal has to come before the file is touched, which the existence check after it
  // confirms.
  EXPECT_EQ(confirm_recovery_phrase(*a->engine).error(), EngineError::locked());
  EXPECT_TRUE(a->exists("vault.phrase")) << "a locked engine removes nothing";

  ASSERT_TRUE(unlock_engine(*a->engine, pw(acc.password)).has_value());
  EXPECT_EQ(pending_text(*a->engine), acc.phrase) << "after the next unlock";

  ASSERT_TRUE(confirm_recovery_phrase(*a->engine).has_value());
  EXPECT_FALSE(a->exists("vault.phrase"));
  EXPECT_EQ(pending_text(*a->engine), "none");
  EXPECT_TRUE(confirm_recovery_phrase(*a->engine).has_value()) << "confirming twice is fine";
  lock_engine(*a->engine);
  ASSERT_TRUE(unlock_engine(*a->engine, pw(acc.password)).has_value());
  EXPECT_EQ(pending_text(*a->engine), "none") << "confirmed for good";

  // The phrase is made at sign-up and stored only on that installation; signing in elsewhere with
  // the password does not bring it along.
  auto b = w.install();
  ASSERT_TRUE(sign_in_account(*b->engine, "alice", pw(acc.password)).has_value());
  EXPECT_EQ(pending_text(*b->engine), "none") << "a device that signed in never had it";
}

TEST(PendingPhraseTest, AWipeTakesItAndADamagedFileIsCorrupt) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  Bytes damaged = file_bytes(*a, "vault.phrase");
  // One flipped bit keeps the file's length, so the error must come from the content check and not
  // from a short read.
  damaged.back() ^= 1;
  {
    // The inner block closes the stream, so the damaged bytes are on file before the engine reads
    // them.
    std::ofstream out(a->file("vault.phrase"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  }
  EXPECT_EQ(pending_text(*a->engine), "error vault_corrupt");

  // The wipe has to remove the file even though it can no longer be opened.
  ASSERT_TRUE(panic_wipe(*a->engine).has_value());
  EXPECT_FALSE(a->exists("vault.phrase"));
}

// A second device of alice's account, signed in with her password.
struct TwoDevices {
  AccountsWorld& w;
  // Members are initialised in the order they are declared, and each needs the ones above it: the
  // sign-up needs the first installation, the sign-in needs the account. Reordering them would
  // break the setup.
  std::unique_ptr<testing::Installation> a = w.install();
  testing::Account acc = testing::sign_up_ok(*a, "alice", "alice");
  std::unique_ptr<testing::Installation> b = w.install();
  SessionInfo b_session = *sign_in_account(*b->engine, "alice", pw(acc.password));
};

// Expects an unlocked installation whose session the relay has just ended, and leaves it locked.
// The password passed in is the right one, so the failed unlock comes from the relay's refusal and
// not from the vault.
void expect_ended_for_good(testing::Installation& inst, const std::string& password, const EngineError& refusal) {
  auto pass = process_inbox(*inst.engine);
  ASSERT_FALSE(pass.has_value()) << "the sync pass hears the refusal";
  EXPECT_EQ(pass.error(), refusal);
  EXPECT_TRUE(relay_ended_session(pass.error()));

  lock_engine(*inst.engine);
  auto again = unlock_engine(*inst.engine, pw(password));
  ASSERT_FALSE(again.has_value()) << "an unlock that reaches the relay is refused too";
  EXPECT_EQ(again.error(), refusal);
  EXPECT_TRUE(std::holds_alternative<Locked>(inst.engine->status())) << "nothing stays unlocked";
}

TEST(RelayEndedSessionTest, ARevokedDeviceHearsItInTheSyncPassAndAtUnlock) {
  AccountsWorld w;
  TwoDevices d{w};
  // A pass that works first ties the later refusal to the revocation.
  ASSERT_TRUE(process_inbox(*d.b->engine).has_value()) << "before the revocation";
  // revoke_device takes the device id as hex text, hence the conversion.
  ASSERT_TRUE(revoke_device(*d.a->engine, records::hex16_string(d.b_session.device)).has_value());
  expect_ended_for_good(*d.b, d.acc.password, EngineError::relay(RelayErrorCode::kDeviceRevoked));
  EXPECT_TRUE(process_inbox(*d.a->engine).has_value()) << "the device that revoked goes on";
}

TEST(RelayEndedSessionTest, ASuspendedAccountHearsItInTheSyncPassAndAtUnlock) {
  // The world is set up with the name "owner", and the account signed up under it does the
  // suspending.
  AccountsWorld w("owner");
  auto owner = w.install();
  testing::sign_up_ok(*owner, "owner", "owner");
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_TRUE(process_inbox(*a->engine).has_value()) << "before the suspension";
  ASSERT_TRUE(set_account_suspended(*owner->engine, *records::Username::parse("alice"), true).has_value());
  expect_ended_for_good(*a, acc.password, EngineError::relay(RelayErrorCode::kAccountSuspended));

  // Lifted, the same password opens the account again.
  ASSERT_TRUE(set_account_suspended(*owner->engine, *records::Username::parse("alice"), false).has_value());
  // The helper left this engine locked, so this is a real unlock; it shows that the refusal left
  // the local vault usable.
  EXPECT_TRUE(unlock_engine(*a->engine, pw(acc.password)).has_value());
}

// Checks the predicate on errors built by hand, without a relay. The false cases matter as much as
// the true ones, since they must not be reported as a session ended for good.
TEST(RelayEndedSessionTest, OnlyTheTwoRefusalsEndASession) {
  struct Case {
    const char* why;
    EngineError error;
    bool ends;
  };
  const Case cases[] = {
      {"suspended account", EngineError::relay(RelayErrorCode::kAccountSuspended), true},
      {"revoked device", EngineError::relay(RelayErrorCode::kDeviceRevoked), true},
      {"an expired session is renewed instead", EngineError::relay(RelayErrorCode::kUnauthorized), false},
      {"an unreachable relay keeps the session offline", EngineError::relay_unreachable(), false},
      {"locked", EngineError::locked(), false},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, as the expectation is the same line for each case.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(relay_ended_session(c.error), c.ends);
  }
}

}  // namespace
}  // namespace orv::engine
