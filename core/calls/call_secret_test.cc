// Call keys over real MLS groups: three members export one call secret,
// derive keys that agree, open each other's frames, and follow a commit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/calls/call_keys.h"
#include "core/mls/group.h"
#include "core/mls/key_package.h"

namespace orv::calls {
namespace {

constexpr uint64_t kNow = 1'700'000'000;
const RoomId kRoom = [] {
  RoomId r;
  r.fill(0x42);
  return r;
}();

// One device's state. group stays empty until create or join, and keys until derived_call_keys, so
// call_secret and expect_keys_agree may run only after those steps. join must get the same storage
// that key_package used, since a welcome is opened with the private half of that package.
struct Member {
  std::string name;
  IdentityKey identity{};
  DeviceId device{};
  uint64_t slot = 0;
  mls::Storage storage;
  // A starting value only: the constructor replaces it with the key pair generated in storage
  // before the credential or any key package is made.
  crypto::Ed25519KeyPair signer = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed());
  mls::Credential credential;
  std::optional<mls::Group> group;
  std::optional<CallKeyState> keys;

  Member(std::string n, uint8_t tag, uint64_t s) : name(std::move(n)), slot(s) {
    identity.fill(tag);
    device.fill(static_cast<uint8_t>(tag + 1));
    signer = *mls::generate_signature_key(storage);
    credential = mls::Credential::basic(as_bytes(name));
  }
  // The lifetime opens an hour before kNow and ends 60 days after it (5,184,000 / 86,400), so
  // validation at kNow falls inside.
  mls::KeyPackage key_package() {
    auto bytes =
        mls::create_key_package(storage, signer, credential, {kNow - 3600, kNow + 5'184'000});
    EXPECT_TRUE(bytes.has_value());
    auto kp = mls::validate_key_package(*bytes, kNow);
    EXPECT_TRUE(kp.has_value());
    return *kp;
  }
  CallSecret call_secret() const {
    auto secret = export_call_secret(*group);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The conditional below then avoids dereferencing a failed export.
    EXPECT_TRUE(secret.has_value()) << name;
    return CallSecret{secret ? std::move(*secret) : SecretArray<32>(), group->epoch()};
  }
};

// process only hands back the commit; merge is what moves the group to the next epoch. The member
// who made the commit calls merge_pending_commit instead.
void receive_commit(Member& m, const Bytes& commit) {
  auto r = m.group->process(commit);
  ASSERT_TRUE(r.has_value()) << m.name;
  ASSERT_EQ(r->kind, mls::Received::Kind::kCommit);
  ASSERT_TRUE(m.group->merge(std::move(*r->commit)).has_value());
}

// expect_keys_agree checks every pair: the receive key one member holds for
// another is that member's sender key, and a frame it protects opens there.
void expect_keys_agree(const std::vector<Member*>& members) {
  const std::string meta = "frame metadata";
  for (Member* from : members) {
    const std::string text = "audio from " + from->name;
    // Counter 17 is above 7, so it does not fit the config byte and travels as one extra header
    // byte, 0x11.
    auto frame = sframe_protect(from->keys->sender, 17, as_bytes(meta), as_bytes(text));
    ASSERT_TRUE(frame.has_value());
    for (Member* to : members) {
      if (to == from) continue;
      SCOPED_TRACE(from->name + " -> " + to->name);
      const auto& entry = to->keys->participants.at(participant_id(from->identity, from->device));
      ASSERT_TRUE(entry.receive.has_value());
      EXPECT_TRUE(*entry.receive == from->keys->sender);
      auto opened = sframe_unprotect(*entry.receive, *frame, as_bytes(meta));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
    }
  }
}

TEST(CallSecretTest, ThreeMembersShareKeysAndFollowACommit) {
  Member alice("alice", 0x10, 1), bob("bob", 0x20, 2), carol("carol", 0x30, 3);
  auto created =
      mls::Group::create(Bytes(kRoom.begin(), kRoom.end()), alice.signer, alice.credential,
                         {kNow - 3600, kNow + 7'257'600}, mls::GroupConfig{});
  ASSERT_TRUE(created.has_value());
  alice.group = std::move(*created);
  mls::CommitOptions add;
  // Both adds go in one commit, so a single welcome serves Bob and Carol and they join at the same
  // epoch.
  add.adds = {bob.key_package(), carol.key_package()};
  auto c1 = alice.group->commit(alice.signer, add);
  ASSERT_TRUE(c1.has_value() && c1->welcome.has_value());
  // The commit stays pending until merged; without this Alice would export the secret of the epoch
  // before the joins.
  ASSERT_TRUE(alice.group->merge_pending_commit().has_value());
  for (Member* m : {&bob, &carol}) {
    auto joined = mls::Group::join(m->storage, *c1->welcome, mls::GroupConfig{}, kNow);
    ASSERT_TRUE(joined.has_value()) << m->name;
    m->group = std::move(joined->group);
  }

  std::vector<Member*> all = {&alice, &bob, &carol};
  const CallSecret first = alice.call_secret();
  // The call secret is the group exporter under its own label, with the
  // group id as context.
  auto direct = alice.group->export_secret("orvane/v1/sframe", alice.group->group_id(), 32);
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(constant_time_equal(direct->span(), first.secret.span()));
  for (Member* m : all) {
    SCOPED_TRACE(m->name);
    const CallSecret s = m->call_secret();
    EXPECT_TRUE(s.secret == first.secret);
    EXPECT_EQ(s.epoch, first.epoch);
    auto keys = derived_call_keys(m->call_secret(), kRoom, m->identity, m->device, m->slot);
    ASSERT_TRUE(keys.has_value());
    m->keys = std::move(*keys);
  }
  for (Member* m : all) {
    for (Member* other : all) {
      if (other != m) {
        // Only the other member's identity, device and slot go in, no key: the receive key has to
        // come from the shared call secret.
        EXPECT_TRUE(install_participant_key(*m->keys, other->identity, other->device, other->slot));
      }
    }
  }
  expect_keys_agree(all);
  // Clones, because SframeKey cannot be copied and rekey_call later replaces the sender keys
  // inside these states.
  const SframeKey alice_before = alice.keys->sender.clone();
  const SframeKey bob_before = bob.keys->sender.clone();

  // Bob removes Carol: Alice and Bob move to the new epoch, Carol's group
  // goes inactive and exports nothing.
  mls::CommitOptions remove;
  remove.removes = {carol.group->own_leaf()};
  auto c2 = bob.group->commit(bob.signer, remove);
  ASSERT_TRUE(c2.has_value());
  ASSERT_TRUE(bob.group->merge_pending_commit().has_value());
  receive_commit(alice, c2->commit);
  // Carol processes her own removal too; merging it is what turns her group inactive.
  receive_commit(carol, c2->commit);
  EXPECT_FALSE(carol.group->active());
  EXPECT_FALSE(export_call_secret(*carol.group).has_value());

  const CallSecret second = alice.call_secret();
  EXPECT_EQ(second.epoch, first.epoch + 1);
  EXPECT_FALSE(second.secret == first.secret);
  std::vector<Member*> remaining = {&alice, &bob};
  for (Member* m : remaining) {
    SCOPED_TRACE(m->name);
    const CallSecret s = m->call_secret();
    EXPECT_TRUE(s.secret == second.secret);
    // Carol's identity is left out of the list, so she must come back as the one removed
    // participant, with slot 3.
    auto removed = rekey_call(*m->keys, m->call_secret(), {alice.identity, bob.identity});
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, (std::vector<RemovedParticipant>{{carol.identity, carol.slot}}));
  }
  EXPECT_NE(alice.keys->sender.key_id(), alice_before.key_id());
  EXPECT_FALSE(alice.keys->sender.material() == alice_before.material());
  EXPECT_NE(bob.keys->sender.key_id(), bob_before.key_id());
  EXPECT_FALSE(bob.keys->sender.material() == bob_before.material());
  // No install call follows the rekey, so this passes only if rekey_call itself renewed the
  // receive keys.
  expect_keys_agree(remaining);

  // A frame of the old epoch does not open under the new keys.
  auto old_frame = sframe_protect(alice_before, 1, {}, as_bytes("old"));
  ASSERT_TRUE(old_frame.has_value());
  const auto& alice_at_bob =
      bob.keys->participants.at(participant_id(alice.identity, alice.device));
  // Metadata is empty on both sides, so it cannot cause the refusal. The key ids were shown to
  // differ above, so sframe_unprotect stops at its KID comparison before any decryption.
  EXPECT_FALSE(sframe_unprotect(*alice_at_bob.receive, *old_frame, {}).has_value());
}

}  // namespace
}  // namespace orv::calls
