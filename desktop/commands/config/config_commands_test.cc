#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <latch>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/state/testing/state_fixture.h"
#include "test-relay/test_relay.h"

namespace orv::desktop {
namespace {

using testing::config_for;
using testing::kIdA;
using testing::kIdB;
using testing::kUrlA;
using testing::kUrlB;
using testing::read_text;
using testing::StateWorld;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Snapshot is everything a failed save must leave as it was.
struct Snapshot {
  std::optional<AppConfig> config;
  EngineHandle engine;
  std::optional<engine::SfuSettings> sfu;
  std::string file;
  bool file_exists = false;
  uint64_t engine_changed = 0;
  // retired: a save that failed after the account rule must give the
  // engine back, or it would refuse every sign-up from then on.
  bool retired = false;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(StateWorld& w) {
  Snapshot s;
  s.config = current_config(*w.state);
  s.engine = w.engine();
  if (s.engine) {
    s.sfu = s.engine->sfu_settings();
    s.retired = s.engine->retired();
  }
  s.file_exists = std::filesystem::exists(w.config_path());
  if (s.file_exists) s.file = read_text(w.config_path());
  s.engine_changed = w.state->engine_changed.get();
  return s;
}

const SfuConfig kSfu1{"sfu.example.com:4433", "AQID"};
const SfuConfig kSfu2{" [::1]:4433 ", "BAUG"};

TEST(SaveConfig, FirstRun) {
  StateWorld w;
  EXPECT_EQ(get_config(*w.state), "null");
  std::stop_source transfer;
  TransferGuard guard = track_transfer(w.state, transfer);
  AppConfig c = config_for(kUrlA, upper(kIdA));
  c.sfu = kSfu1;
  ASSERT_TRUE(save_config(*w.state, c).has_value());
  EXPECT_EQ(get_config(*w.state),
            "{\"relayUrl\":\"" + kUrlA + "\",\"relayId\":\"" + kIdA +
                "\",\"sfu\":{\"addr\":\"sfu.example.com:4433\",\"certDerB64\":\"AQID\"},\"autoCheckUpdates\":true}");
  c.relay_id = kIdA;
  EXPECT_EQ(read_text(w.config_path()), config_file_text(c));
  ASSERT_TRUE(w.engine());
  EXPECT_EQ(w.engine()->config().relay_url, kUrlA);
  EXPECT_EQ(w.engine()->sfu_settings(), (engine::SfuSettings{"sfu.example.com:4433", {1, 2, 3}}));
  EXPECT_EQ(w.state->engine_changed.get(), 1u);
  EXPECT_TRUE(transfer.stop_requested());
  EXPECT_EQ(w.engine()->status(), engine::EngineStatus(engine::NoVault{}));
}

TEST(SaveConfig, SameRelayKeepsTheEngine) {
  StateWorld w;
  AppConfig c = config_for(kUrlA, kIdA);
  ASSERT_TRUE(save_config(*w.state, c).has_value());
  w.create_vault();  // an account on the device does not matter for the same relay
  EngineHandle first = w.engine();
  const uint64_t generation = upload_generation(*w.state);

  struct Step {
    const char* why;
    AppConfig config;
    std::optional<engine::SfuSettings> sfu_after;
  };
  AppConfig with_sfu = c;
  with_sfu.sfu = kSfu1;
  AppConfig other_sfu = c;
  other_sfu.sfu = kSfu2;
  AppConfig no_updates = other_sfu;
  no_updates.auto_check_updates = false;
  AppConfig id_case = no_updates;
  id_case.relay_id = upper(kIdA);
  const std::vector<Step> steps = {
      {"the same configuration again", c, std::nullopt},
      {"an SFU added", with_sfu, engine::SfuSettings{"sfu.example.com:4433", {1, 2, 3}}},
      {"another SFU", other_sfu, engine::SfuSettings{"[::1]:4433", {4, 5, 6}}},
      {"only the preference", no_updates, engine::SfuSettings{"[::1]:4433", {4, 5, 6}}},
      {"the id in capitals is the same relay", id_case, engine::SfuSettings{"[::1]:4433", {4, 5, 6}}},
      {"the SFU dropped", c, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    // The file is rewritten each time.
    std::filesystem::remove(w.config_path());
    ASSERT_TRUE(save_config(*w.state, s.config).has_value());
    EXPECT_EQ(w.engine(), first);
    EXPECT_EQ(w.state->engine_changed.get(), 1u);
    EXPECT_EQ(upload_generation(*w.state), generation);
    EXPECT_EQ(first->sfu_settings(), s.sfu_after);
    AppConfig stored = s.config;
    stored.relay_id = kIdA;
    EXPECT_EQ(current_config(*w.state), stored);
    EXPECT_EQ(read_text(w.config_path()), config_file_text(stored));
  }
}

TEST(SaveConfig, ABadNewSfuKeepsTheOldSettings) {
  StateWorld w;
  AppConfig c = config_for(kUrlA, kIdA);
  c.sfu = kSfu1;
  ASSERT_TRUE(save_config(*w.state, c).has_value());
  const Snapshot before = snapshot(w);
  struct Case {
    const char* why;
    SfuConfig sfu;
    std::string message;
  };
  const Case cases[] = {
      {"address", {"sfu.example.com", "AQID"}, std::string(kSfuAddressMessage)},
      {"not base64", {"sfu.example.com:4433", "AQI"}, "the SFU certificate must be base64"},
      {"empty certificate", {"sfu.example.com:4433", ""}, "the SFU certificate is empty"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    AppConfig bad = c;
    bad.sfu = k.sfu;
    auto r = save_config(*w.state, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), config_invalid_error(k.message));
    EXPECT_EQ(snapshot(w), before);
  }
}

TEST(SaveConfig, RelayChangeWithoutAnAccount) {
  auto pool = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{1, 4});
  EngineHandle old;
  {
    StateWorld w(std::nullopt, pool);
    ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
    old = w.engine();
    std::stop_source transfer;
    TransferGuard guard = track_transfer(w.state, transfer);
    const uint64_t generation = upload_generation(*w.state);
    ASSERT_TRUE(save_config(*w.state, config_for(kUrlB, kIdB)).has_value());
    EXPECT_NE(w.engine(), old);
    EXPECT_EQ(w.engine()->config().relay_url, kUrlB);
    EXPECT_EQ(w.state->engine_changed.get(), 2u);
    EXPECT_TRUE(transfer.stop_requested());
    EXPECT_EQ(upload_generation(*w.state), generation + 1);
    EXPECT_EQ(read_text(w.config_path()), config_file_text(config_for(kUrlB, kIdB)));
  }
  // Destroying the pool runs the background lock of the old engine to its
  // end; the task let go of its copy.
  pool.reset();
  EXPECT_EQ(old.use_count(), 1);
}

TEST(SaveConfig, RelayChangeWithAnAccountIsRefused) {
  struct Case {
    const char* why;
    bool unlock;
    AppConfig next;
  };
  const Case cases[] = {
      {"locked, another relay", false, config_for(kUrlB, kIdB)},
      {"unlocked, another relay", true, config_for(kUrlB, kIdB)},
      {"only the id differs", false, config_for(kUrlA, kIdB)},
      {"only a final slash differs", false, config_for(kUrlA + "/", kIdA)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StateWorld w;
    ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
    w.create_vault();
    if (c.unlock) w.unlock();
    const Snapshot before = snapshot(w);
    auto r = save_config(*w.state, c.next);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json(),
              R"({"code":2002,"kind":"config_invalid","message":"relay cannot change once an account exists","field":null})");
    EXPECT_EQ(snapshot(w), before);
    if (c.unlock) {
      EXPECT_TRUE(std::holds_alternative<engine::Unlocked>(w.engine()->status()));
    }
  }
}

TEST(SaveConfig, RuleOrderAndMessages) {
  const PinnedRelay pin = default_relay_settings(kUrlA, kIdA, kIdA.substr(0, 16));
  struct Case {
    const char* why;
    std::optional<PinnedRelay> pin;
    AppConfig config;
    std::string message;
  };
  const Case cases[] = {
      {"the id first", pin, config_for("http://192.168.1.10", "xyz"), "the relay id must be 64 hex characters"},
      {"the address rule before the pin", pin, config_for("http://192.168.1.10", kIdB),
       "the relay address must use https, or http only to this computer"},
      {"the pin on first run", pin, config_for(kUrlB, kIdB), "Orvane connects only to Orvane's relay"},
      {"the pin: the right URL with another id", pin, config_for(kUrlA, kIdB),
       "Orvane connects only to Orvane's relay"},
      {"the pin: the right id with a path", pin, config_for(kUrlA + "/v1", kIdA),
       "Orvane connects only to Orvane's relay"},
      {"the constructor's reading", std::nullopt, config_for("relay.example.com", kIdA), "invalid relay url"},
      {"the SFU rule when building", std::nullopt,
       [] {
         AppConfig c = config_for(kUrlA, kIdA);
         c.sfu = SfuConfig{"x", "AQID"};
         return c;
       }(),
       std::string(kSfuAddressMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StateWorld w(c.pin);
    auto r = save_config(*w.state, c.config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), config_invalid_error(c.message));
    EXPECT_EQ(get_config(*w.state), "null");
    EXPECT_FALSE(w.engine());
    EXPECT_FALSE(std::filesystem::exists(w.config_path()));
    EXPECT_EQ(w.state->engine_changed.get(), 0u);
  }
  // The pinned relay itself is accepted, written any way that reads the same.
  StateWorld w(pin);
  EXPECT_TRUE(save_config(*w.state, config_for(kUrlA + "/", upper(kIdA))).has_value());
}

// A sign-up that took the engine before a relay change replaced it, against
// that change, over the test relay: each order the race can take, played by
// calling the steps in that order. The relay change is a second spelling of
// the same relay's address, the only change the pinned relay lets through.
TEST(SaveConfig, RelayChangeAgainstASignUpOnTheOldEngine) {
  auto started = test_relay::TestRelay::start({});
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::unique_ptr<test_relay::TestRelay> relay = std::move(started).value();
  const auto id = relay->relay_id();
  const std::string id_hex = hex_encode(ByteView(id.data(), id.size()));
  const AppConfig first = config_for(relay->base_url(), id_hex);
  const AppConfig respelt = config_for(relay->base_url() + "/", id_hex);

  struct Case {
    const char* why;
    std::vector<std::string> steps;
    // want: each step's answer as the page gets it, then whether the data
    // folder holds a vault and the URL the saved configuration names.
    std::string want;
  };
  const std::string changed = R"({"code":2002,"kind":"config_invalid","message":")" +
                              std::string(kConfigChangedMessage) + R"(","field":null})";
  const std::string refused = R"({"code":2002,"kind":"config_invalid","message":")" +
                              std::string(kRelayChangeMessage) + R"(","field":null})";
  const Case cases[] = {
      {"the sign-up first: the relay change is refused",
       {"sign_up", "save_config"},
       "sign_up=ok save_config=" + refused + " | vault | " + first.relay_url},
      {"the relay change first: the sign-up on the old engine is refused and writes no vault",
       {"save_config", "sign_up"},
       "save_config=ok sign_up=" + changed + " | no vault | " + respelt.relay_url},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StateWorld w;
    ASSERT_TRUE(save_config(*w.state, first).has_value());
    // The sign-up's command took the engine before anything else ran.
    const EngineHandle taken = w.engine();
    const std::string name = "early" + std::to_string(++n);
    std::string got;
    for (const std::string& step : c.steps) {
      if (!got.empty()) got += " ";
      if (step == "sign_up") {
        auto r = engine::sign_up(*taken, name, name + "_u", as_bytes(std::string_view("correct horse")));
        got += "sign_up=" + (r ? std::string("ok") : vault_step_error(*taken, r.error()).to_json());
      } else {
        auto r = save_config(*w.state, respelt);
        got += "save_config=" + (r ? std::string("ok") : r.error().to_json());
      }
    }
    got += std::filesystem::exists(w.engine_dir() + "/vault.bin") ? " | vault" : " | no vault";
    got += " | " + current_config(*w.state)->relay_url;
    EXPECT_EQ(got, c.want);
  }
}

// A relay change answers before the engine it replaced is locked: the lock
// waits behind other background work, or behind a command that still holds
// the old engine, while the new engine serves at once. The old engine is
// locked in the end, after that command let go, and the new engine's
// session in the shared data folder outlives it. Over the test relay, with
// the second spelling of its address as the change.
TEST(SaveConfig, RelayChangeAnswersBeforeTheOldEngineLocks) {
  auto started = test_relay::TestRelay::start({});
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::unique_ptr<test_relay::TestRelay> relay = std::move(started).value();
  const auto id = relay->relay_id();
  const std::string id_hex = hex_encode(ByteView(id.data(), id.size()));
  const AppConfig first = config_for(relay->base_url(), id_hex);
  const AppConfig respelt = config_for(relay->base_url() + "/", id_hex);

  struct Case {
    const char* why;
    // hold: a command holds the old engine's session lock from the answer
    // until the new engine has served.
    bool hold;
  };
  const Case cases[] = {
      {"nothing runs on the old engine", false},
      {"a command still holds the old engine", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // One worker, so the background work runs in the order it was queued.
    auto pool = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{1, 1});
    StateWorld w(std::nullopt, pool);
    ASSERT_TRUE(save_config(*w.state, first).has_value());
    const EngineHandle old = w.engine();
    const uint64_t token = old->unlock_token();

    // Work queued before the change keeps the worker until the gate opens.
    std::latch gate(1);
    ASSERT_TRUE(pool->submit([&gate] { gate.wait(); }));
    ASSERT_TRUE(save_config(*w.state, respelt).has_value());
    EXPECT_EQ(old->unlock_token(), token) << "the old engine's lock has not run yet";
    std::optional<engine::SessionGuard> busy;
    if (c.hold) busy.emplace(old->lock_session());
    gate.count_down();

    const EngineHandle now = w.engine();
    ASSERT_NE(now, old);
    const std::string name = "swap" + std::to_string(++n);
    auto signed_up = engine::sign_up(*now, name, name + "_u", as_bytes(std::string_view("correct horse")));
    ASSERT_TRUE(signed_up.has_value()) << app_error_from_engine(signed_up.error()).to_json();
    if (c.hold) {
      EXPECT_EQ(old->unlock_token(), token) << "the old engine is locked only once the command lets go";
      busy.reset();
    }

    // With one worker, this runs once the old engine's lock has ended.
    std::latch drained(1);
    ASSERT_TRUE(pool->submit([&drained] { drained.count_down(); }));
    drained.wait();
    EXPECT_NE(old->unlock_token(), token) << "the old engine ends locked";
    EXPECT_EQ(old.use_count(), 1) << "the background lock let go of the old engine";
    EXPECT_TRUE(std::holds_alternative<engine::Unlocked>(now->status())) << "the new engine's session is its own";
    EXPECT_EQ(current_config(*w.state), respelt);
    EXPECT_EQ(read_text(w.config_path()), config_file_text(respelt));
  }
}

// A failed write leaves the old configuration, engine and file, for a kept
// engine and for a new one alike.
TEST(SaveConfig, FailedWritesChangeNothing) {
  struct Case {
    const char* why;
    fs::FsOp op;
    AppConfig next;
  };
  AppConfig same_relay = config_for(kUrlA, kIdA);
  same_relay.sfu = kSfu1;
  const Case cases[] = {
      {"temporary file, same relay", fs::FsOp::kWrite, same_relay},
      {"rename, same relay", fs::FsOp::kRename, same_relay},
      {"folder, new relay", fs::FsOp::kMkdir, config_for(kUrlB, kIdB)},
      {"temporary file, new relay", fs::FsOp::kOpen, config_for(kUrlB, kIdB)},
      {"rename, new relay", fs::FsOp::kRename, config_for(kUrlB, kIdB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StateWorld w;
    ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
    const Snapshot before = snapshot(w);
    w.faulty.fail_on(c.op, EACCES, 1);
    auto r = save_config(*w.state, c.next);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kIoCode);
    EXPECT_EQ(r.error().kind, "io");
    EXPECT_EQ(snapshot(w), before);
    // With the fault gone the same save succeeds.
    w.faulty.clear_faults();
    EXPECT_TRUE(save_config(*w.state, c.next).has_value());
  }
}

}  // namespace
}  // namespace orv::desktop

namespace orv::desktop {
namespace {

// A configuration folder that cannot be written: the save fails as "io"
// and nothing changes. Root ignores folder modes, so there the file system
// double refuses as a read-only mount would.
TEST(SaveConfig, ReadOnlyFolder) {
  StateWorld w;
  ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
  const Snapshot before = snapshot(w);
  const std::string folder = std::filesystem::path(w.config_path()).parent_path().string();
  const bool root = geteuid() == 0;
  if (root) {
    w.faulty.fail_on(fs::FsOp::kOpen, EROFS, 1);
  } else {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  AppConfig next = config_for(kUrlA, kIdA);
  next.auto_check_updates = false;
  auto r = save_config(*w.state, next);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kIoCode);
  EXPECT_EQ(snapshot(w), before);
}

}  // namespace
}  // namespace orv::desktop
