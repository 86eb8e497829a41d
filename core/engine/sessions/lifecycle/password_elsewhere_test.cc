// A password changed or reset on one device of an account, learnt by the
// other at its next sign-in to the relay, end to end against the test
// relay with two real installations of one account: the other is told, it
// takes the new password when given it, and nothing is changed on the
// relay's word alone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/sessions/identities/identities.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/testing/forwarding_relay.h"
#include "core/storage/vault.h"
#include "test-relay/routes.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

using records::EngineError;
using testing::AccountsWorld;
using testing::Installation;
using testing::pw;

// VersionBendingRelay changes the password version of the relay's sign-in
// answers: it names another one for the next `lies` answers that carry
// one, or drops it from every answer, as a relay from before versions. It
// can also lose one answer on the way, as a broken link does, after letting
// `through` more pass.
class VersionBendingRelay final : public testing::ForwardingRelay {
 public:
  explicit VersionBendingRelay(std::shared_ptr<relay::RelayApi> inner) : ForwardingRelay(std::move(inner)) {}

  relay::RelayResult<relay::RelaySession> post_auth_verify(std::stop_token stop,
                                                           const relay::SignedAuthChallenge& answer) override {
    auto session = inner_->post_auth_verify(stop, answer);
    if (!session) return session;
    if (lose_after_.load() >= 0 && lose_after_.fetch_sub(1) == 0) return Err(relay::RelayFailure::transport());
    if (drop_.load()) {
      session->password_version.reset();
    } else if (session->password_version && lies_.load() > 0) {
      lies_.fetch_sub(1);
      *session->password_version += 1;
    }
    return session;
  }

  void lie(int answers) { lies_.store(answers); }
  void drop_versions() { drop_.store(true); }
  void lose_one_after(int through) { lose_after_.store(through); }

 private:
  std::atomic<int> lies_{0};
  std::atomic<int> lose_after_{-1};
  std::atomic<bool> drop_{false};
};

bool opens_offline(const Installation& inst, std::string_view password) {
  return storage::open_vault_with_password(fs::PosixFileSystem::instance(), inst.path(), password).has_value();
}

// reopen locks and unlocks with password: the notice that unlock gave, or
// the error's code.
std::string reopen(Installation& inst, std::string_view password) {
  lock_engine(*inst.engine);
  auto opened = unlock_engine(*inst.engine, pw(password));
  if (!opened) return std::string(opened.error().code());
  switch (opened->notice) {
    case AccountNotice::kNone: return "none";
    case AccountNotice::kPasswordChangeUndone: return "change undone";
    case AccountNotice::kPasswordChangedElsewhere: return "changed elsewhere";
    case AccountNotice::kAccountNameTaken: return "name taken";
    case AccountNotice::kStoreDamaged: return "store damaged";
  }
  return "?";
}

// TwoDevices is one account on two main devices: `first` made it, `second`
// signed in with its name and password.
struct TwoDevices {
  AccountsWorld w;
  std::unique_ptr<Installation> first;
  std::unique_ptr<Installation> second;
  std::shared_ptr<VersionBendingRelay> second_relay;
  testing::Account account;

  TwoDevices() {
    first = w.install();
    account = testing::sign_up_ok(*first, "alice", "alice", "old password");
    second = w.install(testing::kTestKdf, [this](std::shared_ptr<relay::RelayApi> inner) {
      second_relay = std::make_shared<VersionBendingRelay>(std::move(inner));
      return second_relay;
    });
    auto signed_in = sign_in_account(*second->engine, "alice", pw("old password"));
    if (!signed_in) ADD_FAILURE() << "sign_in_account: " << signed_in.error().code();
  }
};

enum class Elsewhere { kChange, kPhraseReset };

// change_on_first sets "new password" on the first device, by a change or
// by the reset with the recovery phrase.
void change_on_first(TwoDevices& d, Elsewhere how) {
  if (how == Elsewhere::kChange) {
    auto changed = change_password(*d.first->engine, pw("old password"), pw("new password"));
    ASSERT_TRUE(changed.has_value()) << changed.error().code();
  } else {
    lock_engine(*d.first->engine);
    auto reset = reset_account_password(*d.first->engine, "alice", d.account.phrase, pw("new password"));
    ASSERT_TRUE(reset.has_value()) << reset.error().code();
    EXPECT_EQ(reset->notice, AccountNotice::kNone);
  }
}

TEST(PasswordElsewhereTest, TheOtherDeviceIsToldAtItsNextSignInAndTakesTheNewPassword) {
  for (Elsewhere how : {Elsewhere::kChange, Elsewhere::kPhraseReset}) {
    SCOPED_TRACE(how == Elsewhere::kChange ? "a change" : "a reset with the phrase");
    TwoDevices d;
    EXPECT_EQ(reopen(*d.second, "old password"), "none") << "nothing changed yet";
    change_on_first(d, how);

    EXPECT_EQ(reopen(*d.first, "new password"), "none") << "the device that changed it is not told";
    EXPECT_EQ(reopen(*d.second, "old password"), "changed elsewhere");
    EXPECT_EQ(reopen(*d.second, "old password"), "changed elsewhere") << "told again until the new one is given";
    auto later = switch_identity(*d.second->engine, identity::kMainIdentity);
    ASSERT_TRUE(later.has_value()) << later.error().code();
    EXPECT_EQ(later->notice, AccountNotice::kPasswordChangedElsewhere) << "and by the session while it lasts";

    EXPECT_EQ(adopt_account_password(*d.second->engine, pw("old password")).error(), EngineError::wrong_password());
    auto adopted = adopt_account_password(*d.second->engine, pw("new password"));
    ASSERT_TRUE(adopted.has_value()) << adopted.error().code();
    EXPECT_EQ(adopted->notice, AccountNotice::kNone);
    EXPECT_EQ(adopted->identity, d.account.session.identity);
    later = switch_identity(*d.second->engine, identity::kMainIdentity);
    ASSERT_TRUE(later.has_value()) << later.error().code();
    EXPECT_EQ(later->notice, AccountNotice::kNone);

    EXPECT_EQ(reopen(*d.second, "old password"), "wrong_password");
    EXPECT_EQ(reopen(*d.second, "new password"), "none") << "the new password is known now";
    EXPECT_EQ(reopen(*d.first, "new password"), "none");
  }
}

// Signing in with the new password instead takes it too: the vault refuses
// it, the relay accepts it, and its version becomes the known one.
TEST(PasswordElsewhereTest, ASignInWithTheNewPasswordTakesItWithoutANotice) {
  TwoDevices d;
  change_on_first(d, Elsewhere::kChange);
  lock_engine(*d.second->engine);
  auto signed_in = sign_in_account(*d.second->engine, "alice", pw("new password"));
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().code();
  EXPECT_EQ(signed_in->notice, AccountNotice::kNone);
  EXPECT_EQ(reopen(*d.second, "new password"), "none");
  EXPECT_EQ(reopen(*d.second, "old password"), "wrong_password");
}

// The relay names another version once. The notice is only a hint: a
// password the relay refuses in a real login changes nothing, and the next
// sign-in, told the truth, says nothing.
TEST(PasswordElsewhereTest, ARelayLyingAboutTheVersionOnlyRaisesTheNotice) {
  TwoDevices d;
  d.second_relay->lie(1);
  EXPECT_EQ(reopen(*d.second, "old password"), "changed elsewhere");
  EXPECT_EQ(adopt_account_password(*d.second->engine, pw("a guessed password")).error(),
            EngineError::wrong_password());
  EXPECT_TRUE(opens_offline(*d.second, "old password")) << "a refused password changes nothing";
  EXPECT_FALSE(opens_offline(*d.second, "a guessed password"));
  EXPECT_EQ(reopen(*d.second, "old password"), "none") << "the known version was left as it was";
}

TEST(PasswordElsewhereTest, NoVersionOnEitherSideIsNoNotice) {
  {
    SCOPED_TRACE("a relay that names no version");
    TwoDevices d;
    d.second_relay->drop_versions();
    change_on_first(d, Elsewhere::kChange);
    EXPECT_EQ(reopen(*d.second, "old password"), "none");
  }
  {
    // A device from before the version was kept takes the relay's as
    // known at its first sign-in, and hears of a change after that.
    SCOPED_TRACE("a device that knows no version yet");
    TwoDevices d;
    lock_engine(*d.second->engine);
    ASSERT_TRUE(d.second->exists("vault.pwversion"));
    std::filesystem::remove(d.second->file("vault.pwversion"));
    change_on_first(d, Elsewhere::kChange);
    EXPECT_EQ(reopen(*d.second, "old password"), "none") << "the relay's version is taken as known";
    auto changed = change_password(*d.first->engine, pw("new password"), pw("newer password"));
    ASSERT_TRUE(changed.has_value()) << changed.error().code();
    EXPECT_EQ(reopen(*d.second, "old password"), "changed elsewhere");
  }
}

// ---- A change heard while the other device stays unlocked.

// notice_now is what the installation's open session tells now.
AccountNotice notice_now(Installation& inst) {
  SessionGuard guard = inst.engine->lock_session();
  auto session = inst.engine->unlocked_session(guard);
  if (!session) {
    ADD_FAILURE() << "no session: " << session.error().code();
    return AccountNotice::kNone;
  }
  return session_info(**session).notice;
}

// notices_of_pass runs one sync pass and counts the account notices it
// raised; -1 when the pass failed.
int notices_of_pass(Installation& inst) {
  auto pass = process_inbox(*inst.engine);
  if (!pass) {
    ADD_FAILURE() << "pass: " << pass.error().code();
    return -1;
  }
  int n = 0;
  for (const EngineEvent& e : *pass) {
    if (const auto* told = std::get_if<event::AccountNotice>(&e)) {
      EXPECT_EQ(told->notice, AccountNotice::kPasswordChangedElsewhere);
      ++n;
    }
  }
  return n;
}

// renew_tokens moves the world's clock past every session token's life,
// so the next relay request of each device signs in again.
void renew_tokens(TwoDevices& d) { d.w.clock->advance(test_relay::Options{}.session_lifetime_ms); }

TEST(PasswordElsewhereTest, AnOpenSessionIsToldOnceWhenItsTokenRenews) {
  for (Elsewhere how : {Elsewhere::kChange, Elsewhere::kPhraseReset}) {
    SCOPED_TRACE(how == Elsewhere::kChange ? "a change" : "a reset with the phrase");
    TwoDevices d;
    EXPECT_EQ(notices_of_pass(*d.second), 0);
    change_on_first(d, how);

    // The token the second device holds still has its life: its pass signs
    // in to nothing, and hears nothing.
    EXPECT_EQ(notices_of_pass(*d.second), 0) << "no sign-in, no news";
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kNone);

    renew_tokens(d);
    const uint64_t verifies = d.w.requests(test_relay::RouteId::kPostAuthVerify);
    const uint64_t stretches = d.second->pool_argon2_runs();
    EXPECT_EQ(notices_of_pass(*d.second), 1) << "the renewal heard the change";
    EXPECT_EQ(d.w.requests(test_relay::RouteId::kPostAuthVerify), verifies + 1) << "the renewal's sign-in alone";
    EXPECT_EQ(d.second->pool_argon2_runs(), stretches) << "no password work";
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kPasswordChangedElsewhere);

    EXPECT_EQ(notices_of_pass(*d.second), 0) << "told once";
    renew_tokens(d);
    EXPECT_EQ(notices_of_pass(*d.second), 0) << "a renewal that hears the same raises nothing";
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kPasswordChangedElsewhere) << "the session keeps telling it";

    auto adopted = adopt_account_password(*d.second->engine, pw("new password"));
    ASSERT_TRUE(adopted.has_value()) << adopted.error().code();
    EXPECT_EQ(adopted->notice, AccountNotice::kNone);
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kNone);
    renew_tokens(d);
    EXPECT_EQ(notices_of_pass(*d.second), 0) << "the adopted version is the known one";
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kNone);

    // A later change is a new one, told again.
    auto again = change_password(*d.first->engine, pw("new password"), pw("newer password"));
    ASSERT_TRUE(again.has_value()) << again.error().code();
    renew_tokens(d);
    EXPECT_EQ(notices_of_pass(*d.second), 1);
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kPasswordChangedElsewhere);
  }
}

// The rules of the unlock hold for an open session too: this device's own
// change and a relay that names no version are no news.
TEST(PasswordElsewhereTest, AnOpenSessionIsNotToldOfItsOwnChangeOrWithoutAVersion) {
  {
    SCOPED_TRACE("the device's own change");
    TwoDevices d;
    auto changed = change_password(*d.second->engine, pw("old password"), pw("new password"));
    ASSERT_TRUE(changed.has_value()) << changed.error().code();
    renew_tokens(d);
    EXPECT_EQ(notices_of_pass(*d.second), 0);
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kNone);
    // The first device, open all along, hears of it.
    EXPECT_EQ(notices_of_pass(*d.first), 1);
  }
  {
    // The change reached the relay, but the sign-in that reads its new
    // version lost its answer: the version heard before the change must not
    // become the known one, or the change's own would be told as news.
    SCOPED_TRACE("the device's own change, its version unheard");
    TwoDevices d;
    // The change's own sign-in gets through; the one after the change does not.
    d.second_relay->lose_one_after(1);
    auto changed = change_password(*d.second->engine, pw("old password"), pw("new password"));
    ASSERT_TRUE(changed.has_value()) << changed.error().code();
    ASSERT_FALSE(d.second->exists("vault.pwversion")) << "the known version was forgotten";
    EXPECT_EQ(notices_of_pass(*d.second), 0);
    renew_tokens(d);
    EXPECT_EQ(notices_of_pass(*d.second), 0);
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kNone);
    EXPECT_TRUE(d.second->exists("vault.pwversion")) << "the relay's version is taken as known";
    EXPECT_EQ(reopen(*d.second, "new password"), "none");
  }
  {
    SCOPED_TRACE("a relay that names no version");
    TwoDevices d;
    d.second_relay->drop_versions();
    change_on_first(d, Elsewhere::kChange);
    renew_tokens(d);
    EXPECT_EQ(notices_of_pass(*d.second), 0);
    EXPECT_EQ(notice_now(*d.second), AccountNotice::kNone);
  }
}

}  // namespace
}  // namespace orv::engine
