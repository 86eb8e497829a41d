// The device list commands against the real test relay.
#include <gtest/gtest.h>

#include "core/engine/state/devices/device_ops.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/records/signing.h"
#include "core/relay/records_keys.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

Id16 dev(uint8_t n) {
  Id16 id{};
  id[0] = n;
  id[15] = 0x77;
  return id;
}

std::string render(const std::vector<DeviceView>& devices) {
  std::string s;
  for (const DeviceView& d : devices) {
    s += (s.empty() ? "" : ",") + std::to_string(d.id[0]) + (d.created_account ? "^" : "") + (d.this_device ? "*" : "");
  }
  return s;
}

// relay_list is the list the relay holds for the active identity.
std::optional<records::DeviceList> relay_list(RelayWorld& w) {
  const Key32 me = w.with_session([](UnlockedSession& s) { return s.identity().keys.identity_key(); });
  auto got = w.client->get_device_list({}, me);
  if (!got || !*got) return std::nullopt;
  return (*got)->body;
}

// serve_list makes the relay answer the next device-list fetch with list.
void serve_list(RelayWorld& w, const records::SignedDeviceList& list) {
  relay::DeviceListReply reply{list};
  w.server->set_fault(RouteId::kGetDeviceList, FaultMode::raw_body(reply.to_versioned()).for_times(1));
}

records::DeviceList list_of(RelayWorld& w, uint64_t version, std::vector<Id16> active, std::vector<Id16> revoked) {
  records::DeviceList l;
  l.identity_key = w.with_session([](UnlockedSession& s) { return s.identity().keys.identity_key(); });
  l.version = version;
  l.active = std::move(active);
  l.revoked = std::move(revoked);
  return l;
}

// publish stores list at the relay as this identity's (through the engine).
void publish(RelayWorld& w, const records::DeviceList& list) {
  auto r = w.with_session([&](UnlockedSession& s) { return sync_own_device_list(*w.engine, s, list, {}); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

TEST(ListDevicesTest, NoListOnTheRelayIsAnEmptyAnswer) {
  RelayWorld w;
  w.unlock();
  auto devices = list_devices(*w.engine);
  ASSERT_TRUE(devices.has_value()) << devices.error().display();
  EXPECT_TRUE(devices->empty());
  EXPECT_FALSE(relay_list(w).has_value()) << "listing publishes nothing";
}

TEST(ListDevicesTest, ActiveDevicesWithThisOneMarked) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  publish(w, list_of(w, 0, {dev(1), s->identity().device_id, dev(3)}, {}));
  auto devices = list_devices(*w.engine);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[1].id, s->identity().device_id);
  EXPECT_EQ(render(*devices), "1^," + std::to_string(s->identity().device_id[0]) + "*,3")
      << "the first of a list that never revoked one made the account";
}

// dates renders each row's date as "id@ms", "id@-" for an undated one.
std::string dates(const std::vector<DeviceView>& devices, const Id16& self) {
  std::string s;
  for (const DeviceView& d : devices) {
    s += (s.empty() ? "" : ",") + (d.id == self ? std::string("self") : std::to_string(d.id[0])) + "@" +
         (d.added_at_ms ? std::to_string(*d.added_at_ms) : "-");
  }
  return s;
}

// A row is dated from when this store first found it in the list. The list
// names devices by id only, so the rows there at the store's first read
// stay undated, except this device on a store that had never cached a list:
// such a store was made with the device, which joins the list at its first
// sync.
TEST(ListDevicesTest, RowsAreDatedFromWhenThisStoreFirstFoundThem) {
  struct Case {
    const char* why;
    bool cached_first;  // the store cached a list before its first read
    const char* first;  // the rows at the first read
  };
  const Case cases[] = {
      {"a new store dates this device, not the one listed before it", false, "1@-,self@1000000"},
      {"a store that cached a list before it dated any (an older store) dates neither", true, "1@-,self@-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    UnlockedSession* s = w.unlock();
    const Id16 self = s->identity().device_id;
    const identity::IdentityKeys me = s->identity().keys.clone();
    w.clock->set(1'000'000);
    if (c.cached_first) {
      publish(w, list_of(w, 0, {dev(1), self}, {}));
    } else {
      serve_list(w, records::sign_device_list(list_of(w, 1, {dev(1), self}, {}), me.signing()));
    }
    auto first = list_devices(*w.engine);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(dates(*first, self), c.first);

    // A device that joins later is dated from the read that first found it;
    // later reads and a revocation leave every date as it was.
    w.clock->set(2'000'000);
    publish(w, list_of(w, 4, {dev(1), self, dev(3)}, {}));
    w.clock->set(3'000'000);
    EXPECT_EQ(dates(*list_devices(*w.engine), self), std::string(c.first) + ",3@3000000");
    w.clock->set(4'000'000);
    ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(1))).has_value());
    EXPECT_EQ(dates(*list_devices(*w.engine), self), std::string(c.first).substr(4) + ",3@3000000");
  }
}

TEST(ListDevicesTest, BurnerMarksItsOwnDerivedDevice) {
  RelayWorld w;
  UnlockedSession* s = w.unlock(1, "burner1");
  ASSERT_NE(s->identity().device_id, s->vault_record().device_id);
  publish(w, list_of(w, 0, {s->vault_record().device_id, s->identity().device_id}, {}));
  auto devices = list_devices(*w.engine);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_FALSE((*devices)[0].this_device) << "the installation id is not this identity's device";
  EXPECT_TRUE((*devices)[1].this_device);
}

TEST(ListDevicesTest, ListsThatMustNotBeBelieved) {
  RelayWorld w;
  w.unlock();
  const identity::IdentityKeys me = w.with_session([](UnlockedSession& s) { return s.identity().keys.clone(); });
  publish(w, list_of(w, 4, {dev(1), dev(2)}, {dev(5)}));  // cached copy: version 5

  identity::IdentitySeed other_seed;
  std::fill(other_seed.data(), other_seed.data() + 32, 0x31);
  const identity::IdentityKeys other = *identity::derive_identity_keys(other_seed);
  records::SignedDeviceList bad_sig = records::sign_device_list(list_of(w, 9, {dev(1)}, {}), me.signing());
  bad_sig.signature[10] ^= 0x01;

  struct Case {
    const char* why;
    records::SignedDeviceList served;
  };
  const std::vector<Case> cases = {
      {"a bad signature", bad_sig},
      {"signed by another identity", records::sign_device_list(list_of(w, 9, {dev(1)}, {}), other.signing())},
      {"older than the cached copy (a replay bringing device 5 back)",
       records::sign_device_list(list_of(w, 3, {dev(1), dev(5)}, {}), me.signing())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    serve_list(w, c.served);
    auto devices = list_devices(*w.engine);
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error(), EngineError::relay_untrusted());
    serve_list(w, c.served);
    EXPECT_EQ(revoke_device(*w.engine, hex_encode(dev(2))).error(), EngineError::relay_untrusted());
    w.server->clear_faults();
  }
  EXPECT_EQ(relay_list(w)->version, 5u) << "nothing was published";
}

TEST(ListDevicesTest, NoListOnTheRelayWhileOneIsCachedIsNotBelieved) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  publish(w, list_of(w, 0, {s->identity().device_id, dev(2)}, {}));  // cached copy: version 1
  const relay::DeviceListReply none{std::nullopt};
  w.server->set_fault(RouteId::kGetDeviceList, FaultMode::raw_body(none.to_versioned()));
  auto devices = list_devices(*w.engine);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error(), EngineError::relay_untrusted());
  // A revocation on top of it would have published a list with no active
  // device at all.
  EXPECT_EQ(revoke_device(*w.engine, hex_encode(dev(2))).error(), EngineError::relay_untrusted());
  w.server->clear_faults();
  const auto kept = relay_list(w);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->version, 1u) << "nothing was published";
  EXPECT_EQ(kept->active, (std::vector<Id16>{s->identity().device_id, dev(2)}));
}

TEST(DeviceListPublicationTest, AListThatDropsAnUnrevokedDeviceIsNeverSigned) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  publish(w, list_of(w, 0, {s->identity().device_id, dev(2)}, {}));
  const records::DeviceList dropped = list_of(w, 5, {dev(2)}, {});
  auto r = w.with_session([&](UnlockedSession& us) { return sync_own_device_list(*w.engine, us, dropped, {}); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay_untrusted());
  EXPECT_EQ(relay_list(w)->version, 1u);
  // Revoking it is the way off the list.
  publish(w, list_of(w, 5, {dev(2)}, {s->identity().device_id}));
  EXPECT_EQ(relay_list(w)->active, std::vector<Id16>{dev(2)});
}

TEST(ListDevicesTest, CachedRevocationHidesADeviceTheRelayStillLists) {
  RelayWorld w;
  w.unlock();
  publish(w, list_of(w, 0, {dev(1)}, {dev(2)}));  // cached copy revokes 2
  const records::DeviceList relay_copy = list_of(w, 7, {dev(1), dev(2)}, {});
  const records::SignedDeviceList stale = w.with_session(
      [&](UnlockedSession& s) { return records::sign_device_list(relay_copy, s.identity().keys.signing()); });
  serve_list(w, stale);
  auto devices = list_devices(*w.engine);
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(render(*devices), "1") << "after a revocation no entry claims to have made the account";
}

TEST(RevokeDeviceTest, VersionsAndEntries) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  const Id16 own_id = s->identity().device_id;
  publish(w, list_of(w, 0, {dev(1), dev(2), own_id}, {}));
  ASSERT_EQ(relay_list(w)->version, 1u);

  ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(2))).has_value());
  auto l = relay_list(w);
  EXPECT_EQ(l->version, 2u) << "a revocation publishes";
  EXPECT_EQ(l->revoked, std::vector<Id16>{dev(2)});
  EXPECT_EQ(l->active, (std::vector<Id16>{dev(1), own_id}));

  // An id the list does not hold active is refused and publishes nothing.
  for (const Id16& not_active : {dev(2), dev(9)}) {
    SCOPED_TRACE(int(not_active[0]));
    EXPECT_EQ(revoke_device(*w.engine, hex_encode(not_active)).error(), EngineError::invalid_input("device"));
    EXPECT_EQ(relay_list(w)->version, 2u);
  }
  EXPECT_EQ(revoke_device(*w.engine, "1234").error(), EngineError::invalid_input("device"));

  // This installation's own id may be revoked, and the cached copy follows.
  std::string upper = hex_encode(own_id);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(revoke_device(*w.engine, upper).has_value()) << "either case";
  auto cached = w.with_session([](UnlockedSession& us) { return us.identity().account.own_devices; });
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->version, 3u);
  EXPECT_EQ(cached->revoked.back(), own_id);
  records::DeviceList after = *cached;
  EXPECT_FALSE(identity::add_own_device(after, own_id)) << "it never re-enters";
}

// The device that made the account keeps its label once this identity has
// seen a list that tells, whichever devices were revoked since, and an id
// refused as not active takes nothing away.
TEST(RevokeDeviceTest, TheCreatingDeviceKeepsItsLabel) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  const Id16 own_id = s->identity().device_id;
  const std::string own = std::to_string(own_id[0]);
  publish(w, list_of(w, 0, {dev(1), own_id, dev(3)}, {}));
  ASSERT_EQ(render(*list_devices(*w.engine)), "1^," + own + "*,3");
  EXPECT_FALSE(revoke_device(*w.engine, hex_encode(dev(9))).has_value());
  ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(3))).has_value());
  EXPECT_EQ(render(*list_devices(*w.engine)), "1^," + own + "*");
  // The creating device itself revoked: no one else takes the label.
  ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(1))).has_value());
  EXPECT_EQ(render(*list_devices(*w.engine)), own + "*");
}

TEST(RevokeDeviceTest, FailedPublicationCachesNothing) {
  RelayWorld w;
  w.unlock();
  publish(w, list_of(w, 0, {dev(1), dev(2)}, {}));
  const auto before = w.with_session([](UnlockedSession& s) { return s.identity().account; });
  w.server->set_fault(RouteId::kPutDeviceList, FaultMode::dropped_connection());
  EXPECT_EQ(revoke_device(*w.engine, hex_encode(dev(2))).error(), EngineError::relay_unreachable());
  EXPECT_EQ(w.with_session([](UnlockedSession& s) { return s.identity().account; }), before);
}

TEST(DeviceListPublicationTest, AboveBothTheFetchedAndTheCachedVersion) {
  RelayWorld w;
  w.unlock();
  publish(w, list_of(w, 6, {dev(1)}, {}));  // relay and cache at 7
  // A publication built on an older list still goes above the cached copy.
  publish(w, list_of(w, 2, {dev(1), dev(3)}, {}));
  EXPECT_EQ(relay_list(w)->version, 8u);
}

}  // namespace
}  // namespace orv::engine
