// Answers that never arrive, repeats the relay refuses and passwords or
// names that moved elsewhere, end to end against the test relay: each ends
// with one account name and one password on this device and on the relay,
// and with the user told whatever did not go as asked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/lifecycle/password.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/testing/forwarding_relay.h"
#include "core/storage/vault.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::Installation;
using testing::pw;

// RepeatingRelay sends the chosen request twice, as a transport that
// silently resends a request whose answer it lost would, and answers what
// the relay said to the repeat.
class RepeatingRelay final : public testing::ForwardingRelay {
 public:
  enum class Which { kCreation, kPasswordRecord };
  RepeatingRelay(std::shared_ptr<relay::RelayApi> inner, Which which)
      : ForwardingRelay(std::move(inner)), which_(which) {}

  relay::RelayResult<void> post_account_create(std::stop_token stop, const relay::SignedAccountCreation& c) override {
    if (which_ == Which::kCreation && !repeated_.exchange(true)) (void)inner_->post_account_create(stop, c);
    return inner_->post_account_create(stop, c);
  }
  relay::RelayResult<void> put_password(std::stop_token stop, relay::SessionRef session,
                                        const relay::PasswordChangeRequest& r) override {
    if (which_ == Which::kPasswordRecord && !repeated_.exchange(true)) (void)inner_->put_password(stop, session, r);
    return inner_->put_password(stop, session, r);
  }

 private:
  Which which_;
  std::atomic<bool> repeated_{false};
};

bool opens_offline(const Installation& inst, std::string_view password) {
  return storage::open_vault_with_password(fs::PosixFileSystem::instance(), inst.path(), password).has_value();
}

// relay_account is the identity the relay releases to a login with this
// name and password, or none.
std::optional<Key32> relay_account(AccountsWorld& w, std::string_view name, std::string_view password) {
  auto probe = w.install();
  auto login = password_login(*probe->engine, *records::AccountName::normalize(name), pw(password), {});
  if (!login) return std::nullopt;
  return login->account_key;
}

void expect_one_password(AccountsWorld& w, Installation& inst, std::string_view name, std::string_view kept,
                         std::string_view gone, const Key32& identity) {
  EXPECT_TRUE(opens_offline(inst, kept));
  EXPECT_FALSE(opens_offline(inst, gone));
  EXPECT_FALSE(inst.exists("vault.next")) << "nothing left pending";
  EXPECT_EQ(relay_account(w, name, kept), identity);
  EXPECT_EQ(relay_account(w, name, gone), std::nullopt);
}

TEST(LostAnswerTest, ARefusedRepeatOfTheCreationIsSettledByAskingTheRelay) {
  AccountsWorld w;
  auto a = w.install(testing::kTestKdf, [](std::shared_ptr<relay::RelayApi> inner) {
    return std::make_shared<RepeatingRelay>(std::move(inner), RepeatingRelay::Which::kCreation);
  });
  auto r = sign_up(*a->engine, "alice", "alice", pw("correct horse"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 2u) << "the relay saw the repeat";
  EXPECT_TRUE(r->session.password_account);
  EXPECT_EQ(r->session.notice, AccountNotice::kNone);
  auto pending = pending_recovery_phrase(*a->engine);
  ASSERT_TRUE(pending.has_value() && pending->has_value()) << "the phrase is still to be shown";
  EXPECT_EQ((*pending)->text(), r->phrase.text());
  EXPECT_EQ(relay_account(w, "alice", "correct horse"), r->session.identity);
}

TEST(LostAnswerTest, APasswordChangeEndsWithTheNewPasswordWhateverAnswerIsLost) {
  struct Case {
    const char* why;
    bool repeated;       // the record sent twice, the repeat refused
    uint32_t lost = 0;   // answers of PUT /v1/password lost
  };
  const Case cases[] = {
      {"the repeat refused", true},
      {"one answer lost: made again at once", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsWorld w;
    auto a = w.install(testing::kTestKdf, [&c](std::shared_ptr<relay::RelayApi> inner) -> std::shared_ptr<relay::RelayApi> {
      if (!c.repeated) return inner;
      return std::make_shared<RepeatingRelay>(std::move(inner), RepeatingRelay::Which::kPasswordRecord);
    });
    auto acc = testing::sign_up_ok(*a, "alice", "alice", "old password");
    if (c.lost > 0) w.server->set_fault(RouteId::kPutPassword, FaultMode::dropped_connection().for_times(c.lost));
    auto changed = change_password(*a->engine, pw("old password"), pw("new password"));
    ASSERT_TRUE(changed.has_value()) << changed.error().code();
    expect_one_password(w, *a, "alice", "new password", "old password", acc.session.identity);
    lock_engine(*a->engine);
    auto opened = unlock_engine(*a->engine, pw("new password"));
    ASSERT_TRUE(opened.has_value()) << opened.error().code();
    EXPECT_EQ(opened->notice, AccountNotice::kNone);
  }
}

// A change whose answers never came is undone when the old password is
// typed next, and the unlock says so; the new one typed there keeps it.
TEST(LostAnswerTest, AnUndoneChangeIsTold) {
  for (const bool types_new : {true, false}) {
    SCOPED_TRACE(types_new ? "the new password typed" : "the old password typed");
    AccountsWorld w;
    auto a = w.install();
    auto acc = testing::sign_up_ok(*a, "alice", "alice", "old password");
    w.server->set_fault(RouteId::kPutPassword, FaultMode::dropped_connection().for_times(2));
    ASSERT_FALSE(change_password(*a->engine, pw("old password"), pw("new password")).has_value());
    EXPECT_EQ(relay_account(w, "alice", "new password"), acc.session.identity) << "the relay took it";
    lock_engine(*a->engine);
    const std::string typed = types_new ? "new password" : "old password";
    const std::string other = types_new ? "old password" : "new password";
    auto opened = unlock_engine(*a->engine, pw(typed));
    ASSERT_TRUE(opened.has_value()) << opened.error().code();
    EXPECT_EQ(opened->notice, types_new ? AccountNotice::kNone : AccountNotice::kPasswordChangeUndone);
    expect_one_password(w, *a, "alice", typed, other, acc.session.identity);
  }
}

// The password reset with the phrase on another device: this device still
// opens with the old one, hears at its sign-in that it no longer holds,
// and takes the new one when given it.
TEST(LostAnswerTest, APasswordResetElsewhereIsToldAndTakenHere) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice", "old password");
  lock_engine(*a->engine);
  auto b = w.install();
  ASSERT_TRUE(reset_account_password(*b->engine, "alice", acc.phrase, pw("reset password")).has_value());

  auto opened = unlock_engine(*a->engine, pw("old password"));
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  EXPECT_EQ(opened->notice, AccountNotice::kPasswordChangedElsewhere);
  EXPECT_EQ(adopt_account_password(*a->engine, pw("a wrong password")).error(), EngineError::wrong_password());
  EXPECT_TRUE(opens_offline(*a, "old password")) << "a refused password changes nothing";
  auto adopted = adopt_account_password(*a->engine, pw("reset password"));
  ASSERT_TRUE(adopted.has_value()) << adopted.error().code();
  EXPECT_EQ(adopted->identity, acc.session.identity);
  expect_one_password(w, *a, "alice", "reset password", "old password", acc.session.identity);

  lock_engine(*a->engine);
  auto again = unlock_engine(*a->engine, pw("reset password"));
  ASSERT_TRUE(again.has_value()) << again.error().code();
  EXPECT_EQ(again->notice, AccountNotice::kNone);
}

// A sign-up whose creation the relay answered with a bare 502 keeps the
// account on this device only; someone else takes the name meanwhile. The
// next unlock says so, and another name finishes the account on the relay.
TEST(LostAnswerTest, ANameTakenBeforeTheAccountReachedTheRelayIsToldAndAnotherChosen) {
  AccountsWorld w;
  auto a = w.install();
  w.server->set_fault(RouteId::kPostAccountCreate, FaultMode::with_status(502));
  auto r = sign_up(*a->engine, "alice", "alice", pw("correct horse"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_FALSE(r->session.password_account) << "not on the relay yet, and the page can say so";
  w.server->clear_faults();
  lock_engine(*a->engine);

  auto m = w.install();
  auto mallory = testing::sign_up_ok(*m, "alice", "mallory", "mallory password");

  auto opened = unlock_engine(*a->engine, pw("correct horse"));
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  EXPECT_FALSE(opened->password_account);
  EXPECT_EQ(opened->notice, AccountNotice::kAccountNameTaken);

  EXPECT_EQ(choose_account_name(*a->engine, "alice2", pw("wrong password")).error(),
            EngineError::wrong_password());
  EXPECT_EQ(choose_account_name(*a->engine, "alice", pw("correct horse")).error(),
            EngineError::relay(RelayErrorCode::kAccountNameTaken));
  auto chosen = choose_account_name(*a->engine, "alice2", pw("correct horse"));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().code();
  EXPECT_TRUE(chosen->password_account);
  EXPECT_EQ(relay_account(w, "alice2", "correct horse"), r->session.identity);
  EXPECT_EQ(relay_account(w, "alice", "mallory password"), mallory.session.identity);
  EXPECT_EQ(relay_account(w, "alice", "correct horse"), std::nullopt);

  lock_engine(*a->engine);
  auto again = unlock_engine(*a->engine, pw("correct horse"));
  ASSERT_TRUE(again.has_value()) << again.error().code();
  EXPECT_TRUE(again->password_account);
  EXPECT_EQ(again->notice, AccountNotice::kNone);
  auto b = w.install();
  auto signed_in = sign_in_account(*b->engine, "alice2", pw("correct horse"));
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().code();
  EXPECT_EQ(signed_in->identity, r->session.identity);
}

}  // namespace
}  // namespace orv::engine
