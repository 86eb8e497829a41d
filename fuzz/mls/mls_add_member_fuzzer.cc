// Adds a key package, as the relay hands one out for a member to be added,
// to a real two-member group, the way the engine does: validate it, commit
// it as an Add, merge, and let the other member process the commit.
//
// The input is one control byte and then a KeyPackage. The target signs the
// package's leaf node and the package again under a signature key it holds,
// so that mutated content gets past the signatures. Bit 0 of the control
// byte also puts in init and leaf encryption keys the target holds, so that
// the Welcome can be joined; bit 1 signs under the second member's own key,
// which the group already holds.
//
// A package that fails validation (other than by its lifetime, which a
// commit does not know) must be refused by the commit, and the group must be
// left as it was. A validated package committed honestly must be accepted by
// the other member at the same epoch and epoch authenticator; both still
// read each other's messages, the joiner (with the target's keys) agrees on
// the epoch, and every group serializes and reads back the same.
//
// Each input starts from the same saved groups, so nothing carries over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "core/mls/group.h"

namespace {

using namespace orv::mls;
using orv::Bytes;
using orv::ByteView;
using orv::crypto::Ed25519KeyPair;
using orv::crypto::Ed25519Seed;

constexpr size_t kMaxInput = 8192;
// The time at which packages are judged and Welcomes are joined.
constexpr uint64_t kNow = 1'700'000'000;
const Lifetime kLifetime{kNow - 86'400, kNow + 365 * 86'400};

Ed25519KeyPair fixed_signer(uint8_t fill) {
  return Ed25519KeyPair::from_seed(Ed25519Seed::from(Bytes(32, fill)));
}

void require(bool ok) {
  if (!ok) std::abort();
}

struct World {
  Ed25519KeyPair alice = fixed_signer(0xA1);
  Ed25519KeyPair bob = fixed_signer(0xB0);
  Ed25519KeyPair joiner = fixed_signer(0x30);
  hpke::KeyPair joiner_init = hpke::derive_key_pair(orv::as_bytes("add member fuzzer joiner init"));
  hpke::KeyPair joiner_leaf = hpke::derive_key_pair(orv::as_bytes("add member fuzzer joiner leaf"));
  Bytes alice_saved;  // Group::serialize of each member at epoch 1
  Bytes bob_saved;

  World() {
    // Bob's package is made by hand from fixed keys, so his leaf keys are
    // the same in every run and a package can be made to collide with them.
    const hpke::KeyPair bob_init =
        hpke::derive_key_pair(orv::as_bytes("add member fuzzer bob init"));
    const hpke::KeyPair bob_leaf =
        hpke::derive_key_pair(orv::as_bytes("add member fuzzer bob leaf"));
    KeyPackagePrivate bob_package;
    KeyPackage& kp = bob_package.key_package;
    kp.init_key.assign(bob_init.public_key.begin(), bob_init.public_key.end());
    kp.leaf_node.encryption_key.assign(bob_leaf.public_key.begin(), bob_leaf.public_key.end());
    kp.leaf_node.signature_key.assign(bob.public_key().begin(), bob.public_key().end());
    kp.leaf_node.credential = Credential::basic(orv::as_bytes("bob"));
    kp.leaf_node.capabilities = Capabilities::defaults();
    kp.leaf_node.source = LeafNodeSource::kKeyPackage;
    kp.leaf_node.lifetime = kLifetime;
    kp.leaf_node.sign(bob, {}, 0);
    kp.sign(bob);
    bob_package.init_key = bob_init.private_key.clone();
    bob_package.encryption_key = bob_leaf.private_key.clone();
    Storage bob_storage;
    store_key_package_private(bob_storage, bob_package);

    auto alice_group =
        Group::create(Bytes(16, 0x5A), alice, Credential::basic(orv::as_bytes("alice")), kLifetime,
                      GroupConfig{});
    require(alice_group.has_value());
    CommitOptions add;
    add.adds = {kp};
    auto out = alice_group->commit(alice, add);
    require(out.has_value() && out->welcome.has_value() &&
            alice_group->merge_pending_commit().has_value());
    auto bob_group = Group::join(bob_storage, *out->welcome, GroupConfig{}, kNow);
    require(bob_group.has_value());
    alice_saved = *alice_group->serialize();
    bob_saved = *bob_group->group.serialize();
  }
};

Group reload(const Bytes& saved) {
  auto g = Group::deserialize(saved);
  require(g.has_value());
  return std::move(*g);
}

// require_unchanged holds a group whose commit was refused to its saved
// state: no pending commit, the same epoch, the same bytes.
void require_unchanged(const Group& g, const Bytes& saved) {
  require(g.pending_commit() == nullptr);
  auto now = g.serialize();
  require(now.has_value() && *now == saved);
}

// require_reads has `from` send one application message that every group in
// `to` opens, with its text and its sender's leaf.
void require_reads(Group& from, const Ed25519KeyPair& signer, std::initializer_list<Group*> to) {
  const std::string text = "from leaf " + std::to_string(from.own_leaf());
  auto msg = from.encrypt_application(signer, orv::as_bytes(text));
  require(msg.has_value());
  for (Group* g : to) {
    auto r = g->process(*msg);
    require(r.has_value() && r->kind == Received::Kind::kApplication &&
            r->sender == from.own_leaf() && r->application_data == orv::to_bytes(text));
  }
}

// require_round_trip serializes a group, reads it back and serializes that
// again: the same bytes, the same epoch and epoch authenticator.
void require_round_trip(const Group& g) {
  auto bytes = g.serialize();
  require(bytes.has_value());
  auto back = Group::deserialize(*bytes);
  require(back.has_value() && back->epoch() == g.epoch() &&
          back->epoch_authenticator() == g.epoch_authenticator());
  auto again = back->serialize();
  require(again.has_value() && *again == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  static const World world;
  const bool own_keys = (data[0] & 1) != 0;
  const Ed25519KeyPair& signer = (data[0] & 2) != 0 ? world.bob : world.joiner;
  auto decoded = decode_all<KeyPackage>(ByteView(data + 1, size - 1));
  if (!decoded) return 0;
  KeyPackage kp = std::move(*decoded);
  if (own_keys) {
    kp.init_key.assign(world.joiner_init.public_key.begin(), world.joiner_init.public_key.end());
    kp.leaf_node.encryption_key.assign(world.joiner_leaf.public_key.begin(),
                                       world.joiner_leaf.public_key.end());
  }
  kp.leaf_node.signature_key.assign(signer.public_key().begin(), signer.public_key().end());
  kp.leaf_node.sign(signer, {}, 0);
  kp.sign(signer);
  auto handed_out = encode_one(kp);
  if (!handed_out) return 0;

  Group alice = reload(world.alice_saved);
  Group bob = reload(world.bob_saved);
  const uint64_t epoch = alice.epoch();
  auto valid = validate_key_package(*handed_out, kNow);
  if (!valid) {
    // The engine drops such a package. A commit handed one anyway must
    // refuse it, unless only the lifetime is at fault.
    if (!validate_key_package(kp, std::nullopt)) {
      CommitOptions add;
      add.adds = {kp};
      require(!alice.commit(world.alice, add).has_value());
    }
    require_unchanged(alice, world.alice_saved);
    return 0;
  }

  CommitOptions add;
  add.adds = {*valid};
  auto out = alice.commit(world.alice, add);
  if (!out) {
    // Keys that the group holds already (Bob's signature key, or his leaf
    // key) or an init key nothing can encrypt to are refused; fresh keys
    // of the target's own never are.
    require(!(own_keys && &signer == &world.joiner));
    require_unchanged(alice, world.alice_saved);
    return 0;
  }
  require(out->welcome.has_value());
  const StagedCommit* staged = alice.pending_commit();
  require(staged != nullptr && staged->epoch() == epoch + 1 &&
          staged->added_members().size() == 1 &&
          staged->added_members()[0].second == valid->leaf_node);
  const LeafIndex added = staged->added_members()[0].first;
  require(alice.merge_pending_commit().has_value());

  auto received = bob.process(out->commit);
  require(received.has_value() && received->kind == Received::Kind::kCommit &&
          received->commit.has_value());
  require(received->commit->added_members().size() == 1 &&
          received->commit->added_members()[0].first == added &&
          received->commit->added_members()[0].second == valid->leaf_node);
  require(bob.merge(std::move(*received->commit)).has_value());
  require(bob.epoch() == epoch + 1 && alice.epoch() == epoch + 1);
  require(bob.epoch_authenticator() == alice.epoch_authenticator());
  require(bob.tree().tree_hash() == alice.tree().tree_hash());
  require_reads(alice, world.alice, {&bob});
  require_reads(bob, world.bob, {&alice});
  require_round_trip(alice);
  require_round_trip(bob);

  if (own_keys) {
    Storage storage;
    store_key_package_private(storage,
                              KeyPackagePrivate{world.joiner_init.private_key.clone(),
                                                world.joiner_leaf.private_key.clone(), *valid});
    auto joined = Group::join(storage, *out->welcome, GroupConfig{}, kNow);
    require(joined.has_value() && joined->signer == alice.own_leaf());
    Group& joiner = joined->group;
    require(joiner.own_leaf() == added && joiner.epoch() == alice.epoch() &&
            joiner.epoch_authenticator() == alice.epoch_authenticator());
    // The package is used up.
    require(!load_key_package_private(storage, valid->ref()).has_value());
    require_reads(joiner, world.joiner, {&alice, &bob});
    require_reads(alice, world.alice, {&joiner});
    require_round_trip(joiner);
  }
  return 0;
}
