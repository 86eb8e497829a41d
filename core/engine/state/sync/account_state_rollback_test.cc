// A relay serving an older sealed account state again under a new revision
// number: the seal counter inside the copy gives it away, the held state
// stays and goes back up over it, and newer copies are still taken.
#include <gtest/gtest.h>

#include <string>

#include "core/engine/state/account_state/account_state_ops.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/identity/account_state.h"
#include "core/relay/records_keys.h"

namespace orv::engine {
namespace {

using testing::RelayWorld;

struct World {
  RelayWorld w;
  UnlockedSession* s = nullptr;
  World() {
    s = w.unlock(0, "alice");
    s->set_relay_registered(true);
  }
  // with_token calls f with a session token for this identity.
  template <typename F>
  auto with_token(F f) {
    auto t = w.engine->session_cache().relay_session_token({}, s->identity().keys, s->identity().device_id, false);
    EXPECT_TRUE(t.has_value());
    return f(relay::KeyRef(t->span()));
  }
  // upload puts the held state up with this display name.
  void upload(const std::string& name) {
    s->identity().account.state.display_name = name;
    s->identity().account.changed = true;
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return upload_account_state(*w.engine, held, {}); })
                    .has_value());
  }
  // served is the relay's copy as it stands.
  relay::AccountStateBlob served() {
    auto got = with_token([&](relay::KeyRef t) { return w.relay->get_account_state({}, t); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : relay::AccountStateBlob{};
  }
  // serve puts sealed bytes on the relay as its next revision, as a relay
  // that keeps old copies could.
  void serve(const Bytes& sealed) {
    relay::AccountStateBlob blob{served().revision, sealed};
    ASSERT_TRUE(with_token([&](relay::KeyRef t) { return w.relay->put_account_state({}, t, blob); }).has_value());
  }
  identity::OpenedAccountState open(const Bytes& sealed) {
    auto opened = identity::open_counted_account_state(s->identity().keys.account_state_key(),
                                                       s->identity().keys.identity_key(), sealed);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(opened).value() : identity::OpenedAccountState{};
  }
  Bytes seal(const std::string& name, std::optional<uint64_t> counter) {
    identity::AccountState state = s->identity().account.state;
    state.display_name = name;
    auto sealed = counter ? identity::seal_account_state(state, s->identity().keys.account_state_key(),
                                                         s->identity().keys.identity_key(), *counter)
                          : identity::seal_account_state(state, s->identity().keys.account_state_key(),
                                                         s->identity().keys.identity_key());
    EXPECT_TRUE(sealed.has_value());
    return sealed ? std::move(sealed).value() : Bytes{};
  }
  EngineResult<void> pull() {
    return w.with_session([&](UnlockedSession& held) { return pull_account_state(*w.engine, held, {}); });
  }
};

TEST(AccountStateRollback, AnOlderCopyServedAgainIsRefusedAndANewerOneTaken) {
  struct Row {
    const char* why;
    bool legacy;             // sealed the way copies were before the counter
    uint64_t counter;        // when not legacy
    std::string name;
    std::string held_after;  // the held display name after the pull
    uint64_t counter_after;  // the held seal counter after the pull
  };
  // The device has uploaded twice: "Second" carries counter 2.
  const Row rows[] = {
      {"its own first upload, served again", false, 0, "", "Second", 3},
      {"a copy sealed before the counter existed", true, 0, "Before counters", "Second", 3},
      {"another device's newer copy", false, 7, "From there", "From there", 7},
      {"another device's copy at the same counter", false, 2, "Alongside", "Alongside", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    World t;
    t.upload("First");
    const Bytes first = t.served().sealed;
    EXPECT_EQ(t.open(first).counter, 1u);
    t.upload("Second");
    EXPECT_EQ(t.s->identity().account.seal_counter, 2u);

    t.serve(row.name.empty() ? first : t.seal(row.name, row.legacy ? std::nullopt : std::optional(row.counter)));
    ASSERT_TRUE(t.pull().has_value());
    EXPECT_EQ(t.s->identity().account.state.display_name, row.held_after);
    EXPECT_EQ(t.s->identity().account.seal_counter, row.counter_after);
    EXPECT_FALSE(t.s->identity().account.changed);
    // What the relay serves now is what the device holds.
    const identity::OpenedAccountState now = t.open(t.served().sealed);
    EXPECT_EQ(now.state.display_name, row.held_after);
    EXPECT_EQ(now.counter, row.counter_after);
  }
}

TEST(AccountStateRollback, TheHeldCounterSurvivesTheStateFile) {
  identity::LocalAccountState held;
  held.relay_version = 4;
  held.state.display_name = "Kept";
  held.seal_counter = 9;
  auto back = identity::decode_local_account_state(identity::encode_local_account_state(held));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, held);

  // A file written before the counter existed ends after own_devices.
  Bytes before = identity::encode_local_account_state(held);
  before.resize(before.size() - 1);  // the counter, one varint byte
  auto old = identity::decode_local_account_state(before);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->seal_counter, 0u);
  EXPECT_EQ(old->state.display_name, "Kept");
}

}  // namespace
}  // namespace orv::engine
