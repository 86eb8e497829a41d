// Feeds arbitrary bytes to a member of a real two-member group, as a group
// message and as a Welcome. Nothing may crash, hang or leak, whatever comes
// back; the group must stay usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/mls/group.h"

namespace {

using namespace orv::mls;

struct World {
  Storage alice_storage;
  Storage bob_storage;
  orv::crypto::Ed25519KeyPair alice = *generate_signature_key(alice_storage);
  orv::crypto::Ed25519KeyPair bob = *generate_signature_key(bob_storage);
  std::optional<Group> bob_group;
  std::optional<Group> alice_group;

  World() {
    const Lifetime life{0, UINT64_MAX};
    alice_group = std::move(*Group::create(orv::Bytes(16, 7), alice, Credential::basic(alice.public_key()), life,
                                           GroupConfig{}));
    auto kp = *validate_key_package(*create_key_package(bob_storage, bob, Credential::basic(bob.public_key()), life),
                                    std::nullopt);
    CommitOptions add;
    add.adds = {kp};
    auto out = alice_group->commit(alice, add);
    if (!out || !alice_group->merge_pending_commit()) std::abort();
    bob_group = std::move(Group::join(bob_storage, *out->welcome, GroupConfig{}, std::nullopt)->group);
    // A second key package stays in storage so that Welcomes have something
    // to look for.
    (void)create_key_package(bob_storage, bob, Credential::basic(bob.public_key()), life);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  orv::ByteView in(data, size);
  (void)world.bob_group->process(in);
  (void)Group::join(world.bob_storage, in, GroupConfig{}, 1'700'000'000);
  // The group still opens a real message afterwards.
  auto msg = world.alice_group->encrypt_application(world.alice, orv::as_bytes("ping"));
  if (!msg || !world.bob_group->process(*msg)) std::abort();
  return 0;
}
