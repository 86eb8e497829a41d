/*
 * Renews the keys on one member's path to the root and shares the new secrets with the rest of the
 * group. The creating side derives a chain of secrets from the leaf upwards, signs the new leaf
 * and seals the secrets to the other side of each path node. The applying side rebuilds the same
 * public tree, opens one secret and derives the rest of the chain from it. Both must reach the
 * same tree hash before sealing or opening, because the serialized context goes into the
 * encryption.
 */
#include "core/mls/treekem.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/crypto/random.h"

namespace orv::mls {

namespace tm = tree_math;

namespace {

// SealJob is one path secret sealed to one node of a copath resolution.
struct SealJob {
  // Index into both the path secrets and the filtered path. Several jobs share it when a copath
  // child resolves to more than one node.
  size_t path_index;
  NodeIndex recipient;
  // Starts as an error, so a job that was not run counts as a failure and not as an empty
  // ciphertext.
  Result<HpkeCiphertext, Error> result = Err(Error::kCrypto);
};

// seal_all runs the jobs, spread over a few threads of its own when there are
// many: each seal costs two X25519 operations, and a commit in a large group
// with blank parents seals to nearly every member. The threads are joined
// before it returns; when none can be started the jobs run here.
void seal_all(std::vector<SealJob>& jobs, const RatchetTree& tree, const std::vector<Secret>& secrets,
              const Bytes& ctx) {
  // Ranges given to different threads must not overlap: each job's result is written without a
  // lock, while the tree, secrets and context are just read. Recipients must be non-blank nodes,
  // as a resolution yields.
  auto run = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      SealJob& j = jobs[i];
      j.result = encrypt_with_label(tree.node(j.recipient)->encryption_key(), "UpdatePathNode", ctx,
                                    secrets[j.path_index]);
    }
  };
  constexpr size_t kPerThread = 16;
  // hardware_concurrency may return 0 when the number is unknown, so it is raised to 1.
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // A thread must have at least 16 jobs to be worth starting: 31 jobs give one worker and run
  // here, 40 give two if the hardware has them.
  const size_t workers = std::min<size_t>({4, hw, jobs.size() / kPerThread});
  if (workers <= 1) {
    run(0, jobs.size());
    return;
  }
  // Rounded up so that the chunks cover all jobs. With 50 jobs and 3 workers a chunk is 17, and
  // the ranges are 0-17, 17-34 and 34-50.
  const size_t chunk = (jobs.size() + workers - 1) / workers;
  std::vector<std::thread> threads;
  size_t rest = chunk;  // the first job no thread took
  for (size_t w = 1; w < workers; ++w) {
    const size_t begin = w * chunk;
    const size_t end = std::min(jobs.size(), begin + chunk);
    if (begin >= end) break;
    try {
      threads.emplace_back(run, begin, end);
      rest = end;
    } catch (const std::system_error&) {
      // Stopping at the first failure keeps the untaken jobs in one run from rest to the end.
      break;
    }
  }
  // This thread takes the first chunk, then whatever no thread took. If all threads started, rest
  // equals the job count and the second call does nothing.
  run(0, std::min(chunk, jobs.size()));
  run(std::min(rest, jobs.size()), jobs.size());
  for (auto& t : threads) t.join();
}

}  // namespace

void TreePrivateKeys::add_path_secret(NodeIndex n, ByteView path_secret) {
  // The key comes from a secret with its own label, apart from the "path" label that leads to the
  // next node's secret.
  Secret node_secret = derive_secret(path_secret, "node");
  keys.insert_or_assign(n, derive_key_pair(node_secret).private_key);
}

TreePrivateKeys TreePrivateKeys::clone() const {
  TreePrivateKeys t;
  for (const auto& [n, k] : keys) t.keys.emplace(n, k.clone());
  return t;
}

void TreePrivateKeys::encode(Writer& w) const {
  w.u32(static_cast<uint32_t>(keys.size()));
  // The map yields nodes in ascending order, so equal key sets encode to equal bytes. Keys have no
  // length prefix because decode reads a fixed size.
  for (const auto& [n, k] : keys) {
    w.u32(n);
    w.raw(k);
  }
}

Result<TreePrivateKeys, Error> TreePrivateKeys::decode(Reader& r) {
  TreePrivateKeys t;
  const uint32_t count = ORV_TRY(r.u32());
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = ORV_TRY(r.u32());
    // If a node occurs twice, the later key replaces the earlier one.
    t.keys.insert_or_assign(n, hpke::PrivateKey::from(ORV_TRY(r.raw(hpke::kSecretKeySize))));
  }
  return t;
}

Result<CreatedPath, Error> create_update_path(RatchetTree& tree, LeafIndex self, const LeafNode& leaf_template,
                                              const crypto::Ed25519KeyPair& signer, GroupContext& context,
                                              const std::set<LeafIndex>& excluded, const Secret* leaf_secret) {
  if (self >= tree.n_leaves() || tree.leaf(self) == nullptr) return Err(Error::kInvalid);
  Secret secret;
  if (leaf_secret != nullptr) {
    secret = leaf_secret->clone();
  } else {
    auto r = crypto::random_secret<kHashSize>();
    if (!r) return Err(Error::kCrypto);
    secret = std::move(*r);
  }
  CreatedPath out;
  out.filtered_path = tree.filtered_direct_path(self);
  // The whole direct path is blanked, but just the filtered nodes get new keys below. The others
  // stay blank.
  tree.blank_direct_path(self);

  const NodeIndex leaf_node = tm::leaf_to_node(self);
  out.private_keys.add_path_secret(leaf_node, secret);
  const hpke::PublicKey leaf_pub = hpke::public_key_of(out.private_keys.keys.at(leaf_node));

  // Each step hashes the previous secret, so whoever learns one node's secret can derive those
  // above it but not those below. With two filtered nodes the third step is the commit secret;
  // with none, the commit secret follows directly from the leaf secret.
  Secret current = secret.clone();
  for (NodeIndex n : out.filtered_path) {
    current = derive_secret(current, "path");
    out.path_secrets.push_back(current.clone());
    out.private_keys.add_path_secret(n, current);
    ParentNode p;
    const hpke::PublicKey pub = hpke::public_key_of(out.private_keys.keys.at(n));
    p.encryption_key.assign(pub.begin(), pub.end());
    tree.set_node(n, Node{std::move(p)});
  }
  out.commit_secret = derive_secret(current, "path");

  LeafNode leaf = leaf_template;
  leaf.encryption_key.assign(leaf_pub.begin(), leaf_pub.end());
  leaf.source = LeafNodeSource::kCommit;
  leaf.lifetime = Lifetime{};
  leaf.parent_hash.clear();
  tree.set_node(leaf_node, Node{leaf});
  // The order is fixed: the leaf's parent hash depends on the new parent keys, the signature
  // covers that hash, and the tree hash covers the signed leaf. Hence the leaf is stored again
  // after signing and before the tree hash is taken.
  leaf.parent_hash = tree.set_path_parent_hashes(self);
  leaf.sign(signer, context.group_id, self);
  tree.set_node(leaf_node, Node{leaf});

  context.tree_hash = tree.tree_hash();
  const Bytes ctx = context.serialize();

  out.path.leaf_node = std::move(leaf);
  std::vector<SealJob> jobs;
  for (size_t i = 0; i < out.filtered_path.size(); ++i) {
    // Recipients are on the side of the path node away from self. In a tree of 4 leaves with self
    // at leaf 0, the secret of node 3 goes to node 5, or to leaf nodes 4 and 6 if 5 is blank.
    for (NodeIndex r : tree.resolution(tree.copath_child_of(out.filtered_path[i], self), excluded)) {
      jobs.push_back(SealJob{i, r});
    }
  }
  seal_all(jobs, tree, out.path_secrets, ctx);
  for (size_t i = 0; i < out.filtered_path.size(); ++i) {
    UpdatePathNode un;
    un.encryption_key = std::as_const(tree).parent_node(out.filtered_path[i])->encryption_key;
    out.path.nodes.push_back(std::move(un));
  }
  // Jobs were queued in path order and, within a node, in resolution order. Threads fill results
  // in place, so ciphertext positions still match the slots the receiver computes.
  for (SealJob& j : jobs) {
    if (!j.result) return Err(j.result.error());
    out.path.nodes[j.path_index].encrypted_path_secret.push_back(std::move(*j.result));
  }
  return out;
}

// An error may leave tree and context already changed, while keys is touched only after the last
// check has passed.
Result<AppliedPath, Error> apply_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                             GroupContext& context, const std::set<LeafIndex>& excluded,
                                             LeafIndex self, TreePrivateKeys& keys) {
  if (sender >= tree.n_leaves() || tree.leaf(sender) == nullptr || sender == self) return Err(Error::kInvalid);
  const LeafNode& leaf = path.leaf_node;
  if (leaf.source != LeafNodeSource::kCommit) return Err(Error::kInvalid);
  ORV_TRY(leaf.verify(context.group_id, sender));

  const std::vector<NodeIndex> filtered = tree.filtered_direct_path(sender);
  if (filtered.size() != path.nodes.size()) return Err(Error::kInvalid);

  // Merge the path into the tree.
  tree.blank_direct_path(sender);
  for (size_t i = 0; i < filtered.size(); ++i) {
    ParentNode p;
    p.encryption_key = path.nodes[i].encryption_key;
    tree.set_node(filtered[i], Node{std::move(p)});
  }
  tree.set_node(tm::leaf_to_node(sender), Node{leaf});
  // The parent hash computed from the received public keys must equal the one the sender signed in
  // its leaf, which ties those keys to the signature.
  if (tree.set_path_parent_hashes(sender) != leaf.parent_hash) return Err(Error::kInvalid);
  context.tree_hash = tree.tree_hash();
  const Bytes ctx = context.serialize();

  // The lowest node of the sender's path above self is where self's secret
  // was sealed, to the node of self's side that self holds a key for.
  const NodeIndex self_node = tm::leaf_to_node(self);
  size_t at = filtered.size();
  // The path runs upwards, so the first match is the lowest. With sender leaf 0, self leaf 3 and
  // path nodes 1 and 3, node 1 covers 0 to 2 and misses node 6, so at becomes 1.
  for (size_t i = 0; i < filtered.size(); ++i) {
    if (tm::is_in_subtree(filtered[i], self_node)) {
      at = i;
      break;
    }
  }
  if (at == filtered.size()) return Err(Error::kInvalid);
  const std::vector<NodeIndex> res = tree.resolution(tree.copath_child_of(filtered[at], sender), excluded);
  if (res.size() != path.nodes[at].encrypted_path_secret.size()) return Err(Error::kInvalid);
  size_t slot = res.size();
  for (size_t j = 0; j < res.size(); ++j) {
    // The slot is a position in the resolution, so excluded must be the same set the sender used.
    if (keys.keys.count(res[j])) {
      slot = j;
      break;
    }
  }
  if (slot == res.size()) return Err(Error::kNotFound);
  SecretBuffer opened = ORV_TRY(decrypt_with_label(keys.keys.at(res[slot]), "UpdatePathNode", ctx,
                                                   path.nodes[at].encrypted_path_secret[slot]));
  if (opened.size() != kHashSize) return Err(Error::kInvalid);

  AppliedPath out;
  out.path_secret = Secret::from(opened);
  out.decrypted_at = filtered[at];
  TreePrivateKeys fresh;
  Secret current = out.path_secret.clone();
  for (size_t i = at; i < filtered.size(); ++i) {
    // The opened secret already belongs to the node at this index, so derivation starts one node
    // higher.
    if (i > at) current = derive_secret(current, "path");
    fresh.add_path_secret(filtered[i], current);
    const hpke::PublicKey pub = hpke::public_key_of(fresh.keys.at(filtered[i]));
    // Each derived public key must match the one in the path. Otherwise self would hold private
    // keys that do not fit the tree.
    if (!std::equal(pub.begin(), pub.end(), path.nodes[i].encryption_key.begin(), path.nodes[i].encryption_key.end())) {
      return Err(Error::kInvalid);
    }
  }
  out.commit_secret = derive_secret(current, "path");

  // Keys of the sender's old direct path are gone with those nodes.
  for (NodeIndex n : tm::direct_path(tm::leaf_to_node(sender), tree.n_leaves())) keys.keys.erase(n);
  // Just nodes from the common ancestor upwards regain a key. Nodes left blank by the filtering
  // keep none, since the loop above erased the full direct path.
  for (auto& [n, k] : fresh.keys) keys.keys.insert_or_assign(n, std::move(k));
  return out;
}

}  // namespace orv::mls
