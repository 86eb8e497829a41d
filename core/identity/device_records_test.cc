// Device certificates, Olm key publication and the own device list's rules.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/identity/device_records.h"
#include "core/records/signing.h"

namespace orv::identity {
namespace {

// Equal fill values give the same identity and different ones give different identities, so tests
// can name an identity by one number.
IdentityKeys keys_for(uint8_t fill) {
  IdentitySeed seed;
  std::fill(seed.data(), seed.data() + 32, fill);
  return *derive_identity_keys(seed);
}

// Only the first byte is set, which is also the only byte render prints, so two different n stay
// distinct in the rendered text.
Id16 dev(uint8_t n) {
  Id16 id{};
  id[0] = n;
  return id;
}

// render shows a list as "v3 active[1,2] revoked[4]" by first id byte.
std::string render(const DeviceList& l) {
  auto ids = [](const std::vector<Id16>& v) {
    std::string s;
    for (const Id16& id : v) s += (s.empty() ? "" : ",") + std::to_string(id[0]);
    return s;
  };
  return "v" + std::to_string(l.version) + " active[" + ids(l.active) + "] revoked[" +
         ids(l.revoked) + "]";
}

// The certificate is checked at three levels: its fields, the byte layout of the encoded body, and
// the signature, which has to fail when either the body or the expected identity changes.
TEST(DeviceCertTest, FieldsAndChecks) {
  const IdentityKeys keys = keys_for(3);
  auto account = new_olm_account();
  ASSERT_TRUE(account.has_value());
  const SignedDeviceCert cert = issue_device_cert(*account, keys, dev(5), 1'700'000'000'123);
  EXPECT_EQ(cert.body.identity_key, keys.identity_key());
  EXPECT_EQ(cert.body.device_id, dev(5));
  EXPECT_EQ(cert.body.olm_identity_key, account->curve25519_key());
  EXPECT_EQ(cert.body.olm_signing_key, account->ed25519_key());
  EXPECT_EQ(cert.body.issued_at_ms, 1'700'000'000'123u);
  EXPECT_TRUE(records::verify_device_cert(cert, keys.identity_key()).has_value());

  // Body order: identity, device, Curve25519, Ed25519, issued-at.
  const Bytes body = records::encode_compact(cert.body);
  // The keys and the id take 112 bytes. The timestamp needs 41 bits, more than 5 bytes can hold,
  // and takes the last 6, so the expected size depends on the issue time chosen above.
  ASSERT_EQ(body.size(), 32 + 16 + 32 + 32 + 6u);
  // Offset 48 skips the identity key (32) and the device id (16). The signing key starts 32 bytes
  // later, at 80.
  EXPECT_TRUE(std::equal(account->curve25519_key().begin(), account->curve25519_key().end(),
                         body.begin() + 48));
  EXPECT_TRUE(std::equal(account->ed25519_key().begin(), account->ed25519_key().end(),
                         body.begin() + 80));

  // Both keys have the same type, so the swapped body is still well formed and the signature is
  // what has to expose the change.
  SignedDeviceCert swapped = cert;
  std::swap(swapped.body.olm_identity_key, swapped.body.olm_signing_key);
  EXPECT_FALSE(records::verify_device_cert(swapped, keys.identity_key()).has_value());
  EXPECT_FALSE(records::verify_device_cert(cert, keys_for(4).identity_key()).has_value());
}

TEST(OlmKeysTest, UnacceptedKeysAreSentAgainAndAcceptedOnesNever) {
  auto account = new_olm_account();
  ASSERT_TRUE(account.has_value());
  // An upload the relay refused leaves its keys waiting: the next call asks
  // for the same count and gets the same keys, with nothing new made.
  auto first = new_one_time_keys(*account, 10);
  auto again = new_one_time_keys(*account, 10);
  ASSERT_TRUE(first.has_value() && again.has_value());
  ASSERT_EQ(first->size(), 10u);
  EXPECT_EQ(*again, *first);
  // The strict comparison proves the sort order and also that no key id occurs twice.
  for (size_t i = 1; i < first->size(); ++i) EXPECT_LT((*first)[i - 1].key_id, (*first)[i].key_id);
  // Asking for more makes only the shortfall.
  auto more = new_one_time_keys(*account, 15);
  ASSERT_TRUE(more.has_value());
  ASSERT_EQ(more->size(), 15u);
  std::set<std::string> first_ids;
  for (const auto& k : *first) first_ids.insert(k.key_id);
  size_t kept = 0;
  // Each earlier id found again adds one, so 10 kept out of 15 means exactly 5 keys are new.
  for (const auto& k : *more) kept += first_ids.count(k.key_id);
  EXPECT_EQ(kept, 10u);

  auto fallback = rotate_fallback_key(*account);
  ASSERT_TRUE(fallback.has_value() && fallback->has_value());
  // Both kinds of key come from the same account, and their ids must not collide.
  EXPECT_FALSE(first_ids.count((*fallback)->key_id));
  // While unaccepted, the fallback key is the one sent again.
  auto resent = rotate_fallback_key(*account);
  ASSERT_TRUE(resent.has_value() && resent->has_value());
  EXPECT_EQ(**resent, **fallback);

  // Once accepted, nothing is handed out twice and the fallback rotates.
  mark_keys_published(*account);
  EXPECT_TRUE(account->unpublished_one_time_keys().empty());
  auto after = new_one_time_keys(*account, 10);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 10u);
  for (const auto& k : *after) EXPECT_FALSE(first_ids.count(k.key_id)) << k.key_id;
  auto next = rotate_fallback_key(*account);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_NE((*next)->key, (*fallback)->key);
  // Ten keys are waiting here, so a count of 0 generates nothing and still succeeds.
  EXPECT_TRUE(new_one_time_keys(*account, 0).has_value());
}

TEST(OlmKeysTest, NeverPastTheUnpublishedBound) {
  auto account = new_olm_account();
  ASSERT_TRUE(account.has_value());
  // Asking for one more than the bound is cut down to the bound rather than reported as an error.
  auto many = new_one_time_keys(*account, olm::Account::kMaxUnpublishedOneTimeKeys + 1);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), olm::Account::kMaxUnpublishedOneTimeKeys);
  // The account is full now, so there is no room for any count, and the same keys come back in the
  // same order.
  auto again = new_one_time_keys(*account, 50);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *many);
}

TEST(DeviceListTest, MergeOfTheFetchedList) {
  const IdentityKeys me = keys_for(1);
  const IdentityKeys other = keys_for(2);
  auto list = [&](uint64_t version, std::vector<Id16> active, std::vector<Id16> revoked) {
    DeviceList l;
    l.identity_key = me.identity_key();
    l.version = version;
    l.active = std::move(active);
    l.revoked = std::move(revoked);
    return l;
  };
  // The signer is a parameter so that a case can sign a list with a key that does not belong to
  // the identity it names.
  auto signed_by = [](const DeviceList& l, const IdentityKeys& k) {
    return records::sign_device_list(l, k.signing());
  };
  SignedDeviceList bad_sig = signed_by(list(3, {dev(1)}, {}), me);
  // Flipping one bit spoils the signature and leaves the body intact, so the content of the list
  // cannot be the cause of the refusal.
  bad_sig.signature[0] ^= 1;
  // This list is signed by me further down, so its signature is genuine and only the identity
  // named in the body is wrong.
  DeviceList names_other = list(3, {dev(1)}, {});
  names_other.identity_key = other.identity_key();

  struct Case {
    const char* why;
    std::optional<SignedDeviceList> fetched;
    std::optional<DeviceList> cached;
    std::string want;  // render() of the result and the changed flag, or "untrusted"
  };
  // Most rows isolate one rule. Versions 4 against 4 and 3 against 4 mark the edge of the version
  // check. In the row with cached revocations, 7 is already present, so only 3 and 2 are appended,
  // in cached order, and both then leave active. The word changed appears where the merge altered
  // the fetched list or had none to start from.
  const std::vector<Case> cases = {
      {"none on the relay", std::nullopt, std::nullopt, "v0 active[] revoked[] changed"},
      {"none on the relay while a list is cached (it would drop device 1)", std::nullopt,
       list(4, {dev(1)}, {dev(9)}), "untrusted"},
      {"as published", signed_by(list(3, {dev(1), dev(2)}, {dev(4)}), me), std::nullopt,
       "v3 active[1,2] revoked[4]"},
      {"revoked ids leave active", signed_by(list(3, {dev(1), dev(4)}, {dev(4)}), me), std::nullopt,
       "v3 active[1] revoked[4] changed"},
      {"cached revocations are appended in order and win over active",
       signed_by(list(5, {dev(1), dev(2), dev(3)}, {dev(7)}), me), list(4, {}, {dev(3), dev(7), dev(2)}),
       "v5 active[1] revoked[7,3,2] changed"},
      {"the same version as the cached copy", signed_by(list(4, {dev(1)}, {}), me), list(4, {dev(1)}, {}),
       "v4 active[1] revoked[]"},
      {"older than the cached copy", signed_by(list(3, {dev(1), dev(2)}, {}), me), list(4, {dev(1)}, {dev(2)}),
       "untrusted"},
      {"a bad signature", bad_sig, std::nullopt, "untrusted"},
      {"signed by another identity", signed_by(list(3, {dev(1)}, {}), other), std::nullopt, "untrusted"},
      {"names another identity", signed_by(names_other, me), std::nullopt, "untrusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto merged = merge_own_device_list(c.fetched, me.identity_key(), c.cached);
    std::string got;
    if (!merged) {
      // The error value is checked as well, so a failure of another kind cannot pass as the
      // expected refusal.
      EXPECT_EQ(merged.error(), EngineError::relay_untrusted());
      got = "untrusted";
    } else {
      EXPECT_EQ(merged->list.identity_key, me.identity_key());
      got = render(merged->list) + (merged->changed ? " changed" : "");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DeviceListTest, OnlyARevocationTakesADeviceOffTheList) {
  auto list = [](std::vector<Id16> active, std::vector<Id16> revoked) {
    DeviceList l;
    l.active = std::move(active);
    l.revoked = std::move(revoked);
    return l;
  };
  // Devices 1 and 2 are active here, so these are the two ids each next list has to account for,
  // in either of its lists.
  const DeviceList cached = list({dev(1), dev(2)}, {dev(7)});
  struct Case {
    const char* why;
    DeviceList next;
    std::optional<DeviceList> cached;
    bool kept;
  };
  // The check runs from cached to next, so an extra device 3 does not matter. Device 2 may move to
  // revoked, but a list that names it nowhere fails.
  const std::vector<Case> cases = {
      {"nothing cached", list({}, {}), std::nullopt, true},
      {"the same devices", list({dev(1), dev(2)}, {dev(7)}), cached, true},
      {"one more device", list({dev(1), dev(2), dev(3)}, {dev(7)}), cached, true},
      {"device 2 revoked", list({dev(1)}, {dev(7), dev(2)}), cached, true},
      {"device 2 gone without a revocation", list({dev(1)}, {dev(7)}), cached, false},
      {"every device gone", list({}, {dev(7)}), cached, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(keeps_unrevoked_devices(c.next, c.cached), c.kept);
  }
}

TEST(DeviceListTest, RevokeAddAndVersions) {
  DeviceList l;
  l.version = 7;
  // Device 1 is listed twice on purpose: removing just one occurrence would leave it both active
  // and revoked. The later steps all build on this same list, so their order matters.
  l.active = {dev(1), dev(2), dev(1)};
  EXPECT_EQ(account_creator(l), dev(1)) << "a list that never revoked tells who made the account";
  EXPECT_TRUE(revoke_device(l, dev(1)));
  EXPECT_FALSE(revoke_device(l, dev(1))) << "revoked already";
  EXPECT_FALSE(revoke_device(l, dev(3))) << "never active";
  // The version is still 7, because revoking and adding leave it alone; the next number comes from
  // publication_version.
  EXPECT_EQ(render(l), "v7 active[2] revoked[1]");
  EXPECT_EQ(account_creator(l), std::nullopt) << "after a revocation the list cannot tell";

  // Device 1 is refused because it is revoked, and device 2 on the next line because it is already
  // active. Only an id in neither list is appended.
  EXPECT_FALSE(add_own_device(l, dev(1))) << "a revoked installation never re-enters";
  EXPECT_FALSE(add_own_device(l, dev(2)));
  EXPECT_TRUE(add_own_device(l, dev(5)));
  EXPECT_EQ(render(l), "v7 active[2,5] revoked[1]");

  DeviceList cached;
  cached.version = 9;
  // The list is at 7, so it gives 8 on its own; with 9 cached the larger version wins and the
  // result is 10.
  EXPECT_EQ(publication_version(l, std::nullopt), 8u);
  EXPECT_EQ(publication_version(l, cached), 10u) << "above both the fetched and the cached version";
  // At the largest value, adding one would wrap to 0, so the version has to stay where it is.
  l.version = UINT64_MAX;
  EXPECT_EQ(publication_version(l, cached), UINT64_MAX);
}

}  // namespace
}  // namespace orv::identity
