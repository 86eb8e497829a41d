// Sign-up and the password change stopped at each relay request they make,
// then started again over the data folder as the stopped process left it,
// end to end against the test relay: every stop ends in one usable
// account (its name kept, its recovery phrase shown until confirmed) with
// one password on this device and on the relay. The same for an answer
// that the relay sent and the engine never read, with the engine going on.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/crypto/aead.h"
#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/lifecycle/password.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/testing/killing_relay.h"
#include "core/identity/key_chain.h"
#include "core/storage/vault.h"

namespace orv::engine {
namespace {

using records::EngineError;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::Installation;
using testing::KillingRelay;
using testing::pw;

// copy_as_left copies every file of a folder as it is now, which is what a
// process killed now leaves behind. SQLite's shared-memory index is not
// copied: it is rebuilt from the database and its log by the next opener.
void copy_as_left(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("-shm")) continue;
    std::filesystem::copy_file(e.path(), std::filesystem::path(to) / name);
  }
}

bool opens_offline(const Installation& inst, std::string_view password) {
  return storage::open_vault_with_password(fs::PosixFileSystem::instance(), inst.path(), password).has_value();
}

// A victim installation whose relay client dies after a chosen request, and
// the installation that starts again over what it left.
struct Stop {
  AccountsWorld& w;
  std::string victim_dir;  // set once the victim exists; read at the death
  std::shared_ptr<KillingRelay> killer;
  std::unique_ptr<Installation> restarted = w.install();
  std::unique_ptr<Installation> victim =
      w.install(testing::kTestKdf, [this](std::shared_ptr<relay::RelayApi> inner) {
        killer = std::make_shared<KillingRelay>(std::move(inner),
                                                [this] { copy_as_left(victim_dir, restarted->path()); });
        return killer;
      });

  explicit Stop(AccountsWorld& world) : w(world) { victim_dir = victim->path(); }
};

// relay_account is the identity the relay releases to a login with this
// name and password, or none.
std::optional<Key32> relay_account(AccountsWorld& w, std::string_view name, std::string_view password) {
  auto probe = w.install();
  auto login = password_login(*probe->engine, *records::AccountName::normalize(name), pw(password), {});
  if (!login) return std::nullopt;
  return login->account_key;
}

// phrase_identity is the main identity the pending phrase of an unlocked
// installation derives, or none.
std::optional<Key32> phrase_identity(Engine& engine) {
  auto pending = pending_recovery_phrase(engine);
  if (!pending || !*pending) return std::nullopt;
  auto master = identity::derive_master_seed(**pending);
  auto keys = identity::identity_keys_of(*master, identity::kMainIdentity);
  if (!keys) return std::nullopt;
  return keys->identity_key();
}

// Every request of a sign-up, in turn, is the last one its process makes.
// After the restart the user finishes with the same name and password:
// by unlocking the account this device kept (its phrase still shown), or,
// when the relay never heard of the account, by signing up again. The
// relay never holds an account this device lost.
TEST(InterruptedSignUpTest, StoppedAfterEachRelayRequestTheUserFinishes) {
  AccountsWorld w;
  bool covered_all = false;
  for (uint64_t n = 1; n < 64 && !covered_all; ++n) {
    const std::string name = "acct" + std::to_string(n);
    const std::string user = "user" + std::to_string(n);
    const std::string password = "password " + std::to_string(n);
    Stop stop(w);
    stop.killer->arm(n);
    auto r = sign_up(*stop.victim->engine, name, user, pw(password));
    if (!stop.killer->died()) {
      // The sign-up made fewer than n requests: every one was a stop point.
      ASSERT_TRUE(r.has_value()) << r.error().code();
      EXPECT_GT(n, 3u) << "at least the info, the registration start and the creation";
      covered_all = true;
      break;
    }
    SCOPED_TRACE("stopped after request " + std::to_string(n) + ", " + stop.killer->killed_at());
    Engine& engine = *stop.restarted->engine;

    const std::optional<Key32> held = relay_account(w, name, password);
    const bool kept = stop.restarted->exists("vault.bin");
    if (held) {
      EXPECT_TRUE(kept) << "the relay holds an account this device lost";
    }
    SessionInfo session;
    if (kept) {
      EXPECT_TRUE(std::holds_alternative<Locked>(engine.status()));
      auto unlocked = unlock_engine(engine, pw(password));
      ASSERT_TRUE(unlocked.has_value()) << unlocked.error().code();
      session = *unlocked;
      EXPECT_EQ(phrase_identity(engine), session.identity) << "the phrase is still there to be shown";
    } else {
      EXPECT_TRUE(std::holds_alternative<NoVault>(engine.status()));
      auto again = sign_up(engine, name, user, pw(password));
      ASSERT_TRUE(again.has_value()) << again.error().code() << ": signing up again finishes it";
      session = again->session;
    }
    EXPECT_TRUE(session.online);
    EXPECT_TRUE(session.password_account);
    EXPECT_EQ(session.username, user);
    if (held) {
      EXPECT_EQ(*held, session.identity) << "the account the relay took is the one finished";
    }

    // The name is the user's: a new device signs in to this very account.
    auto other = w.install();
    auto in = sign_in_account(*other->engine, name, pw(password));
    ASSERT_TRUE(in.has_value()) << in.error().code();
    EXPECT_EQ(in->identity, session.identity);
  }
  EXPECT_TRUE(covered_all);
}

// The relay created the account but its answer was lost, while the engine
// went on: the sign-up still ends with the account on both sides, whether
// the relay was back for the sync at once or only at the next unlock.
TEST(InterruptedSignUpTest, ALostAnswerToTheCreationStillSignsUp) {
  struct Case {
    const char* why;
    bool relay_gone_after;
  };
  const Case cases[] = {
      {"the sync reaches the relay", false},
      {"the relay is unreachable until the next unlock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsWorld w;
    auto a = w.install();
    w.server->set_fault(RouteId::kPostAccountCreate, FaultMode::dropped_connection().for_times(1));
    if (c.relay_gone_after) w.server->set_fault(RouteId::kPostAuthChallenge, FaultMode::dropped_connection());
    auto r = sign_up(*a->engine, "alice", "alice", pw("correct horse"));
    ASSERT_TRUE(r.has_value()) << r.error().code();
    EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 1u) << "created once, answer lost";
    EXPECT_EQ(r->session.online, !c.relay_gone_after);
    EXPECT_EQ(phrase_identity(*a->engine), r->session.identity);
    if (c.relay_gone_after) {
      w.server->clear_faults();
      lock_engine(*a->engine);
      auto unlocked = unlock_engine(*a->engine, pw("correct horse"));
      ASSERT_TRUE(unlocked.has_value()) << unlocked.error().code();
      EXPECT_TRUE(unlocked->online);
      EXPECT_TRUE(unlocked->password_account);
    } else {
      EXPECT_TRUE(r->session.password_account);
    }
    EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 1u) << "the relay's account was found, not made twice";
    EXPECT_EQ(relay_account(w, "alice", "correct horse"), r->session.identity);
  }
}

// One password on both sides after a restart: this device opens with it
// alone, a new device signs in with it and not with the other.
void expect_one_password(AccountsWorld& w, Installation& inst, std::string_view name, std::string_view kept,
                         std::string_view gone, const Key32& identity) {
  EXPECT_TRUE(opens_offline(inst, kept));
  EXPECT_FALSE(opens_offline(inst, gone));
  EXPECT_FALSE(inst.exists("vault.next")) << "nothing left pending";
  EXPECT_EQ(relay_account(w, name, kept), identity);
  EXPECT_EQ(relay_account(w, name, gone), std::nullopt);
}

// Every request of a password change, in turn, is the last one its process
// makes. After the restart either password unlocks (the new one is never
// called wrong), and the one the user types becomes the only one.
TEST(InterruptedPasswordChangeTest, StoppedAfterEachRelayRequestTheTypedPasswordIsTheOnlyOne) {
  AccountsWorld w;
  bool covered_all = false;
  int row = 0;
  for (uint64_t n = 1; n < 16 && !covered_all; ++n) {
    for (const bool types_new : {true, false}) {
      const std::string name = "acct" + std::to_string(++row);
      const std::string old_password = "old password " + std::to_string(row);
      const std::string new_password = "new password " + std::to_string(row);
      const std::string& typed = types_new ? new_password : old_password;
      const std::string& other = types_new ? old_password : new_password;
      Stop stop(w);
      auto acc = testing::sign_up_ok(*stop.victim, name, name, old_password);
      stop.killer->arm(n);
      auto changed = change_password(*stop.victim->engine, pw(old_password), pw(new_password));
      if (!stop.killer->died()) {
        ASSERT_TRUE(changed.has_value()) << changed.error().code();
        EXPECT_GT(n, 2u) << "at least the registration start and the new record";
        covered_all = true;
        break;
      }
      SCOPED_TRACE("stopped after request " + std::to_string(n) + ", " + stop.killer->killed_at() +
                   (types_new ? ", the new password typed" : ", the old password typed"));
      Engine& engine = *stop.restarted->engine;
      EXPECT_TRUE(std::holds_alternative<Locked>(engine.status()));
      auto unlocked = unlock_engine(engine, pw(typed));
      ASSERT_TRUE(unlocked.has_value()) << unlocked.error().code();
      EXPECT_TRUE(unlocked->online);
      EXPECT_EQ(unlocked->identity, acc.session.identity);
      // The old password typed undoes the change, and the user hears it.
      EXPECT_EQ(unlocked->notice, types_new ? AccountNotice::kNone : AccountNotice::kPasswordChangeUndone);
      expect_one_password(w, *stop.restarted, name, typed, other, acc.session.identity);
    }
  }
  EXPECT_TRUE(covered_all);
}

// The relay took the new password but its answer was lost, while the engine
// went on: the change reports the failure, both passwords keep opening this
// device, and the next unlock or sign-in here settles on the one typed.
TEST(InterruptedPasswordChangeTest, ALostAnswerIsSettledByTheNextOpening) {
  struct Case {
    const char* why;
    bool types_new;
    bool by_sign_in;
  };
  const Case cases[] = {
      {"unlock with the new password", true, false},
      {"unlock with the old password", false, false},
      {"sign-in with the new password", true, true},
      {"sign-in with the old password", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsWorld w;
    auto a = w.install();
    auto acc = testing::sign_up_ok(*a, "alice", "alice", "old password");
    // Both the record and the one made again at once.
    w.server->set_fault(RouteId::kPutPassword, FaultMode::dropped_connection().for_times(2));
    auto changed = change_password(*a->engine, pw("old password"), pw("new password"));
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), EngineError::relay_unreachable());
    EXPECT_EQ(relay_account(w, "alice", "new password"), acc.session.identity) << "the relay took it";
    EXPECT_TRUE(opens_offline(*a, "old password"));
    EXPECT_TRUE(a->exists("vault.next"));

    lock_engine(*a->engine);
    const std::string typed = c.types_new ? "new password" : "old password";
    const std::string other = c.types_new ? "old password" : "new password";
    auto opened = c.by_sign_in ? sign_in_account(*a->engine, "alice", pw(typed)) : unlock_engine(*a->engine, pw(typed));
    ASSERT_TRUE(opened.has_value()) << opened.error().code();
    EXPECT_EQ(opened->identity, acc.session.identity);
    expect_one_password(w, *a, "alice", typed, other, acc.session.identity);
  }
}

// While the relay cannot be reached the change stays pending: both
// passwords open the device offline, a second change starts from the one
// typed as the old password, and the relay ends with the last.
TEST(InterruptedPasswordChangeTest, APendingChangeWaitsForTheRelayAndASecondChangeSettlesIt) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice", "old password");
  w.server->set_fault(RouteId::kPutPassword, FaultMode::dropped_connection().for_times(2));
  ASSERT_FALSE(change_password(*a->engine, pw("old password"), pw("new password")).has_value());

  lock_engine(*a->engine);
  for (RouteId info : {RouteId::kGetInfoV2, RouteId::kGetInfoV1}) w.server->set_fault(info, FaultMode::dropped_connection());
  for (const char* password : {"old password", "new password"}) {
    SCOPED_TRACE(password);
    auto offline = unlock_engine(*a->engine, pw(password));
    ASSERT_TRUE(offline.has_value()) << offline.error().code();
    EXPECT_FALSE(offline->online);
    EXPECT_TRUE(a->exists("vault.next")) << "kept until the relay answers";
    lock_engine(*a->engine);
  }
  EXPECT_EQ(unlock_engine(*a->engine, pw("a third password")).error(), EngineError::wrong_password());
  w.server->clear_faults();

  // Unlocked again while the relay is back, as a new session would be, but
  // with the change still pending: the second change takes the pending
  // password as the old one.
  w.server->set_fault(RouteId::kPutPassword, FaultMode::with_status(500, Bytes{0x01, 13, 0x00}).for_times(1));
  ASSERT_TRUE(unlock_engine(*a->engine, pw("new password")).has_value());
  ASSERT_TRUE(a->exists("vault.next")) << "the settling was refused: still pending";
  ASSERT_TRUE(change_password(*a->engine, pw("new password"), pw("last password")).has_value());
  expect_one_password(w, *a, "alice", "last password", "new password", acc.session.identity);
  EXPECT_FALSE(opens_offline(*a, "old password"));
}

// "vault.next" byte for byte as its layout comment says, and each part of
// it guarded: a file changed in exactly one place no longer opens.
TEST(PendingPasswordFileTest, LayoutAndOneChangeAtATime) {
  const storage::VaultKdfParams params{8, 1, 1};
  std::array<uint8_t, 16> salt{};
  crypto::XNonce nonce{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0x10 + i);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
  const SecretArray<32> wrap_key = SecretArray<32>::from(Bytes(32, 0x5a));
  const SecretArray<32> password_key = *storage::derive_vault_kek("new password", salt, params);
  const Bytes file = internal::encode_pending_password(params, salt, nonce, password_key, wrap_key);

  ASSERT_EQ(file.size(), internal::kPendingPasswordFileSize);
  const Bytes head = {8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 12), head) << "the costs, little-endian";
  EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 28), Bytes(salt.begin(), salt.end()));
  EXPECT_EQ(Bytes(file.begin() + 28, file.begin() + 52), Bytes(nonce.begin(), nonce.end()));
  Bytes aad(internal::kPendingPasswordAad.begin(), internal::kPendingPasswordAad.end());
  aad.insert(aad.end(), file.begin(), file.begin() + 28);
  EXPECT_EQ(Bytes(file.begin() + 52, file.end()), crypto::xchacha20poly1305_seal(password_key, nonce, aad, wrap_key.span()));

  auto opened = internal::open_pending_password(file, "new password");
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  EXPECT_EQ(*opened, wrap_key);

  struct Case {
    const char* why;
    size_t at;  // byte flipped; SIZE_MAX cuts the last byte instead
    const char* password;
    EngineError error;
  };
  const Case cases[] = {
      {"another password", 0, "old password", EngineError::wrong_password()},
      {"the time cost", 4, "new password", EngineError::wrong_password()},
      {"the salt", 12, "new password", EngineError::wrong_password()},
      {"the nonce", 28, "new password", EngineError::wrong_password()},
      {"the sealed key", 60, "new password", EngineError::wrong_password()},
      {"the tag", 99, "new password", EngineError::wrong_password()},
      {"one byte short", SIZE_MAX, "new password", EngineError::vault_corrupt()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes changed = file;
    if (c.at == SIZE_MAX) {
      changed.pop_back();
    } else if (std::string_view(c.password) == "new password") {
      changed[c.at] ^= 0x02;  // a cost stays within bounds: 1 becomes 3
    }
    auto r = internal::open_pending_password(changed, c.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace orv::engine
