// The device list commands against the real test relay.
#include <gtest/gtest.h>

#include "core/engine/devices/device_ops.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/records/signing.h"
#include "core/relay/records_keys.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

// The number sits in byte 0, the byte render prints, so dev(3) shows up as "3" in expected
// strings. Different numbers give different ids.
Id16 dev(uint8_t n) {
  Id16 id{};
  id[0] = n;
  id[15] = 0x77;
  return id;
}

// Joins the devices in order as the first id byte in decimal, then ^ for the one that made the
// account and * for this device. A list of dev(1), which made the account, and dev(3) gives
// "1^,3".
std::string render(const std::vector<DeviceView>& devices) {
  std::string s;
  for (const DeviceView& d : devices) {
    s += (s.empty() ? "" : ",") + std::to_string(d.id[0]) + (d.created_account ? "^" : "") + (d.this_device ? "*" : "");
  }
  return s;
}

// relay_list is the list the relay holds for the active identity.
std::optional<records::DeviceList> relay_list(RelayWorld& w) {
  // The key is copied out inside the session callback, and the relay is asked after it returns. A
  // failed fetch and an absent list both come back as nullopt.
  const Key32 me = w.with_session([](UnlockedSession& s) { return s.identity().keys.identity_key(); });
  auto got = w.client->get_device_list({}, me);
  if (!got || !*got) return std::nullopt;
  return (*got)->body;
}

// serve_list makes the relay answer the next device-list fetch with list.
void serve_list(RelayWorld& w, const records::SignedDeviceList& list) {
  relay::DeviceListReply reply{list};
  // The fault covers one reply, so a test that runs two commands against the same list has to call
  // this before each of them.
  w.server->set_fault(RouteId::kGetDeviceList, FaultMode::raw_body(reply.to_versioned()).for_times(1));
}

// Builds an unsigned list for the active identity. The version is the one a publication starts
// from, so publishing a list made with 0 leaves the relay at 1.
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
  // Publishing also refreshes the cached copy, which later tests rely on as the baseline that
  // served lists are compared with. A failed ASSERT here ends this helper but not the test that
  // called it.
  auto r = w.with_session([&](UnlockedSession& s) { return sync_own_device_list(*w.engine, s, list, {}); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

// With nothing cached either, an absent list is believable and gives success with no devices. The
// same reply is refused once a list is cached, as a later test shows.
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
  // This device is put in the middle so that its mark cannot come from being first or last.
  publish(w, list_of(w, 0, {dev(1), s->identity().device_id, dev(3)}, {}));
  auto devices = list_devices(*w.engine);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[1].id, s->identity().device_id);
  EXPECT_EQ(render(*devices), "1^," + std::to_string(s->identity().device_id[0]) + "*,3")
      << "the first of a list that never revoked one made the account";
}

// The identity's device id differs from the one in the vault record, and both are on the list. The
// mark has to follow the identity's id.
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
  // Cloned so that the test can sign lists outside the session callback.
  const identity::IdentityKeys me = w.with_session([](UnlockedSession& s) { return s.identity().keys.clone(); });
  publish(w, list_of(w, 4, {dev(1), dev(2)}, {dev(5)}));  // cached copy: version 5

  identity::IdentitySeed other_seed;
  std::fill(other_seed.data(), other_seed.data() + 32, 0x31);
  const identity::IdentityKeys other = *identity::derive_identity_keys(other_seed);
  records::SignedDeviceList bad_sig = records::sign_device_list(list_of(w, 9, {dev(1)}, {}), me.signing());
  // Flipping one bit after signing leaves the body intact and makes the signature wrong for it.
  bad_sig.signature[10] ^= 0x01;

  struct Case {
    const char* why;
    records::SignedDeviceList served;
  };
  // The first two carry version 9, above the cached 5, so age is not what refuses them. The third
  // is properly signed, but its version 3 is below 5.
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
    // Served again because list_devices used up the single faulty reply. The revocation must meet
    // the same bad list and refuse it too.
    serve_list(w, c.served);
    EXPECT_EQ(revoke_device(*w.engine, hex_encode(dev(2))).error(), EngineError::relay_untrusted());
    w.server->clear_faults();
  }
  // The setup published from version 4 and left the relay at 5, so a revocation that went through
  // would show a higher number.
  EXPECT_EQ(relay_list(w)->version, 5u) << "nothing was published";
}

TEST(ListDevicesTest, NoListOnTheRelayWhileOneIsCachedIsNotBelieved) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  publish(w, list_of(w, 0, {s->identity().device_id, dev(2)}, {}));  // cached copy: version 1
  const relay::DeviceListReply none{std::nullopt};
  // Set without a count, so that both the listing and the revocation below get the empty reply.
  w.server->set_fault(RouteId::kGetDeviceList, FaultMode::raw_body(none.to_versioned()));
  auto devices = list_devices(*w.engine);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error(), EngineError::relay_untrusted());
  // A revocation on top of it would have published a list with no active
  // device at all.
  EXPECT_EQ(revoke_device(*w.engine, hex_encode(dev(2))).error(), EngineError::relay_untrusted());
  // Must come before relay_list, whose own fetch would otherwise be answered by the fault as well.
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
  // Version 5 is above the cached 1, so the refusal is not about age: this device is missing from
  // active without being in revoked. The same active list is accepted below once the device is
  // listed as revoked.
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
  // Signed with the right key and at version 7, above the cached 1, so the list itself is
  // accepted. Device 2 is then hidden by the cached revocation alone.
  const records::DeviceList relay_copy = list_of(w, 7, {dev(1), dev(2)}, {});
  const records::SignedDeviceList stale = w.with_session(
      [&](UnlockedSession& s) { return records::sign_device_list(relay_copy, s.identity().keys.signing()); });
  serve_list(w, stale);
  auto devices = list_devices(*w.engine);
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(render(*devices), "1") << "after a revocation no entry claims to have made the account";
}

// Follows one list through versions 1 to 5: the first publication, device 2 revoked twice, an id
// that was never listed, and then this installation's own id.
TEST(RevokeDeviceTest, VersionsAndEntries) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  publish(w, list_of(w, 0, {dev(1), dev(2)}, {}));
  ASSERT_EQ(relay_list(w)->version, 1u);

  ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(2))).has_value());
  ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(2))).has_value());
  auto l = relay_list(w);
  // Version 1 plus two revocations is 3, although the second one changed no entry.
  EXPECT_EQ(l->version, 3u) << "each revocation publishes";
  EXPECT_EQ(l->revoked, std::vector<Id16>{dev(2)}) << "revoking twice leaves one entry";
  EXPECT_EQ(l->active, std::vector<Id16>{dev(1)});

  // An id that is not active is still revoked, one version up.
  ASSERT_TRUE(revoke_device(*w.engine, hex_encode(dev(9))).has_value());
  l = relay_list(w);
  EXPECT_EQ(l->version, 4u);
  EXPECT_EQ(l->revoked, (std::vector<Id16>{dev(2), dev(9)}));

  // This installation's own id may be revoked, and the cached copy follows.
  const std::string own = hex_encode(s->identity().device_id);
  std::string upper = own;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(revoke_device(*w.engine, upper).has_value()) << "either case";
  auto cached = w.with_session([](UnlockedSession& us) { return us.identity().account.own_devices; });
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->version, 5u);
  EXPECT_EQ(cached->revoked.back(), s->identity().device_id);
  // A copy, because add_own_device may change the list it is given.
  records::DeviceList after = *cached;
  EXPECT_FALSE(identity::add_own_device(after, s->identity().device_id)) << "it never re-enters";

  // Four hex digits make 2 bytes, not the 16 of a device id, so the argument is refused.
  EXPECT_EQ(revoke_device(*w.engine, "1234").error(), EngineError::invalid_input("device"));
}

TEST(RevokeDeviceTest, FailedPublicationCachesNothing) {
  RelayWorld w;
  w.unlock();
  publish(w, list_of(w, 0, {dev(1), dev(2)}, {}));
  // Takes a copy of the whole account, so the comparison at the end would catch a change to any
  // compared field and not just to the device list.
  const auto before = w.with_session([](UnlockedSession& s) { return s.identity().account; });
  // The fetch still works and only the upload loses its connection, so the failure comes after the
  // new list has been prepared.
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
  // The result is one above the higher version, max(2, 7) + 1 = 8. Counting from the given list
  // alone would give 3, which is older than the cached copy.
  EXPECT_EQ(relay_list(w)->version, 8u);
}

}  // namespace
}  // namespace orv::engine
