// The ratchet tree's kept hashes against whole-tree recomputation, and the
// leaf signature check on a task pool against the serial one.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/concurrency/task_pool.h"
#include "core/mls/internal/vector_util.h"
#include "core/mls/tree.h"
#include "core/mls/treekem.h"

namespace orv::mls {

// RatchetTreeTestPeer reaches the kept hashes so a test can spoil one.
class RatchetTreeTestPeer {
 public:
  static bool is_kept(const RatchetTree& t, NodeIndex n) { return t.kept_[n].valid; }
  static void spoil(RatchetTree& t, NodeIndex n) { t.kept_[n].value[0] ^= 0x01; }
};

namespace {

namespace tm = tree_math;
using testing::hx;

const Bytes kGroupId(16, 0x33);

crypto::Ed25519KeyPair new_signer() {
  auto s = crypto::Ed25519KeyPair::generate();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// signed_leaf is a key-package leaf of a fresh HPKE key, signed by signer.
LeafNode signed_leaf(const crypto::Ed25519KeyPair& signer, uint8_t tag) {
  auto keys = hpke::generate_key_pair();
  EXPECT_TRUE(keys.has_value());
  LeafNode leaf;
  leaf.encryption_key.assign(keys->public_key.begin(), keys->public_key.end());
  leaf.signature_key.assign(signer.public_key().begin(), signer.public_key().end());
  leaf.credential = Credential::basic(Bytes{tag});
  leaf.capabilities = Capabilities::defaults();
  leaf.source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = Lifetime{0, UINT64_MAX};
  leaf.sign(signer, {}, 0);
  return leaf;
}

// Fresh is the same tree rebuilt from its nodes, so nothing is kept.
RatchetTree fresh_copy(const RatchetTree& t) {
  auto copy = RatchetTree::from_nodes(t.to_nodes());
  EXPECT_TRUE(copy.has_value());
  return std::move(*copy);
}

// expect_consistent compares what the tree keeps with a recomputation: the
// root, every kept node, and the hashes with unmerged leaves left out that
// parent hashes use, against a copy that keeps nothing.
void expect_consistent(const RatchetTree& t, bool deep) {
  EXPECT_EQ(t.tree_hash(), t.full_tree_hash());
  EXPECT_TRUE(t.check_kept_hashes().has_value());
  if (!deep) return;
  for (NodeIndex p = 1; p < t.n_nodes(); p += 2) {
    const ParentNode* node = t.parent_node(p);
    if (node == nullptr || node->unmerged_leaves.empty()) continue;
    const std::set<LeafIndex> unmerged(node->unmerged_leaves.begin(), node->unmerged_leaves.end());
    for (NodeIndex child : {tm::left(p), tm::right(p)}) {
      SCOPED_TRACE("parent " + std::to_string(p) + " child " + std::to_string(child));
      EXPECT_EQ(t.tree_hash_of(child, unmerged), fresh_copy(t).tree_hash_of(child, unmerged));
    }
  }
  EXPECT_EQ(t.verify_parent_hashes().has_value(), fresh_copy(t).verify_parent_hashes().has_value());
  EXPECT_TRUE(t.verify_parent_hashes().has_value());
}

// A random history of adds, removes, updates, blanked paths and commits
// (UpdatePaths made with real keys) on one tree. After every step the kept tree hash equals
// the whole-tree recomputation; every few steps the unmerged-leaf hashes and
// parent hashes are compared with a copy that keeps nothing. A copy taken
// midway must stay unaffected by later changes to the original.
TEST(TreeCacheTest, KeptHashesFollowRandomHistories) {
  struct Case {
    uint32_t seed;
    int steps;
    uint32_t max_leaves;
    const char* why;
  } cases[] = {
      {1, 60, 12, "small tree, growing and truncating often"},
      {2, 80, 40, "tree of several levels"},
      {3, 80, 24, "removals that empty the right half"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    std::mt19937 rng(k.seed);
    std::map<LeafIndex, crypto::Ed25519KeyPair> signers;
    signers.emplace(0, new_signer());
    RatchetTree tree = RatchetTree::with_leaf(signed_leaf(signers.at(0), 0));
    std::optional<RatchetTree> snapshot;
    Bytes snapshot_hash;
    GroupContext ctx;
    ctx.group_id = kGroupId;
    for (int step = 0; step < k.steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::vector<LeafIndex> occupied = tree.occupied_leaves();
      const LeafIndex some = occupied[rng() % occupied.size()];
      const uint32_t op = rng() % 5;
      if (op == 0 || (occupied.size() < 3 && op != 3)) {
        if (occupied.size() >= k.max_leaves) continue;
        auto signer = new_signer();
        const LeafIndex l = tree.add_leaf(signed_leaf(signer, static_cast<uint8_t>(step)));
        signers.insert_or_assign(l, std::move(signer));
      } else if (op == 1 && occupied.size() > 1) {
        tree.remove_leaf(some);
        signers.erase(some);
      } else if (op == 4) {
        // Blanking alone, as a commit does before it sets the new path.
        tree.blank_direct_path(some);
      } else if (op == 2) {
        LeafNode leaf = signed_leaf(signers.at(some), static_cast<uint8_t>(step));
        leaf.source = LeafNodeSource::kUpdate;
        leaf.lifetime = Lifetime{};
        leaf.sign(signers.at(some), kGroupId, some);
        tree.update_leaf(some, std::move(leaf));
      } else {
        ++ctx.epoch;
        auto path = create_update_path(tree, some, *tree.leaf(some), signers.at(some), ctx, {});
        ASSERT_TRUE(path.has_value()) << error_name(path.error());
        EXPECT_EQ(ctx.tree_hash, tree.full_tree_hash());
      }
      expect_consistent(tree, step % 8 == 7);
      if (step == k.steps / 2) {
        snapshot = tree;
        snapshot_hash = tree.full_tree_hash();
      }
    }
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->tree_hash(), snapshot_hash);
    expect_consistent(*snapshot, true);
    expect_consistent(tree, true);
  }
}

// A kept hash spoiled on purpose (as a missed invalidation would leave it)
// is what the full check finds, wherever in the tree it sits.
TEST(TreeCacheTest, SpoiledKeptHashIsCaughtByTheFullCheck) {
  auto cases = orv::testing::read_json("mls/tree-validation.json");
  const auto& c = cases[8];
  auto decoded = decode_all<RatchetTree>(hx(c["tree"]));
  ASSERT_TRUE(decoded.has_value());
  const Bytes want = decoded->full_tree_hash();
  const NodeIndex root = tm::root(decoded->n_leaves());
  struct Where {
    NodeIndex node;
    const char* why;
  } spots[] = {
      {0, "the first leaf"},
      {tm::left(root), "a parent below the root"},
      {decoded->n_nodes() - 1, "the last leaf"},
      {root, "the root itself"},
  };
  for (const auto& s : spots) {
    SCOPED_TRACE(s.why);
    RatchetTree t = *decoded;
    ASSERT_EQ(t.tree_hash(), want);
    ASSERT_TRUE(RatchetTreeTestPeer::is_kept(t, s.node));
    RatchetTreeTestPeer::spoil(t, s.node);
    EXPECT_EQ(t.check_kept_hashes().error(), Error::kInvalid);
    EXPECT_EQ(t.full_tree_hash(), want) << "the recomputation reads only the nodes";
    if (s.node == root) {
      EXPECT_NE(t.tree_hash(), want);
    }
  }
}

// A tree large enough for the parallel check, with one or two faults placed
// at its start, middle or end: the pool gives the serial answer, signatures
// before key uniqueness, whichever thread meets a fault first.
TEST(TreeCacheTest, ParallelLeafCheckGivesTheSerialResult) {
  constexpr uint32_t kLeaves = 150;
  std::vector<crypto::Ed25519KeyPair> signers;
  RatchetTree base;
  for (uint32_t i = 0; i < kLeaves; ++i) {
    signers.push_back(new_signer());
    LeafNode leaf = signed_leaf(signers.back(), static_cast<uint8_t>(i));
    if (i == 0) {
      base = RatchetTree::with_leaf(std::move(leaf));
    } else {
      base.add_leaf(std::move(leaf));
    }
  }
  // A blank slot in the middle, as removals leave.
  base.remove_leaf(70);
  struct Case {
    std::vector<LeafIndex> bad_signature;
    std::optional<std::pair<LeafIndex, LeafIndex>> same_key;  // second takes first's encryption key
    std::optional<Error> want;
    const char* why;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, "every leaf good"},
      {{0}, std::nullopt, Error::kBadSignature, "bad signature on the first leaf"},
      {{75}, std::nullopt, Error::kBadSignature, "bad signature in the middle"},
      {{kLeaves - 1}, std::nullopt, Error::kBadSignature, "bad signature on the last leaf"},
      {{}, std::pair<LeafIndex, LeafIndex>{3, kLeaves - 2}, Error::kInvalid, "a repeated encryption key"},
      {{kLeaves - 1}, std::pair<LeafIndex, LeafIndex>{0, 1}, Error::kBadSignature,
       "a late bad signature outranks an early repeated key"},
      {{20, 140}, std::nullopt, Error::kBadSignature, "two bad signatures in different chunks"},
  };
  conc::TaskPool pool(conc::TaskPool::Options{4, 8});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    RatchetTree t = base;
    for (LeafIndex l : k.bad_signature) {
      LeafNode leaf = *t.leaf(l);
      leaf.signature[5] ^= 0x20;
      t.set_node(tm::leaf_to_node(l), Node{std::move(leaf)});
    }
    if (k.same_key) {
      LeafNode leaf = *t.leaf(k.same_key->second);
      leaf.encryption_key = t.leaf(k.same_key->first)->encryption_key;
      leaf.sign(signers[k.same_key->second], {}, 0);
      t.set_node(tm::leaf_to_node(k.same_key->second), Node{std::move(leaf)});
    }
    auto serial = t.verify_leaves(kGroupId);
    auto parallel = t.verify_leaves(kGroupId, &pool);
    ASSERT_EQ(serial.has_value(), !k.want.has_value());
    ASSERT_EQ(parallel.has_value(), !k.want.has_value());
    if (k.want) {
      EXPECT_EQ(serial.error(), *k.want);
      EXPECT_EQ(parallel.error(), *k.want);
    }
  }
}

// Key uniqueness is decided on the keys' first eight bytes and whole keys
// are compared only where those tie; keys that share their heads, made to
// defeat that, must still get the whole-key answer.
TEST(TreeCacheTest, KeyUniquenessOnSharedHeads) {
  constexpr uint32_t kLeaves = 200;
  std::mt19937 rng(7);
  auto random_key = [&](size_t head_bytes_fixed) {
    Bytes k(32);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < head_bytes_fixed; ++i) k[i] = 0xab;
    return k;
  };
  auto leaf_with = [](Bytes enc, Bytes sig) {
    LeafNode leaf;
    leaf.encryption_key = std::move(enc);
    leaf.signature_key = std::move(sig);
    leaf.credential = Credential::basic(Bytes{1});
    leaf.capabilities = Capabilities::defaults();
    leaf.source = LeafNodeSource::kKeyPackage;
    leaf.lifetime = Lifetime{0, UINT64_MAX};
    return leaf;
  };
  enum class Twist {
    kNone,
    kSameEncryption,
    kSameSignature,
    kLeafAndParent,
    kSignatureIsOthersEncryption,
    kShortKeys
  };
  struct Case {
    size_t fixed_head;  // leading bytes every key shares
    Twist twist;
    bool unique;
    const char* why;
  } cases[] = {
      {0, Twist::kNone, true, "random keys"},
      {0, Twist::kSameEncryption, false, "two leaves, one encryption key"},
      {0, Twist::kSameSignature, false, "two leaves, one signature key"},
      {0, Twist::kLeafAndParent, false, "a leaf holds a parent node's key"},
      {0, Twist::kSignatureIsOthersEncryption, true, "the two kinds of key are apart"},
      {0, Twist::kShortKeys, true, "keys shorter than a head, one a prefix of the other"},
      {8, Twist::kNone, true, "every head equal, keys differ after it"},
      {8, Twist::kSameEncryption, false, "every head equal, one real repeat"},
      {8, Twist::kLeafAndParent, false, "every head equal, leaf and parent repeat"},
      {6, Twist::kSameSignature, false, "heads nearly equal, signature repeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RatchetTree t =
        RatchetTree::with_leaf(leaf_with(random_key(c.fixed_head), random_key(c.fixed_head)));
    for (uint32_t i = 1; i < kLeaves; ++i)
      t.add_leaf(leaf_with(random_key(c.fixed_head), random_key(c.fixed_head)));
    ParentNode parent;
    parent.encryption_key = random_key(c.fixed_head);
    t.set_node(tm::root(t.n_leaves()), Node{parent});
    auto change_leaf = [&](LeafIndex l, auto&& edit) {
      LeafNode leaf = *t.leaf(l);
      edit(leaf);
      t.set_node(tm::leaf_to_node(l), Node{std::move(leaf)});
    };
    switch (c.twist) {
      case Twist::kNone:
        break;
      case Twist::kSameEncryption:
        change_leaf(kLeaves - 1,
                    [&](LeafNode& l) { l.encryption_key = t.leaf(3)->encryption_key; });
        break;
      case Twist::kSameSignature:
        change_leaf(150, [&](LeafNode& l) { l.signature_key = t.leaf(151)->signature_key; });
        break;
      case Twist::kLeafAndParent:
        change_leaf(99, [&](LeafNode& l) { l.encryption_key = parent.encryption_key; });
        break;
      case Twist::kSignatureIsOthersEncryption:
        change_leaf(10, [&](LeafNode& l) { l.signature_key = t.leaf(11)->encryption_key; });
        break;
      case Twist::kShortKeys:
        change_leaf(20, [&](LeafNode& l) { l.encryption_key = Bytes{1, 2}; });
        change_leaf(21, [&](LeafNode& l) { l.encryption_key = Bytes{1, 2, 0}; });
        break;
    }
    EXPECT_EQ(t.check_unique_keys().has_value(), c.unique);
    // A copy rebuilt from the nodes alone gives the same answer.
    EXPECT_EQ(fresh_copy(t).check_unique_keys().has_value(), c.unique);
  }
}

}  // namespace
}  // namespace orv::mls
