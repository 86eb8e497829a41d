/*
 * Checks the upkeep filters and the retry key against small tables of made-up identities and
 * devices. Ids are arrays filled with one byte, so equal bytes mean equal ids. Each filter's
 * result is flattened into a comma-joined string, which lets a single comparison cover membership,
 * order and duplicates. The filters take their input by value, so the helpers build a new list for
 * each call.
 */
#include "core/storage/upkeep.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace orv::storage {
namespace {

IdentityKey ik(uint8_t b) {
  IdentityKey k{};
  k.fill(b);
  return k;
}
DeviceId dev(uint8_t b) {
  DeviceId d{};
  d.fill(b);
  return d;
}

// A stand-in for a validated key package: move-only like a real one, with
// what the credential check would give for its leaf.
struct Package {
  std::string name;
  std::optional<LeafBinding> binding;  // nullopt: the credential is no valid binding of its own leaf key
  // The unique_ptr deletes the copy constructor, so a filter that copied a package instead of
  // moving it would not compile.
  std::unique_ptr<int> move_only = std::make_unique<int>(0);
};

std::string names(const std::vector<Package>& ps) {
  std::string out;
  for (const Package& p : ps) out += (out.empty() ? "" : ",") + p.name;
  return out;
}

// One package for each outcome: no binding, an identity that may be a member, two devices of one
// identity, a revoked device, and a second device of the possible member.
std::vector<Package> packages() {
  std::vector<Package> ps;
  ps.push_back({"bad-credential", std::nullopt});
  ps.push_back({"member", LeafBinding{ik(1), dev(1)}});
  ps.push_back({"new-a1", LeafBinding{ik(2), dev(1)}});
  ps.push_back({"new-a2", LeafBinding{ik(2), dev(2)}});
  ps.push_back({"revoked", LeafBinding{ik(3), dev(9)}});
  ps.push_back({"member-new-device", LeafBinding{ik(1), dev(7)}});
  return ps;
}

TEST(UpkeepTest, KeepNewMemberPackages) {
  auto check = [](const Package& p) { return p.binding; };
  // Device 9 of identity 3 was revoked in its verified device list.
  auto active = [](const IdentityKey& id, const DeviceId& d) { return !(id == ik(3) && d == dev(9)); };
  // Accepts the revoked device too, so the last case shows that only device_is_active keeps that
  // package out.
  auto all_active = [](const IdentityKey&, const DeviceId&) { return true; };
  struct Case {
    const char* why;
    std::vector<IdentityKey> members;
    bool revocation_known;
    std::string want;
  };
  // With ik(1) a member, "member" and "member-new-device" both fall out, since identities are
  // compared and devices are not. Listing ik(1) twice changes nothing.
  const Case cases[] = {
      {"no members: every valid binding that is active", {}, true, "member,new-a1,new-a2,member-new-device"},
      {"members are dropped, even on a device not in the group yet", {ik(1)}, true, "new-a1,new-a2"},
      {"two devices of one new member are both kept, in order", {ik(1), ik(1)}, true, "new-a1,new-a2"},
      {"without the revocation every bound package of a non-member passes", {ik(1)}, false,
       "new-a1,new-a2,revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Package> kept =
        c.revocation_known ? keep_new_member_packages(packages(), c.members, check, active)
                           : keep_new_member_packages(packages(), c.members, check, all_active);
    EXPECT_EQ(names(kept), c.want);
  }
  // The vector type is spelled out because Package cannot be deduced from bare braces.
  EXPECT_TRUE(keep_new_member_packages(std::vector<Package>{}, {}, check, active).empty());
}

TEST(UpkeepTest, LeavingIdentityDeviceKeys) {
  auto entry = [](std::string key, uint32_t leaf, std::optional<LeafBinding> b) {
    return MemberLeafEntry{to_bytes(key), leaf, b};
  };
  auto entries = [&] {
    return std::vector<MemberLeafEntry>{
        entry("leaver", 0, LeafBinding{ik(5), dev(1)}),     entry("leaver-2nd-device", 1, LeafBinding{ik(5), dev(2)}),
        entry("unbound", 2, std::nullopt),                  entry("stayer", 3, LeafBinding{ik(6), dev(1)}),
        entry("leaver-2nd-device", 4, LeafBinding{ik(5), dev(3)}),
    };
  };
  auto run = [&](std::vector<uint32_t> leaves, std::vector<IdentityKey> ids) {
    std::string out;
    for (const Bytes& k : leaving_identity_device_keys(entries(), leaves, ids)) {
      out += (out.empty() ? "" : ",") + std::string(k.begin(), k.end());
    }
    return out;
  };
  // Leaf 0 is skipped as already leaving, leaf 2 has no binding and leaf 3 belongs to ik(6), which
  // leaves 1 and 4.
  EXPECT_EQ(run({0}, {ik(5)}), "leaver-2nd-device,leaver-2nd-device");  // same key twice, both
  EXPECT_EQ(run({}, {ik(5)}), "leaver,leaver-2nd-device,leaver-2nd-device");
  EXPECT_EQ(run({0, 1, 4}, {ik(5)}), "");
  EXPECT_EQ(run({0}, {}), "");
  // Output follows the entries, not the identity list: ik(6) is given first, yet "stayer" comes
  // third.
  EXPECT_EQ(run({}, {ik(6), ik(5)}), "leaver,leaver-2nd-device,stayer,leaver-2nd-device");
  // Leaf 2 is unbound and would be skipped anyway, so naming it gives the same result.
  EXPECT_EQ(run({2}, {ik(5), ik(6)}), "leaver,leaver-2nd-device,stayer,leaver-2nd-device");
  EXPECT_TRUE(leaving_identity_device_keys({}, std::vector<uint32_t>{0}, std::vector<IdentityKey>{ik(5)}).empty());
}

TEST(UpkeepTest, PairIdBytes) {
  const auto k = pair_id_bytes(dev(0x00), dev(0xff));
  std::array<uint8_t, 32> want{};
  std::fill(want.begin() + 16, want.end(), 0xff);
  EXPECT_EQ(k, want);
  // Swapping the arguments must change the key, which pins the room half before the device half.
  EXPECT_NE(pair_id_bytes(dev(0xff), dev(0x00)), k);
}

}  // namespace
}  // namespace orv::storage
