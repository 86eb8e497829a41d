// The account's life after sign-up, end to end against the test relay: the
// recovery phrase kept sealed on the creating device until it is confirmed,
// and the sessions the relay ends for good (a suspended account, a revoked
// device), which a sync pass and an unlock both report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/state/admin/admin.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/direct/profile/profile_ops.h"
#include "core/engine/testing/accounts_world.h"
#include "core/records/names.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::RelayErrorCode;
using testing::AccountsWorld;
using testing::pw;

std::string pending_text(Engine& engine) {
  auto r = pending_recovery_phrase(engine);
  if (!r) return "error " + std::string(r.error().code());
  if (!*r) return "none";
  return std::string((*r)->text());
}

Bytes file_bytes(const testing::Installation& inst, std::string_view name) {
  return *fs::PosixFileSystem::instance().read_file(inst.file(name), 64 << 20);
}

bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(PendingPhraseTest, KeptSealedOnTheCreatingDeviceUntilConfirmed) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_FALSE(acc.phrase.empty());

  EXPECT_EQ(pending_text(*a->engine), acc.phrase) << "right after the sign-up";
  ASSERT_TRUE(a->exists("vault.phrase"));
  const Bytes sealed = file_bytes(*a, "vault.phrase");
  const std::string first_word = acc.phrase.substr(0, acc.phrase.find(' '));
  EXPECT_FALSE(contains(sealed, first_word)) << "never in the clear";

  lock_engine(*a->engine);
  EXPECT_EQ(pending_text(*a->engine), "error locked");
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

  auto b = w.install();
  ASSERT_TRUE(sign_in_account(*b->engine, "alice", pw(acc.password)).has_value());
  EXPECT_EQ(pending_text(*b->engine), "none") << "a device that signed in never had it";
}

TEST(PendingPhraseTest, AWipeTakesItAndADamagedFileIsCorrupt) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  Bytes damaged = file_bytes(*a, "vault.phrase");
  damaged.back() ^= 1;
  {
    std::ofstream out(a->file("vault.phrase"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  }
  EXPECT_EQ(pending_text(*a->engine), "error vault_corrupt");

  ASSERT_TRUE(panic_wipe(*a->engine).has_value());
  EXPECT_FALSE(a->exists("vault.phrase"));
}

// A second device of alice's account, signed in with her password.
struct TwoDevices {
  AccountsWorld& w;
  std::unique_ptr<testing::Installation> a = w.install();
  testing::Account acc = testing::sign_up_ok(*a, "alice", "alice");
  std::unique_ptr<testing::Installation> b = w.install();
  SessionInfo b_session = *sign_in_account(*b->engine, "alice", pw(acc.password));
};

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
  ASSERT_TRUE(process_inbox(*d.b->engine).has_value()) << "before the revocation";
  ASSERT_TRUE(revoke_device(*d.a->engine, records::hex16_string(d.b_session.device)).has_value());
  expect_ended_for_good(*d.b, d.acc.password, EngineError::relay(RelayErrorCode::kDeviceRevoked));
  EXPECT_TRUE(process_inbox(*d.a->engine).has_value()) << "the device that revoked goes on";
  // Signing in with the account's right name and password names the
  // revocation too, never a wrong password, and opens nothing.
  auto in = sign_in_account(*d.b->engine, "alice", pw(d.acc.password));
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error(), EngineError::relay(RelayErrorCode::kDeviceRevoked));
  EXPECT_TRUE(std::holds_alternative<Locked>(d.b->engine->status()));
}

TEST(RelayEndedSessionTest, ARestartedRevokedDeviceKnowsItBeforeAnyPassword) {
  AccountsWorld w;
  TwoDevices d{w};
  ASSERT_TRUE(process_inbox(*d.b->engine).has_value()) << "before the revocation";
  lock_engine(*d.b->engine);
  EXPECT_EQ(d.b->engine->state(), (EngineState{Locked{}, false, false})) << "not revoked yet";
  ASSERT_TRUE(unlock_engine(*d.b->engine, pw(d.acc.password)).has_value());

  ASSERT_TRUE(revoke_device(*d.a->engine, records::hex16_string(d.b_session.device)).has_value());
  // The running device hears it in a sync pass and locks, as the desktop's
  // sync loop does.
  auto pass = process_inbox(*d.b->engine);
  ASSERT_FALSE(pass.has_value());
  ASSERT_EQ(pass.error(), EngineError::relay(RelayErrorCode::kDeviceRevoked));
  lock_after_refusal(*d.b->engine, pass.error());
  EXPECT_EQ(d.b->engine->state(), (EngineState{Locked{}, false, true}));

  // A new launch knows it before any password is typed, without asking
  // the relay; the device that revoked knows nothing of the kind.
  w.restart(*d.b);
  w.restart(*d.a);
  const uint64_t before = w.total_requests();
  EXPECT_EQ(d.b->engine->state(), (EngineState{Locked{}, false, true}));
  EXPECT_EQ(d.a->engine->state(), (EngineState{Locked{}, false, false}));
  EXPECT_EQ(w.total_requests(), before);

  auto again = unlock_engine(*d.b->engine, pw(d.acc.password));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineError::relay(RelayErrorCode::kDeviceRevoked));
  EXPECT_TRUE(d.b->engine->state().revoked);
  ASSERT_TRUE(unlock_engine(*d.a->engine, pw(d.acc.password)).has_value()) << "the other device goes on";

  // Wiping this copy takes the mark with the account's other files.
  ASSERT_TRUE(panic_wipe(*d.b->engine).has_value());
  EXPECT_FALSE(d.b->exists("vault.revoked"));
  w.restart(*d.b);
  EXPECT_EQ(d.b->engine->state(), (EngineState{NoVault{}, false, false}));
}

TEST(RelayEndedSessionTest, ACommandThatHearsTheRevocationKeepsItBeforeThePageLocks) {
  AccountsWorld w;
  TwoDevices d{w};
  ASSERT_TRUE(revoke_device(*d.a->engine, records::hex16_string(d.b_session.device)).has_value());
  // The page's own command is refused first; the page then locks with the
  // plain lock, which knows no reason.
  auto renamed = set_display_name(*d.b->engine, "Alice on the laptop");
  ASSERT_FALSE(renamed.has_value());
  ASSERT_EQ(renamed.error(), EngineError::relay(RelayErrorCode::kDeviceRevoked));
  lock_engine(*d.b->engine);
  w.restart(*d.b);
  EXPECT_EQ(d.b->engine->state(), (EngineState{Locked{}, false, true}));
}

TEST(RelayEndedSessionTest, AnUnlockThatHearsTheRevocationKeepsItTooAndAnAcceptedOneDropsIt) {
  AccountsWorld w;
  TwoDevices d{w};
  lock_engine(*d.b->engine);
  ASSERT_TRUE(revoke_device(*d.a->engine, records::hex16_string(d.b_session.device)).has_value());
  // Locked when the revocation came, the device hears it at its next unlock.
  ASSERT_FALSE(unlock_engine(*d.b->engine, pw(d.acc.password)).has_value());
  w.restart(*d.b);
  EXPECT_TRUE(d.b->engine->state().revoked);

  // A mark on a device the relay accepts is not true of it, and goes at
  // the first sync that says so.
  lock_engine(*d.a->engine);
  ASSERT_TRUE(std::filesystem::copy_file(d.b->file("vault.revoked"), d.a->file("vault.revoked")));
  ASSERT_TRUE(d.a->engine->state().revoked);
  ASSERT_TRUE(unlock_engine(*d.a->engine, pw(d.acc.password)).has_value());
  lock_engine(*d.a->engine);
  EXPECT_EQ(d.a->engine->state(), (EngineState{Locked{}, false, false}));
}

TEST(RelayEndedSessionTest, ASuspendedAccountHearsItInTheSyncPassAndAtUnlock) {
  AccountsWorld w("owner");
  auto owner = w.install();
  testing::sign_up_ok(*owner, "owner", "owner");
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_TRUE(process_inbox(*a->engine).has_value()) << "before the suspension";
  ASSERT_TRUE(set_account_suspended(*owner->engine, *records::Username::parse("alice"), true).has_value());
  expect_ended_for_good(*a, acc.password, EngineError::relay(RelayErrorCode::kAccountSuspended));
  EXPECT_FALSE(a->engine->state().revoked) << "a suspension can be lifted, so nothing of it is kept";

  // Lifted, the same password opens the account again.
  ASSERT_TRUE(set_account_suspended(*owner->engine, *records::Username::parse("alice"), false).has_value());
  EXPECT_TRUE(unlock_engine(*a->engine, pw(acc.password)).has_value());
}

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
    SCOPED_TRACE(c.why);
    EXPECT_EQ(relay_ended_session(c.error), c.ends);
  }
}

// What one sync pass of the device told the page, as far as the account's
// devices and the relay's announcement go.
std::string pass_news(testing::Installation& inst) {
  auto pass = process_inbox(*inst.engine);
  if (!pass) return "error " + std::string(pass.error().code());
  std::string out;
  for (const EngineEvent& e : *pass) {
    if (std::holds_alternative<event::OwnDevicesChanged>(e)) out += "devices ";
    if (std::holds_alternative<event::AnnouncementChanged>(e)) out += "announcement ";
  }
  return out.empty() ? "nothing" : out.substr(0, out.size() - 1);
}

// The devices inst lists (the first four hex digits of each, in list
// order, ^ for the one that made the account and * for itself), and the
// active ids of the copy it keeps cached, as the same short forms.
std::string listed(testing::Installation& inst) {
  auto devices = list_devices(*inst.engine);
  if (!devices) return "error " + std::string(devices.error().code());
  std::string out;
  for (const DeviceView& d : *devices) {
    out += (out.empty() ? "" : " ") + records::hex16_string(d.id).substr(0, 4) + (d.created_account ? "^" : "") +
           (d.this_device ? "*" : "");
  }
  return out;
}

std::string cached(testing::Installation& inst) {
  SessionGuard guard = inst.engine->lock_session();
  auto session = inst.engine->unlocked_session(guard);
  if (!session) return "error " + std::string(session.error().code());
  const auto& own = (*session)->identity().account.own_devices;
  std::string out;
  for (const Id16& id : own ? own->active : std::vector<Id16>{}) {
    out += (out.empty() ? "" : " ") + records::hex16_string(id).substr(0, 4);
  }
  return out;
}

std::string short_id(const Id16& id) { return records::hex16_string(id).substr(0, 4); }

TEST(OwnDevicesPassTest, EveryDeviceListsEveryActiveDeviceAfterItsNextPass) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  const std::string a_id = short_id(acc.session.device);
  ASSERT_EQ(pass_news(*a), "nothing") << "the sign-up's account sync read the list and the announcement";
  EXPECT_EQ(cached(*a), a_id);

  // B signs in with the password while A's window stays open.
  auto b = w.install();
  const SessionInfo b_in = *sign_in_account(*b->engine, "alice", pw(acc.password));
  const std::string b_id = short_id(b_in.device);
  EXPECT_EQ(listed(*b), a_id + "^ " + b_id + "*");
  EXPECT_EQ(cached(*a), a_id) << "nothing told A yet";
  EXPECT_EQ(pass_news(*a), "devices") << "A's next pass finds the device that signed in";
  EXPECT_EQ(cached(*a), a_id + " " + b_id);
  EXPECT_EQ(listed(*a), a_id + "^* " + b_id);
  EXPECT_EQ(pass_news(*a), "nothing") << "the same list again is no news";

  // A third device signs in; B, which signed in before it, learns of it too.
  auto c = w.install();
  const SessionInfo c_in = *sign_in_account(*c->engine, "alice", pw(acc.password));
  const std::string c_id = short_id(c_in.device);
  EXPECT_EQ(pass_news(*b), "devices");
  EXPECT_EQ(cached(*b), a_id + " " + b_id + " " + c_id);
  EXPECT_EQ(listed(*b), a_id + "^ " + b_id + "* " + c_id);

  // A revokes C: B's next pass drops it; A, which revoked it, knew already.
  ASSERT_TRUE(revoke_device(*a->engine, records::hex16_string(c_in.device)).has_value());
  EXPECT_EQ(pass_news(*a), "nothing");
  EXPECT_EQ(cached(*a), a_id + " " + b_id);
  EXPECT_EQ(pass_news(*b), "devices");
  EXPECT_EQ(cached(*b), a_id + " " + b_id);
  EXPECT_EQ(listed(*b), a_id + "^ " + b_id + "*") << "a revocation takes no label away from the device that made the account";
  auto revoked = process_inbox(*c->engine);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error(), EngineError::relay(RelayErrorCode::kDeviceRevoked));
}

TEST(AnnouncementPassTest, APassTellsOfEveryChangeOnce) {
  AccountsWorld w("owner");
  auto owner = w.install();
  testing::sign_up_ok(*owner, "owner", "owner");
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_EQ(pass_news(*a), "nothing") << "the sign-up's account sync read that there is none";

  struct Step {
    const char* why;
    std::function<bool()> act;
    std::string news;
  };
  const std::vector<Step> steps = {
      {"posted", [&] { return set_announcement(*owner->engine, "Maintenance at noon", relay::AnnouncementLevel::kInfo).has_value(); }, "announcement"},
      {"the same one again", [] { return true; }, "nothing"},
      {"replaced by one of the same text", [&] { return set_announcement(*owner->engine, "Maintenance at noon", relay::AnnouncementLevel::kWarning).has_value(); }, "announcement"},
      {"cleared", [&] { return clear_announcement(*owner->engine).has_value(); }, "announcement"},
      {"still none", [] { return true; }, "nothing"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    ASSERT_TRUE(step.act());
    EXPECT_EQ(pass_news(*a), step.news);
  }

  // A change while the device is locked is read by the unlock's account
  // sync (the page reads it then too), not told again by the next pass.
  lock_engine(*a->engine);
  ASSERT_TRUE(set_announcement(*owner->engine, "Back up", relay::AnnouncementLevel::kInfo).has_value());
  ASSERT_TRUE(unlock_engine(*a->engine, pw("correct horse")).has_value());
  EXPECT_EQ(pass_news(*a), "nothing");
  ASSERT_TRUE(clear_announcement(*owner->engine).has_value());
  EXPECT_EQ(pass_news(*a), "announcement");
}

}  // namespace
}  // namespace orv::engine
