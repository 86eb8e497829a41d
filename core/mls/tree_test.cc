/*
 * Checks RatchetTree from its encoded form through hashing, verification and the three membership
 * operations. Vectors give the expected bytes, hashes and resolutions. The negative tests damage a
 * copy of a good tree, or its node list, and expect a refusal.
 */
#include "core/mls/tree.h"

#include <gtest/gtest.h>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;
using testing::str;

Result<RatchetTree, Error> tree_from(const Bytes& b) { return decode_all<RatchetTree>(b); }

Bytes encode_tree(const RatchetTree& t) {
  Writer w;
  t.encode(w);
  return w.bytes();
}

TEST(TreeTest, ValidationVectors) {
  auto cases = orv::testing::read_json("mls/tree-validation.json");
  ASSERT_EQ(cases.size(), 14u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    auto tree = tree_from(hx(c["tree"]));
    ASSERT_TRUE(tree.has_value()) << error_name(tree.error());
    // Encoding the decoded tree must give back the input bytes, which shows that decoding lost
    // nothing before the hashes are compared.
    EXPECT_EQ(hex_encode(encode_tree(*tree)), str(c["tree"]));
    ASSERT_EQ(tree->n_nodes(), c["tree_hashes"].size());
    for (NodeIndex n = 0; n < tree->n_nodes(); ++n) {
      SCOPED_TRACE("node " + std::to_string(n));
      EXPECT_EQ(hex_encode(tree->tree_hash_of(n)), str(c["tree_hashes"][n]));
      std::vector<NodeIndex> want = c["resolutions"][n].get<std::vector<NodeIndex>>();
      // The order of the resolution matters as well as its content: an UpdatePath matches
      // ciphertexts to recipients by their position in this list.
      EXPECT_EQ(tree->resolution(n), want);
    }
    EXPECT_TRUE(tree->verify_parent_hashes().has_value());
    auto leaves = tree->verify_leaves(hx(c["group_id"]));
    EXPECT_TRUE(leaves.has_value()) << error_name(leaves.error());
  }
}

TEST(TreeTest, TamperedParentHashAndSignatureAreRefused) {
  auto cases = orv::testing::read_json("mls/tree-validation.json");
  // The largest case has parent nodes with parent hashes.
  const auto& c = cases[8];
  auto tree = tree_from(hx(c["tree"]));
  ASSERT_TRUE(tree.has_value());
  bool tampered_one = false;
  // Parent nodes sit at odd indices, hence the start at 1 and the step of 2. Blank ones come back
  // as null and have nothing to damage.
  for (NodeIndex n = 1; n < tree->n_nodes(); n += 2) {
    if (tree->parent_node(n) == nullptr) continue;
    RatchetTree bad = *tree;
    ParentNode spoiled = *tree->parent_node(n);
    // The extra byte makes the stored parent hash differ from any value computed for it.
    spoiled.parent_hash.push_back(0);
    bad.set_node(n, Node{spoiled});
    EXPECT_FALSE(bad.verify_parent_hashes().has_value()) << "node " << n;
    // A second copy of the good tree is used, so a failure here comes from the changed key alone
    // and not from the longer parent hash above.
    RatchetTree bad_key = *tree;
    spoiled = *tree->parent_node(n);
    spoiled.encryption_key[0] ^= 1;
    bad_key.set_node(n, Node{spoiled});
    EXPECT_FALSE(bad_key.verify_parent_hashes().has_value()) << "node " << n;
    // Without this flag the test would also pass on a tree whose parent nodes are all blank,
    // having checked nothing.
    tampered_one = true;
  }
  EXPECT_TRUE(tampered_one);
  const LeafIndex first = tree->occupied_leaves().front();
  LeafNode changed = *tree->leaf(first);
  // Just the signature changes and the signed content stays as it was, so the expected error is
  // the one for a bad signature.
  changed.signature[0] ^= 1;
  RatchetTree bad_sig = *tree;
  bad_sig.set_node(tree_math::leaf_to_node(first), Node{changed});
  EXPECT_EQ(bad_sig.verify_leaves(hx(c["group_id"])).error(), Error::kBadSignature);
  // The same leaf signed for another group does not verify either.
  EXPECT_FALSE(tree->verify_leaves(Bytes{1, 2, 3}).has_value());
}

TEST(TreeTest, RefusesMalformedNodeLists) {
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"00", "no nodes"},
      {"0100", "only a blank node"},
      {"020100", "ends in a blank node"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_FALSE(tree_from(orv::testing::unhex(k.hex)).has_value());
  }
  // A parent node in a leaf position.
  auto valid = orv::testing::read_json("mls/tree-validation.json")[0];
  auto tree = tree_from(hx(valid["tree"]));
  ASSERT_TRUE(tree.has_value());
  NodeList nodes = tree->to_nodes();
  nodes[0] = Node{ParentNode{}};
  EXPECT_FALSE(RatchetTree::from_nodes(nodes).has_value());
  nodes = tree->to_nodes();
  // A tree of n leaves has 2n - 1 nodes, an odd number, so one more entry makes the length
  // impossible. The added entry is also blank, and a list may not end in a blank node.
  nodes.push_back(std::nullopt);
  EXPECT_FALSE(RatchetTree::from_nodes(nodes).has_value()) << "even length";
}

TEST(TreeTest, OperationVectors) {
  auto cases = orv::testing::read_json("mls/tree-operations.json");
  ASSERT_EQ(cases.size(), 5u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    auto tree = tree_from(hx(c["tree_before"]));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(hex_encode(tree->tree_hash()), str(c["tree_hash_before"]));
    auto proposal = decode_all<Proposal>(hx(c["proposal"]));
    ASSERT_TRUE(proposal.has_value());
    // Just the update needs the sender, since it replaces the sender's own leaf. An add is not
    // told a position, and a remove names its leaf in the proposal.
    const LeafIndex sender = c["proposal_sender"];
    if (auto* add = std::get_if<AddProposal>(&proposal->value)) {
      tree->add_leaf(add->key_package.leaf_node);
    } else if (auto* upd = std::get_if<UpdateProposal>(&proposal->value)) {
      tree->update_leaf(sender, upd->leaf_node);
    } else if (auto* rem = std::get_if<RemoveProposal>(&proposal->value)) {
      tree->remove_leaf(rem->removed);
    } else {
      FAIL() << "unexpected proposal";
    }
    // The bytes show that the right nodes were set or blanked, and the hash that follows shows
    // that no stale value survived the edit.
    EXPECT_EQ(hex_encode(encode_tree(*tree)), str(c["tree_after"]));
    EXPECT_EQ(hex_encode(tree->tree_hash()), str(c["tree_hash_after"]));
  }
}

}  // namespace
}  // namespace orv::mls
