// TrafficWorld: an unlocked engine over a real store whose group, server and
// call steps are the logging doubles of traffic_fakes.h, behind a relay
// whose transport-failure count a test can raise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/sessions/inbox/dispatch.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/engine/testing/fake_relay.h"
#include "core/engine/testing/traffic_fakes.h"

namespace orv::engine::testing {

struct TrafficWorld {
  TrafficWorld() {
    clock = std::make_shared<TestClock>();
    auto fake = std::make_shared<FakeRelay>(*clock);
    // Engine and test share this wrapper, so a lose() from the test shows in the count the engine
    // reads. The fake relay runs on the engine's clock.
    relay = std::make_shared<LossyRelay>(fake);
    EngineConfig config;
    config.data_dir = dir.path();
    config.relay_url = "http://127.0.0.1:1";
    config.relay_id = fake->relay_id();
    config.vault_kdf = kTestKdf;
    engine = Engine::create(std::move(config), relay, clock);
    log = std::make_shared<StepLog>();
    groups = std::make_shared<FakeGroupSteps>(log, relay);
    calls = std::make_shared<FakeCallSteps>(log);
    // One object serves as both group and server steps, so its faults, labels and leaves cover
    // both.
    engine->set_group_steps(groups);
    engine->set_server_steps(groups);
    engine->set_call_steps(calls);
    SessionGuard guard = engine->lock_session();
    engine->install_session(guard, make_session(*engine, seed, 0, kThisDevice));
  }

  static constexpr Id16 kThisDevice{0xd0, 0x01};

  // Needs an installed session, which is dereferenced unchecked. The lock is held while f runs,
  // and run, identity, put_record and add_room each ask for it again, so f should not call them.
  // The plain auto return drops references, so f's result is returned by value.
  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine->lock_session();
    return f(**engine->unlocked_session(guard));
  }

  // add_room stores a group record under a fresh room id named label.
  Id16 add_room(const std::string& label, GroupKindIndex kind,
                GroupState state = GroupState::kActive, std::optional<Id16> server = std::nullopt) {
    GroupRecord record;
    // The first room gets {0x40, 1} and relay group {0x80, 2}, since the increment falls between
    // the two lines. The counter is one byte, so ids repeat after 256 rooms.
    record.room = Id16{0x40, next_id_++};
    record.relay_group = Id16{0x80, next_id_};
    record.name = label;
    record.state = state;
    switch (kind) {
      case GroupKindIndex::kConversation:
        record.kind = records::group_kind::Kind0{};
        break;
      case GroupKindIndex::kServer:
        record.kind = records::group_kind::Kind1{};
        break;
      case GroupKindIndex::kChannel:
        record.kind = records::group_kind::Channel{server.value_or(Id16{})};
        break;
    }
    put_record(record);
    groups->names.name(record.room, label);
    return record.room;
  }

  void put_record(const GroupRecord& record) {
    with_session([&](UnlockedSession& s) {
      // ASSERT_TRUE returns from this lambda only: a failed write marks the test as failed, but
      // add_room still goes on and returns the id.
      ASSERT_TRUE(s.identity().store->kv_put(kGroupRecordsNs, record.room, record.to_versioned()));
    });
  }

  // run is one dispatcher pass under the session lock.
  EngineResult<void> run() {
    // Each pass gets the same events vector, and nothing here clears it between passes.
    return with_session([&](UnlockedSession& s) { return dispatch_incoming(*engine, s, events); });
  }

  Key32 identity() {
    return with_session([](UnlockedSession& s) { return s.identity().keys.identity_key(); });
  }

  // Declared ahead of the engine, so the directory is destroyed after the world lets go of the
  // engine using it.
  TempDir dir;
  SecretArray<32> seed = *crypto::random_secret<32>();
  std::shared_ptr<TestClock> clock;
  std::shared_ptr<LossyRelay> relay;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<StepLog> log;
  std::shared_ptr<FakeGroupSteps> groups;
  std::shared_ptr<FakeCallSteps> calls;
  std::vector<EngineEvent> events;

 private:
  uint8_t next_id_ = 1;
};

}  // namespace orv::engine::testing
