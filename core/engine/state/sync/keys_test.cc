// Key publication against the test relay on 127.0.0.1: the count rules of
// both callers, the renewal clock, and keys that wait for the relay's
// acceptance.
#include "core/engine/state/sync/keys.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/identity/device_records.h"
#include "core/relay/records_error.h"
#include "core/relay/records_keys.h"
#include "core/storage/state_files.h"

namespace orv::engine {
namespace {

using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

// Milliseconds in a day, the unit now_unix_ms returns, so times and ages subtract without
// conversion. The 64-bit type matters: 30 * kDay is 2,592,000,000, more than a signed 32-bit int
// holds.
constexpr uint64_t kDay = 86'400'000;

// Calls the two planning functions as plain functions of stock and due flag, with no relay or
// store, so each boundary can be checked by changing one number.
TEST(KeyPlanTest, BothCallersRules) {
  struct Case {
    const char* why;
    // Written as one-time keys first, then key packages.
    KeyStock left;
    bool due;
    // No plan and a plan of zeros are different answers: none means no upload at all, while a plan
    // of zeros still makes one.
    std::optional<KeyPlan> top_up;
    std::optional<KeyPlan> sync;
  };
  // The top-up sends whole batches once a stock is low: at 19 keys it asks for 50, at 20 for none;
  // at 4 packages it asks for 20, at 5 for none. The sync fills up to 50 keys and 20 packages, so
  // 19 and 5 give 50 - 19 = 31 and 20 - 5 = 15. When renewal is due both ask for all 20 packages
  // with the replace flag, however many are left.
  const std::vector<Case> cases = {
      {"19 keys, 5 packages: a full batch of keys", {19, 5}, false, KeyPlan{50, 0, false}, KeyPlan{31, 15, false}},
      {"20 keys, 4 packages: a full batch of packages", {20, 4}, false, KeyPlan{0, 20, false}, KeyPlan{30, 16, false}},
      {"20 keys, 5 packages: the top-up sends nothing", {20, 5}, false, std::nullopt, KeyPlan{30, 15, false}},
      {"plenty but due: packages replaced", {60, 25}, true, KeyPlan{0, 20, true}, KeyPlan{0, 20, true}},
      {"30 keys, 25 packages", {30, 25}, false, std::nullopt, KeyPlan{20, 0, false}},
      {"60 keys, 25 packages: nothing", {60, 25}, false, std::nullopt, std::nullopt},
      {"50 and 20 exactly: nothing", {50, 20}, false, std::nullopt, std::nullopt},
      {"10 keys, 3 packages, due", {10, 3}, true, KeyPlan{50, 20, true}, KeyPlan{40, 20, true}},
      {"12 keys, 25 packages, due", {12, 25}, true, KeyPlan{50, 20, true}, KeyPlan{38, 20, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(top_up_key_plan(c.left, c.due), c.top_up);
    EXPECT_EQ(sync_key_plan(c.left, c.due), c.sync);
  }
}

// Each test gets a fresh relay world with identity 0 unlocked and known to the relay. The helpers
// go through with_session, while the tests also read the same session through s_ to see what a
// call left in memory.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = w_.unlock(0, "alice");
    s_->set_relay_registered(true);
  }
  // The stop token is default-made and so can never be stopped; any error a test sees comes from
  // the relay or the store.
  EngineResult<void> publish(KeyPlan plan) {
    return w_.with_session([&](UnlockedSession& s) { return publish_key_packages(*w_.engine, s, plan, {}); });
  }
  bool due() {
    return w_.with_session([&](UnlockedSession& s) { return key_packages_due(*w_.engine, s); });
  }
  KeyStock stock() {
    return *w_.with_session([&](UnlockedSession& s) { return count_relay_keys(*w_.engine, s, {}); });
  }
  // Writes the stored renewal time directly, without an upload, so a test can give it an age or a
  // length that publishing would not produce.
  void put_replaced_at(Bytes value) {
    ASSERT_TRUE(s_->identity().store->kv_put(kKeyPackagesNamespace, as_bytes(kReplacedAtKey), value));
  }
  // Big-endian encoding: byte 0 takes v >> 56 and byte 7 the lowest eight bits, so 0x0102 ends in
  // the bytes 01 02.
  static Bytes be(uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
    return out;
  }
  // raw_sql runs statements on the identity's database file beside the store.
  void raw_sql(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((w_.dir.path() + "/identity-0.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec allocates the error text itself, so it goes back through sqlite3_free, which
    // accepts null when the statements succeeded.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // Returns the key uploads in the order they reached the relay, refused ones included, since
  // requests are recorded whatever the answer was. A body that does not decode is left out, so the
  // size checks in the tests also show that the uploads were well formed.
  std::vector<relay::KeyUpload> uploads() {
    std::vector<relay::KeyUpload> out;
    for (const auto& r : w_.server->recorded_requests()) {
      if (r.route != RouteId::kPutKeyPackages) continue;
      auto up = relay::KeyUpload::from_versioned(r.body);
      if (up) out.push_back(*up);
    }
    return out;
  }

  RelayWorld w_;
  // Borrowed from w_, which keeps the session; SetUp fills it before each test body.
  UnlockedSession* s_ = nullptr;
};

TEST_F(KeysTest, RenewalClock) {
  const uint64_t now = w_.clock->now_unix_ms();
  struct Case {
    const char* why;
    std::optional<Bytes> stored;
    bool due;
  };
  // A time counts only at exactly 8 bytes, and the 30-day bound is inclusive: an age of 30 days is
  // due, one millisecond less is not. For a time ahead of the clock an unsigned now - stored would
  // wrap to a huge age, so that case pins the answer as not due.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true},
      {"7 bytes", Bytes(7, 0), true},
      {"9 bytes", Bytes(9, 0), true},
      {"exactly 30 days ago", be(now - 30 * kDay), true},
      {"30 days less 1 ms ago", be(now - 30 * kDay + 1), false},
      {"ahead of the clock", be(now + kDay), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.stored) {
      put_replaced_at(*c.stored);
    } else {
      ASSERT_TRUE(s_->identity().store->kv_delete(kKeyPackagesNamespace, as_bytes(kReplacedAtKey)));
    }
    EXPECT_EQ(due(), c.due);
  }
  // A time damaged on disk is counted, goes, and is due, as one never
  // written; the renewal would write it anew.
  put_replaced_at(be(now));
  // The time has to read as not due first; otherwise the true below would not show that the damage
  // caused it.
  ASSERT_FALSE(due());
  // Compared as a difference, because the wrong-length cases above may already have moved the
  // counter.
  const uint64_t damage_before = s_->identity().store->damage_met();
  testing::damage_kv_row(w_.dir.path() + "/identity-0.db",
                         s_->identity().store->kv_key_index(kKeyPackagesNamespace, as_bytes(kReplacedAtKey)));
  EXPECT_TRUE(due()) << "a damaged time never stops the renewal for good";
  EXPECT_EQ(s_->identity().store->damage_met(), damage_before + 1);
  // The read itself succeeds and finds no value: the damaged row was removed, not merely skipped.
  EXPECT_FALSE(s_->identity().store->kv_get(kKeyPackagesNamespace, as_bytes(kReplacedAtKey))->has_value());
  // A store that cannot be read says not due.
  raw_sql("DROP TABLE kv;");
  EXPECT_FALSE(due());
}

// The relay refuses three uploads, then accepts: each sends the same keys,
// none is marked published before the acceptance, and the unaccepted
// fallback key is sent again rather than replaced.
TEST_F(KeysTest, RefusedUploadsSendTheSameKeysUntilAccepted) {
  // The fault covers the first three uploads; the fourth reaches the relay's real handling.
  w_.server->set_fault(RouteId::kPutKeyPackages,
                       FaultMode::with_status(500, relay::encode_refusal(RelayErrorCode::kInternal, "x")).for_times(3));
  w_.server->clear_recorded_requests();
  for (int i = 0; i < 3; ++i) {
    // Each round asks for 50 keys again, yet the unpublished count stays at 50 and does not grow
    // to 100: keys already waiting count toward the plan.
    EXPECT_EQ(publish(KeyPlan{50, 0, false}).error(), EngineError::relay(RelayErrorCode::kInternal));
    EXPECT_EQ(s_->identity().device_state.unpublished_one_time_keys().size(), 50u) << "nothing marked";
  }
  ASSERT_TRUE(publish(KeyPlan{50, 0, false}).has_value());
  const std::vector<relay::KeyUpload> sent = uploads();
  ASSERT_EQ(sent.size(), 4u);
  for (const relay::KeyUpload& up : sent) {
    EXPECT_EQ(up.one_time_keys, sent[0].one_time_keys);
    EXPECT_EQ(up.fallback_key, sent[0].fallback_key);
    EXPECT_LE(up.one_time_keys.size(), olm::Account::kMaxUnpublishedOneTimeKeys);
  }
  EXPECT_EQ(sent[0].one_time_keys.size(), 50u);
  EXPECT_TRUE(s_->identity().device_state.unpublished_one_time_keys().empty());
  EXPECT_FALSE(s_->identity().device_state.unpublished_fallback_key().has_value());
  // The relay counts 50, not 200, so the refused uploads added nothing.
  EXPECT_EQ(stock(), (KeyStock{50, 0}));

  // What was accepted is never sent again; the fallback key rotates.
  ASSERT_TRUE(publish(KeyPlan{10, 0, false}).has_value());
  const relay::KeyUpload next = uploads().back();
  // Key ids are compared, since a repeated id is what would show an accepted key being offered
  // twice.
  std::set<std::string> first;
  for (const auto& k : sent[0].one_time_keys) first.insert(k.key_id);
  ASSERT_EQ(next.one_time_keys.size(), 10u);
  for (const auto& k : next.one_time_keys) EXPECT_FALSE(first.count(k.key_id)) << k.key_id;
  EXPECT_NE(next.fallback_key, sent[0].fallback_key);
  EXPECT_EQ(stock(), (KeyStock{60, 0}));

  // The device state on disk holds the accepted marks.
  auto loaded = storage::load_device_state<olm::Account>(w_.engine->file_system(), w_.dir.path(), s_->vault_key(), 0);
  // Read back from the file with the vault key, so this checks what was saved and not the
  // session's memory.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->unpublished_one_time_keys().empty());
}

// Key packages go the same way: a refused upload's packages are the next
// upload's, and once accepted they are never offered again.
TEST_F(KeysTest, RefusedUploadsSendTheSameKeyPackagesUntilAccepted) {
  w_.server->set_fault(RouteId::kPutKeyPackages,
                       FaultMode::with_status(500, relay::encode_refusal(RelayErrorCode::kInternal, "x")).for_times(3));
  w_.server->clear_recorded_requests();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(publish(KeyPlan{0, 20, false}).error(), EngineError::relay(RelayErrorCode::kInternal));
  }
  ASSERT_TRUE(publish(KeyPlan{0, 20, false}).has_value());
  const std::vector<relay::KeyUpload> sent = uploads();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(sent[0].key_packages.size(), 20u);
  for (const relay::KeyUpload& up : sent) EXPECT_EQ(up.key_packages, sent[0].key_packages);
  EXPECT_EQ(stock(), (KeyStock{0, 20}));

  ASSERT_TRUE(publish(KeyPlan{0, 5, false}).has_value());
  const relay::KeyUpload next = uploads().back();
  ASSERT_EQ(next.key_packages.size(), 5u);
  // Compared byte for byte against the whole first batch, as a package sent again would be the
  // same bytes.
  for (const Bytes& kp : next.key_packages) {
    EXPECT_EQ(std::find(sent[0].key_packages.begin(), sent[0].key_packages.end(), kp), sent[0].key_packages.end());
  }
  EXPECT_EQ(stock(), (KeyStock{0, 25}));
}

TEST_F(KeysTest, AReplacementRestartsTheClockOnlyOnceAccepted) {
  ASSERT_TRUE(due());
  // A bare 503 carries no encoded refusal and is read as an unreachable relay, unlike the 500 with
  // a refusal body used above.
  w_.server->set_fault(RouteId::kPutKeyPackages, FaultMode::with_status(503).for_times(1));
  EXPECT_EQ(publish(KeyPlan{0, 20, true}).error(), EngineError::relay_unreachable());
  EXPECT_TRUE(due()) << "no renewal time without an accepted replacement";
  ASSERT_TRUE(publish(KeyPlan{0, 20, true}).has_value());
  EXPECT_FALSE(due());
  // Moves exactly onto the inclusive 30-day bound.
  w_.clock->advance(30 * kDay);
  EXPECT_TRUE(due());
}

TEST_F(KeysTest, AFailedRenewalWriteIsLocalStorageFailedAndStaysDue) {
  // The last-resort package is stored before its first upload, as the
  // others are: published once first, it is only sent again.
  ASSERT_TRUE(publish(KeyPlan{0, 0, false}).has_value());
  const uint64_t puts = w_.requests(RouteId::kPutKeyPackages);
  // The triggers fail inserts and updates but leave reads working, so due() can still be asked
  // afterwards.
  raw_sql(
      "CREATE TRIGGER no_insert BEFORE INSERT ON kv BEGIN SELECT RAISE(FAIL, 'full'); END;"
      "CREATE TRIGGER no_update BEFORE UPDATE ON kv BEGIN SELECT RAISE(FAIL, 'full'); END;");
  // No key packages: they would be stored before the upload and fail first.
  auto r = publish(KeyPlan{0, 0, true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "local storage failed");
  EXPECT_TRUE(due());
  // One more request than before shows that the failure came from writing the renewal time after
  // the upload, not from a step ahead of it.
  EXPECT_EQ(w_.requests(RouteId::kPutKeyPackages), puts + 1) << "the relay had accepted the keys";
}

// The top-up against the stock the relay reports: it publishes by its own
// rule and drops every failure.
TEST_F(KeysTest, TopUpPublishesByItsRule) {
  const uint64_t now = w_.clock->now_unix_ms();
  struct Case {
    const char* why;
    KeyStock left;
    bool due;
    // Zero and none differ here: zero is an upload that carries no one-time keys.
    std::optional<size_t> keys_sent;  // none: nothing published
  };
  const std::vector<Case> cases = {
      {"19 keys left", {19, 5}, false, 50},
      {"4 packages left", {20, 4}, false, 0},
      {"20 and 5: nothing", {20, 5}, false, std::nullopt},
      {"plenty but due", {60, 25}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    put_replaced_at(c.due ? be(now - 31 * kDay) : be(now));
    // The count reply is replaced, so the top-up sees the case's stock whatever earlier cases
    // really uploaded.
    w_.server->set_fault(RouteId::kGetKeyPackageCount,
                         FaultMode::raw_body(relay::KeyCounts{c.left.one_time_keys, c.left.key_packages}.to_versioned()));
    w_.server->clear_recorded_requests();
    w_.with_session([&](UnlockedSession& s) { top_up_device_keys(*w_.engine, s); });
    const std::vector<relay::KeyUpload> sent = uploads();
    if (!c.keys_sent) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].one_time_keys.size(), *c.keys_sent);
    EXPECT_TRUE(sent[0].fallback_key.has_value());
    EXPECT_EQ(sent[0].replace_key_packages, c.due);
    // Holds for every case that uploads: either the time was fresh already or the accepted
    // replacement has just renewed it.
    EXPECT_EQ(due(), false);
  }
  // A failed count ends the top-up.
  w_.server->set_fault(RouteId::kGetKeyPackageCount, FaultMode::with_status(503));
  w_.server->clear_recorded_requests();
  w_.with_session([&](UnlockedSession& s) { top_up_device_keys(*w_.engine, s); });
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace orv::engine
