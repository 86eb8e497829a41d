// Own devices into groups over a real store, with real key packages and
// logging group steps: who is a candidate, the order of rooms, which claimed
// packages count, and what each outcome does to the retry rows.
#include "core/engine/sessions/inbox/own_device_repair.h"

#include <gtest/gtest.h>

#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/testing/traffic_world.h"
#include "core/storage/upkeep.h"

namespace orv::engine {
namespace {

using records::EngineError;
using testing::Fault;
using testing::make_member_key_package;
using testing::TrafficWorld;
using Lines = std::vector<std::string>;

// Only the first byte is given, so the other bytes are zero; the three ids differ in that byte
// alone.
constexpr Id16 kD2{0xd2};
constexpr Id16 kD3{0xd3};
constexpr Id16 kD4{0xd4};

// One world per test, with the own signing key at hand and names for the three devices. The names
// are what the expected log lines show, as in "commit conversation 1: d4", so a device has to be
// named before its lines are compared.
struct OwnDevicesTest : ::testing::Test {
  OwnDevicesTest() {
    // The pointer outlives the session callback and leads into the identity held by `w`, so it may
    // be used only while that identity stays loaded.
    me = w.with_session([](UnlockedSession& s) { return &s.identity().keys.signing(); });
    w.groups->names.name(kD2, "d2");
    w.groups->names.name(kD3, "d3");
    w.groups->names.name(kD4, "d4");
  }

  // own_list sets the relay's own list: this device and `others`.
  void own_list(std::vector<Id16> others, std::vector<Id16> revoked = {}, uint64_t version = 1) {
    records::DeviceList list;
    list.identity_key = me->public_key();
    list.version = version;
    list.active = {TrafficWorld::kThisDevice};
    list.active.insert(list.active.end(), others.begin(), others.end());
    list.revoked = std::move(revoked);
    w.groups->own_list = list;
  }
  // Signed by the own identity. Packages meant to be refused for their signer are built directly
  // with make_member_key_package instead.
  Bytes package(const Id16& device) { return make_member_key_package(*me, device); }

  void run_step() {
    w.with_session(
        [&](UnlockedSession& s) { bring_own_devices_into_groups(*w.engine, s, w.events); });
  }
  // A failed read, an absent row and a row that does not parse all come back as nullopt, so
  // comparing with an expected row also proves that it was stored and parses.
  std::optional<OwnDeviceRetry> row(const Id16& room, const Id16& device) {
    return w.with_session([&](UnlockedSession& s) -> std::optional<OwnDeviceRetry> {
      auto v = s.identity().store->kv_get(kOwnDeviceRetryNs, storage::pair_id_bytes(room, device));
      if (!v || !v->has_value()) return std::nullopt;
      auto r = OwnDeviceRetry::from_versioned((*v)->span());
      return r ? std::optional<OwnDeviceRetry>(*r) : std::nullopt;
    });
  }
  void put_row(const Id16& room, const Id16& device, OwnDeviceRetry r) {
    w.with_session([&](UnlockedSession& s) {
      // ASSERT_TRUE returns from the lambda only; a failed write marks the test as failed, but the
      // test body still runs on.
      ASSERT_TRUE(s.identity().store->kv_put(
          kOwnDeviceRetryNs, storage::pair_id_bytes(room, device), r.to_versioned()));
    });
  }

  // Declared before `me`, which points into it.
  TrafficWorld w;
  const crypto::Ed25519KeyPair* me = nullptr;
  // A fresh key pair for each test, standing for an identity other than the account's own.
  crypto::Ed25519KeyPair stranger = *crypto::Ed25519KeyPair::generate();
};

// Each case removes one precondition for working a room and leaves the others in place, so the
// reason for stopping is the one named. A fresh world per case keeps lists, rows and log lines
// from carrying over.
TEST(OwnDevicesStepTest, EndsAfterTheListFetch) {
  enum class Setup { kSingleDevice, kNoList, kOlderThanCached, kNoActiveRoom };
  struct Case {
    const char* why;
    Setup setup;
  };
  const Case cases[] = {
      {"an account with this device alone", Setup::kSingleDevice},
      {"the own list cannot be had", Setup::kNoList},
      {"the relay's list is older than the cached one", Setup::kOlderThanCached},
      {"every room is leaving or left", Setup::kNoActiveRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrafficWorld t;
    if (c.setup == Setup::kNoActiveRoom) {
      t.add_room("leaving", GroupKindIndex::kConversation, GroupState::kLeaving);
      t.add_room("left", GroupKindIndex::kServer, GroupState::kLeft);
    } else {
      t.add_room("conversation", GroupKindIndex::kConversation);
    }
    records::DeviceList list;
    list.identity_key = t.identity();
    list.version = 4;
    list.active = {TrafficWorld::kThisDevice};
    if (c.setup != Setup::kSingleDevice) list.active.push_back(kD2);
    if (c.setup != Setup::kNoList) t.groups->own_list = list;
    if (c.setup == Setup::kOlderThanCached) {
      t.with_session([&](UnlockedSession& s) {
        // The cached copy differs from the relay's list in its version only: 5 against 4. The
        // devices are the same, so the version alone has to end the step.
        records::DeviceList cached = list;
        cached.version = 5;
        s.identity().account.own_devices = cached;
      });
    }
    // A good package for d2 is on offer in every case, so a step that went on would have something
    // to commit.
    t.groups->packages = {t.with_session([&](UnlockedSession& s) {
      return make_member_key_package(s.identity().keys.signing(), kD2);
    })};

    t.with_session(
        [&](UnlockedSession& s) { bring_own_devices_into_groups(*t.engine, s, t.events); });
    // The whole log is compared: a "missing" line for a room, or a "claim", would show that the
    // step went past the list.
    EXPECT_EQ(t.log->lines(), (Lines{"refresh_list"}));
  }
}

TEST_F(OwnDevicesTest, ThisDeviceAndRevokedDevicesAreNeverCandidates) {
  w.add_room("conversation", GroupKindIndex::kConversation);
  // d2 is listed active and revoked; d3 is revoked only in the cached copy,
  // which a relay replaying an older list would leave out.
  own_list({kD2, kD3, kD4}, {kD2}, 7);
  w.with_session([&](UnlockedSession& s) {
    records::DeviceList cached;
    cached.identity_key = me->public_key();
    // Equal to the version of the relay's list. A higher number here would make the relay's list
    // the older one and end the step before any candidate was chosen.
    cached.version = 7;
    cached.active = {TrafficWorld::kThisDevice, kD4};
    cached.revoked = {kD3};
    s.identity().account.own_devices = cached;
  });
  // Every listed device has a package, this one included, so a device left out of the commit was
  // not left out for want of one. Of the active this device, d2, d3 and d4, the exception for this
  // device and the two revoked lists leave d4.
  w.groups->packages = {package(kD2), package(kD3), package(kD4),
                        package(TrafficWorld::kThisDevice)};

  run_step();
  EXPECT_EQ(w.log->lines(),
            (Lines{"refresh_list", "missing conversation", "claim", "commit conversation 1: d4"}));
}

TEST_F(OwnDevicesTest, RoomsGoServersThenConversationsThenChannels) {
  const Id16 server{0x40, 0x03};  // the id add_room gives the third room
  // The rooms are added in an order other than the expected one, so the order in the log cannot
  // come from insertion. The channel needs its server's id before that server exists, hence the id
  // written out above and checked when the server is added.
  w.add_room("channel", GroupKindIndex::kChannel, GroupState::kActive, server);
  w.add_room("conversation", GroupKindIndex::kConversation);
  ASSERT_EQ(w.add_room("server", GroupKindIndex::kServer), server);
  own_list({kD2});
  // One package serves all three commits below: the logging group steps offer it again at each
  // claim.
  w.groups->packages = {package(kD2)};

  run_step();
  // The channel finds d2 missing only because the server's own group got it
  // first in this same step.
  EXPECT_EQ(w.log->lines(), (Lines{"refresh_list", "missing server", "claim", "commit server 1: d2",
                                   "missing conversation", "claim", "commit conversation 1: d2",
                                   "missing channel", "claim", "commit channel 1: d2"}));
}

// A channel can take a device only once its server's own group holds it. When the server's commit
// fails, the channels have nothing missing: they claim nothing and start no retry row, so only the
// server's row has to come due later.
TEST_F(OwnDevicesTest, ServerGroupComesFirstForItsChannels) {
  for (bool server_fails : {false, true}) {
    SCOPED_TRACE(server_fails ? "the server group's commit fails"
                              : "the server group takes the device");
    TrafficWorld t;
    const Id16 server{0x40, 0x01};
    ASSERT_EQ(t.add_room("server", GroupKindIndex::kServer), server);
    const Id16 a = t.add_room("channel-a", GroupKindIndex::kChannel, GroupState::kActive, server);
    const Id16 b = t.add_room("channel-b", GroupKindIndex::kChannel, GroupState::kActive, server);
    t.groups->names.name(kD2, "d2");
    records::DeviceList list;
    list.identity_key = t.identity();
    list.version = 1;
    list.active = {TrafficWorld::kThisDevice, kD2};
    t.groups->own_list = list;
    t.groups->packages = {t.with_session([&](UnlockedSession& s) {
      return make_member_key_package(s.identity().keys.signing(), kD2);
    })};
    if (server_fails) {
      // The fault is keyed by the exact log line it strikes. A conflict is an answer from the
      // relay, so the step goes on to the channels instead of ending here.
      t.groups->fail("commit server 1: d2",
                     Fault{EngineError::relay(records::RelayErrorCode::kConflict)});
    }

    t.with_session(
        [&](UnlockedSession& s) { bring_own_devices_into_groups(*t.engine, s, t.events); });

    // Tells only whether a row is stored, without parsing it.
    auto row_of = [&](const Id16& room) {
      return t.with_session([&](UnlockedSession& s) {
        auto v = s.identity().store->kv_get(kOwnDeviceRetryNs, storage::pair_id_bytes(room, kD2));
        return v.has_value() && v->has_value();
      });
    };
    if (server_fails) {
      EXPECT_TRUE(row_of(server));
      EXPECT_FALSE(row_of(a));
      EXPECT_FALSE(row_of(b));
      const Lines lines = t.log->lines();
      // The one claim is the server's; a second would mean that a channel had tried to add d2 as
      // well.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "claim"), 1);
    } else {
      EXPECT_EQ(t.groups->leaves[server].count(kD2), 1u);
      EXPECT_EQ(t.groups->leaves[a].count(kD2), 1u);
      EXPECT_EQ(t.groups->leaves[b].count(kD2), 1u);
    }
  }
}

TEST_F(OwnDevicesTest, OnlyUsablePackagesOfDueOwnDevicesAreCommitted) {
  const Id16 room = w.add_room("conversation", GroupKindIndex::kConversation);
  own_list({kD2, kD3});
  // A retry time of UINT64_MAX lies ahead of any clock reading, so d3 stays out of the due devices
  // although its package is among those claimed.
  put_row(room, kD3, OwnDeviceRetry{2, UINT64_MAX});  // d3 is missing but not due
  testing::KeyPackageOptions forged;
  forged.signed_by = &stranger;
  // The usable package comes last, so the four refused ones must each be skipped without ending
  // the search.
  w.groups->packages = {
      make_member_key_package(stranger, kD2),     // another identity's device
      package(kD3),                               // an own device that is not due
      Bytes{0x00, 0x01, 0x02},                    // not a key package
      make_member_key_package(*me, kD2, forged),  // its binding is not signed by the identity
      package(kD2),
  };

  run_step();
  EXPECT_EQ(w.log->lines(),
            (Lines{"refresh_list", "missing conversation", "claim", "commit conversation 1: d2"}));
  // Success deletes the rows of the due devices only; the row of d3 keeps both its count and its
  // time.
  EXPECT_EQ(row(room, kD3), (OwnDeviceRetry{2, UINT64_MAX}));
}

TEST_F(OwnDevicesTest, NoUsablePackageIsNoDeviceToReachAndARow) {
  const Id16 room = w.add_room("conversation", GroupKindIndex::kConversation);
  own_list({kD2});
  w.groups->packages = {make_member_key_package(stranger, kD2)};
  // Called directly first, because the step reports nothing and the error can be seen only here.
  auto r = w.with_session([&](UnlockedSession& s) {
    return bring_own_devices_into_group(*w.engine, s, w.events, room, me->public_key(), {kD2});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::no_device_to_reach());

  run_step();
  // A first failure gives a count of 1 and a wait of 60,000 ms, one minute. The comparison relies
  // on the engine's clock reading the same here as during the step.
  EXPECT_EQ(row(room, kD2), (OwnDeviceRetry{1, w.engine->now_ms() + 60'000}));
}

// The outcome belongs to the whole commit, not to a single device: d3 has no package in any case,
// yet its row goes the same way as that of d2.
TEST_F(OwnDevicesTest, OutcomesDeleteOrAdvanceTheRowsOfEveryDueDevice) {
  struct Case {
    const char* why;
    // The log line at which the fault strikes; nullopt lets the step run without one.
    std::optional<std::string> failing_line;
    std::optional<EngineError> error;
    bool rows_deleted;
  };
  // Two cases fail with the same kind of error and differ only in its text: "nothing to do" counts
  // as done and deletes the rows, while any other invalid input advances them.
  const Case cases[] = {
      {"a success that added one of the two", std::nullopt, std::nullopt, true},
      {"nothing to do", "commit conversation 1: d2", EngineError::invalid_input("nothing to do"),
       true},
      {"another invalid input", "commit conversation 1: d2", EngineError::invalid_input("room"),
       false},
      {"a failed claim", "claim", EngineError::relay(records::RelayErrorCode::kNotFound), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrafficWorld t;
    const Id16 room = t.add_room("conversation", GroupKindIndex::kConversation);
    t.groups->names.name(kD2, "d2");
    records::DeviceList list;
    list.identity_key = t.identity();
    list.active = {TrafficWorld::kThisDevice, kD2, kD3};
    t.groups->own_list = list;
    // Only d2 has a package; both have failed three times before and are due.
    t.groups->packages = {t.with_session([&](UnlockedSession& s) {
      return make_member_key_package(s.identity().keys.signing(), kD2);
    })};
    if (c.failing_line) t.groups->fail(*c.failing_line, Fault{c.error});
    for (const Id16& d : {kD2, kD3}) {
      t.with_session([&](UnlockedSession& s) {
        ASSERT_TRUE(s.identity().store->kv_put(kOwnDeviceRetryNs, storage::pair_id_bytes(room, d),
                                               OwnDeviceRetry{3, 0}.to_versioned()));
      });
    }

    t.with_session(
        [&](UnlockedSession& s) { bring_own_devices_into_groups(*t.engine, s, t.events); });

    for (const Id16& d : {kD2, kD3}) {
      auto r = t.with_session([&](UnlockedSession& s) {
        auto v = s.identity().store->kv_get(kOwnDeviceRetryNs, storage::pair_id_bytes(room, d));
        std::optional<OwnDeviceRetry> out;
        if (v && v->has_value()) out = *OwnDeviceRetry::from_versioned((*v)->span());
        return out;
      });
      if (c.rows_deleted) {
        EXPECT_FALSE(r.has_value());
      } else {
        // The wait doubles with each failure: 1, 2, 4, then 8 minutes. Rows that start at a count
        // of 3 therefore move to 4 and wait 8 * 60,000 = 480,000 ms.
        EXPECT_EQ(r, (OwnDeviceRetry{4, t.engine->now_ms() + 8 * 60'000}));
      }
    }
  }
}

// Both runs fail the server's commit with the same error and differ only in whether the relay is
// lost with it, so the error value alone does not decide whether the step ends.
TEST_F(OwnDevicesTest, RelayLossAfterAFailedRoomStopsTheStep) {
  for (bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "the relay was lost" : "the relay is still reachable");
    TrafficWorld t;
    t.add_room("server", GroupKindIndex::kServer);
    t.add_room("conversation", GroupKindIndex::kConversation);
    t.groups->names.name(kD2, "d2");
    records::DeviceList list;
    list.identity_key = t.identity();
    list.active = {TrafficWorld::kThisDevice, kD2};
    t.groups->own_list = list;
    t.groups->packages = {t.with_session([&](UnlockedSession& s) {
      return make_member_key_package(s.identity().keys.signing(), kD2);
    })};
    t.groups->fail("commit server 1: d2", Fault{EngineError::relay_unreachable(), lose});

    t.with_session(
        [&](UnlockedSession& s) { bring_own_devices_into_groups(*t.engine, s, t.events); });
    // Common to both runs. With the relay still reachable, the conversation is worked as well, and
    // its lines are added below.
    Lines want{"refresh_list", "missing server", "claim", "commit server 1: d2"};
    if (!lose) {
      for (const char* l : {"missing conversation", "claim", "commit conversation 1: d2"})
        want.push_back(l);
    }
    EXPECT_EQ(t.log->lines(), want);
  }
}

}  // namespace
}  // namespace orv::engine
