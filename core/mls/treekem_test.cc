/*
 * Runs TreeKEM from the receivers' side and from the sender's side. Published paths must give the
 * published secrets and tree hash for each receiver. Paths made here have random secrets, so they
 * are judged by whether sender and receivers agree. The last test damages a good path in several
 * ways and expects each to be refused.
 */
#include "core/mls/treekem.h"

#include <gtest/gtest.h>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;
using testing::str;

// One member's private state from the vectors: its position, the node keys it holds and the
// private key it signs with.
struct Member {
  LeafIndex leaf;
  TreePrivateKeys keys;
  Bytes signature_priv;
};

std::vector<Member> members_of(const nlohmann::json& c) {
  std::vector<Member> out;
  for (const auto& lp : c["leaves_private"]) {
    Member m;
    m.leaf = lp["index"];
    // The leaf's private key is given directly, while keys of parent nodes are derived from their
    // path secrets, the same way a real member gets them.
    m.keys.keys.emplace(tree_math::leaf_to_node(m.leaf), hpke::PrivateKey::from(hx(lp["encryption_priv"])));
    for (const auto& ps : lp["path_secrets"]) m.keys.add_path_secret(ps["node"], hx(ps["path_secret"]));
    m.signature_priv = hx(lp["signature_priv"]);
    out.push_back(std::move(m));
  }
  return out;
}

// The tree hash is left unset on purpose: creating or applying a path fills it in from the changed
// tree.
GroupContext context_of(const nlohmann::json& c) {
  GroupContext g;
  g.group_id = hx(c["group_id"]);
  g.epoch = c["epoch"];
  g.confirmed_transcript_hash = hx(c["confirmed_transcript_hash"]);
  return g;
}

TEST(TreeKemTest, PublishedVectors) {
  auto cases = orv::testing::read_json("mls/treekem.json");
  ASSERT_EQ(cases.size(), 11u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    auto tree = decode_all<RatchetTree>(hx(c["ratchet_tree"]));
    ASSERT_TRUE(tree.has_value());
    std::vector<Member> members = members_of(c);
    // Every private key a member holds matches the tree's public key.
    for (const auto& m : members) {
      for (const auto& [n, k] : m.keys.keys) {
        // Checking this first separates bad test input or key derivation from faults in applying a
        // path.
        auto pub = hpke::public_key_of(k);
        ASSERT_NE(tree->node(n), nullptr);
        EXPECT_EQ(hex_encode(pub), hex_encode(tree->node(n)->encryption_key())) << "node " << n;
      }
    }
    for (const auto& up : c["update_paths"]) {
      const LeafIndex sender = up["sender"];
      SCOPED_TRACE("sender " + std::to_string(sender));
      auto path = decode_all<UpdatePath>(hx(up["update_path"]));
      ASSERT_TRUE(path.has_value());
      for (const auto& m : members) {
        // A sender cannot apply its own path; apply_update_path returns kInvalid when sender and
        // self are the same.
        if (m.leaf == sender) continue;
        SCOPED_TRACE("receiver " + std::to_string(m.leaf));
        // Applying a path changes the tree, the context and the keys, so each receiver starts from
        // its own copies.
        RatchetTree t = *tree;
        GroupContext ctx = context_of(c);
        TreePrivateKeys keys = m.keys.clone();
        auto applied = apply_update_path(t, sender, *path, ctx, {}, m.leaf, keys);
        ASSERT_TRUE(applied.has_value()) << error_name(applied.error());
        // The expected secrets are listed by receiver leaf index, not by path node, since
        // receivers under different path nodes open different secrets.
        EXPECT_EQ(hex_encode(applied->path_secret), str(up["path_secrets"][m.leaf]));
        EXPECT_EQ(hex_encode(applied->commit_secret), str(up["commit_secret"]));
        EXPECT_EQ(hex_encode(t.tree_hash()), str(up["tree_hash_after"]));
      }

      // A fresh path from the same sender is processed by every other member
      // alike.
      const Member* s = nullptr;
      for (const auto& m : members) {
        if (m.leaf == sender) s = &m;
      }
      // Without the sender's private entry there is no key to sign a new leaf with, so just the
      // published path is tested.
      if (s == nullptr) continue;
      auto signer = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(s->signature_priv));
      RatchetTree st = *tree;
      GroupContext sctx = context_of(c);
      // The sender's present leaf serves as the template and no leaf secret is passed, so the path
      // differs on each run.
      auto created = create_update_path(st, sender, *tree->leaf(sender), signer, sctx, {});
      ASSERT_TRUE(created.has_value()) << error_name(created.error());
      EXPECT_TRUE(st.verify_parent_hashes().has_value());
      for (const auto& m : members) {
        if (m.leaf == sender) continue;
        SCOPED_TRACE("fresh path, receiver " + std::to_string(m.leaf));
        RatchetTree t = *tree;
        GroupContext ctx = context_of(c);
        TreePrivateKeys keys = m.keys.clone();
        auto applied = apply_update_path(t, sender, created->path, ctx, {}, m.leaf, keys);
        ASSERT_TRUE(applied.has_value()) << error_name(applied.error());
        // The receiver derives the commit secret from the one path secret it opened, the sender
        // from its leaf secret. Equality shows that both followed the same chain.
        EXPECT_EQ(applied->commit_secret, created->commit_secret);
        EXPECT_EQ(t.tree_hash(), st.tree_hash());
        // Comparing whole contexts also covers the tree hash that each side filled in by itself.
        EXPECT_EQ(ctx, sctx);
      }
    }
  }
}

TEST(TreeKemTest, TamperedPathsAreRefused) {
  auto c = orv::testing::read_json("mls/treekem.json")[1];
  auto tree = decode_all<RatchetTree>(hx(c["ratchet_tree"]));
  ASSERT_TRUE(tree.has_value());
  std::vector<Member> members = members_of(c);
  const auto& up = c["update_paths"][0];
  const LeafIndex sender = up["sender"];
  auto path = decode_all<UpdatePath>(hx(up["update_path"]));
  ASSERT_TRUE(path.has_value());
  const Member* receiver = nullptr;
  for (const auto& m : members) {
    // Any member but the sender will do; the loop ends with the last one.
    if (m.leaf != sender) receiver = &m;
  }
  ASSERT_NE(receiver, nullptr);
  // The cases stop at different checks. The changed leaf fails its signature, the dropped node
  // fails the length comparison, the swapped key no longer fits the signed parent hash, and the
  // flipped ciphertext fails to decrypt.
  struct Case {
    const char* why;
    std::function<void(UpdatePath&)> change;
  } cases[] = {
      {"parent hash of the leaf changed (signature no longer matches)",
       [](UpdatePath& p) { p.leaf_node.parent_hash[0] ^= 1; }},
      {"a node's public key swapped", [](UpdatePath& p) { p.nodes.back().encryption_key[0] ^= 1; }},
      {"a node dropped", [](UpdatePath& p) { p.nodes.pop_back(); }},
      {"a ciphertext bit flipped",
       [](UpdatePath& p) {
         // All ciphertexts are changed because the receiver opens just one, and which one depends
         // on its place in the tree.
         for (auto& n : p.nodes) {
           for (auto& ct : n.encrypted_path_secret) ct.ciphertext[0] ^= 1;
         }
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    UpdatePath bad = *path;
    k.change(bad);
    RatchetTree t = *tree;
    GroupContext ctx = context_of(c);
    TreePrivateKeys keys = receiver->keys.clone();
    // Only the refusal is checked, not the error code. Fresh copies keep one case from affecting
    // the next.
    EXPECT_FALSE(apply_update_path(t, sender, bad, ctx, {}, receiver->leaf, keys).has_value());
  }
}

}  // namespace
}  // namespace orv::mls
