// The ratchet tree: leaves and parent nodes, tree hashes, parent hashes,
// resolutions, unmerged leaves, adding, updating, removing and truncating.
//
// The tree always spans a power-of-two number of leaves; the nodes beyond the
// last non-blank leaf are blank and are left out of its encoding.
//
// Each node's tree hash is kept once computed, and every change clears the
// kept hashes of the changed node and its ancestors only, so a commit hashes
// O(log n) nodes plus the changed leaves instead of the whole tree. A tree
// freshly decoded (a Welcome's, a loaded state's) has nothing kept: its first
// tree_hash() is a whole-tree computation.
//
// Copies share their nodes: a node is never changed in place but replaced
// by a changed copy, so copying a tree for the next epoch costs one pointer
// per node, not a copy of every leaf. Each node keeps its encoding, made
// the first time it is needed, which the tree's encoding and its hashes
// reuse; a tree that is loaded and never hashed or sent encodes nothing.
// Trees that share nodes may live and change on different threads: a
// shared node is only read, and its count is atomic.
//
// A tree is a value owned by one group epoch and is not thread-safe. Because
// the hash functions fill that cache, even const calls must not overlap on
// one tree; reading nodes (node(), leaf(), verifying leaf signatures) from
// several threads at once is safe while nothing changes the tree.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/mls/messages.h"
#include "core/mls/suite.h"
#include "core/mls/tree_math.h"

namespace orv::conc {
class TaskPool;
}

namespace orv::mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class RatchetTree {
 public:
  RatchetTree() = default;
  // with_leaf is a one-member tree.
  static RatchetTree with_leaf(LeafNode leaf);
  // from_nodes takes the ratchet_tree list: refused when empty, when it ends
  // in a blank node, when it has an even length, or when a leaf position
  // holds a parent node or the other way round.
  static Result<RatchetTree, Error> from_nodes(NodeList nodes);
  static Result<RatchetTree, Error> decode(Reader& r);
  // to_nodes is the list without trailing blanks, as sent in a Welcome.
  NodeList to_nodes() const;
  void encode(Writer& w) const;
  // encoded_nodes is the number of nodes encode() lists: all but the
  // trailing blanks. encode_nodes appends the list entries of nodes [begin,
  // end) exactly as encode() writes them (1 | node, or 0 for a blank), so
  // that the list can be kept in pieces.
  NodeIndex encoded_nodes() const;
  void encode_nodes(Writer& w, NodeIndex begin, NodeIndex end) const;

  uint32_t n_leaves() const { return static_cast<uint32_t>((nodes_.size() + 1) / 2); }
  uint32_t n_nodes() const { return static_cast<uint32_t>(nodes_.size()); }
  // node is the node at n, or nullptr when blank; the pointer stays valid
  // until the tree changes that node.
  const Node* node(NodeIndex n) const { return nodes_[n] ? &nodes_[n]->node : nullptr; }
  bool is_blank(NodeIndex n) const { return nodes_[n] == nullptr; }
  // leaf gives the leaf node of a leaf index, or nullptr when blank or out of
  // range.
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent_node(NodeIndex n) const;
  std::vector<LeafIndex> occupied_leaves() const;

  // tree_hash is the hash of the whole tree; tree_hash_of one subtree, with
  // the given leaves treated as blank and dropped from unmerged lists.
  // Both use and fill the kept hashes; a subtree holding an excluded leaf is
  // rehashed along the excluded leaves' paths only.
  Bytes tree_hash() const;
  Bytes tree_hash_of(NodeIndex n, const std::set<LeafIndex>& excluded = {}) const;
  // full_tree_hash recomputes the tree hash from the nodes alone, reading and
  // writing nothing kept.
  Bytes full_tree_hash() const;
  // check_kept_hashes recomputes every node and compares each kept hash with
  // it: kInvalid when one differs, which means a change slipped past the
  // invalidation.
  Result<void, Error> check_kept_hashes() const;
  // resolution lists the non-blank nodes that cover a subtree, skipping the
  // excluded leaves.
  std::vector<NodeIndex> resolution(NodeIndex n, const std::set<LeafIndex>& excluded = {}) const;
  // filtered_direct_path drops the direct-path nodes whose copath child has an
  // empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex l) const;
  // copath_child_of is the child of ancestor p that does not lie towards l.
  NodeIndex copath_child_of(NodeIndex p, LeafIndex l) const;

  // parent_hash is ParentHash(P, S) with S the child of P away from the
  // path, using the original tree hash of S (P's unmerged leaves excluded).
  Bytes parent_hash(NodeIndex p, NodeIndex sibling) const;
  // set_path_parent_hashes fills the parent_hash of each node of the filtered
  // direct path of l top-down and returns the value due in the leaf.
  Bytes set_path_parent_hashes(LeafIndex l);
  // verify_parent_hashes checks that every non-blank parent node is
  // parent-hash valid; kInvalid otherwise.
  Result<void, Error> verify_parent_hashes() const;
  // verify_leaves checks each leaf's signature (kBadSignature) and that no
  // encryption or signature key appears twice (kInvalid). With a pool and a
  // large tree the signatures are checked on up to the pool's core workers at
  // once, the calling thread taking part; the result, and the first error in
  // leaf order, are the serial check's. The tree must not change meanwhile.
  Result<void, Error> verify_leaves(ByteView group_id, conc::TaskPool* pool = nullptr) const;
  // check_unique_keys is the key-uniqueness half of verify_leaves alone, for
  // trees whose leaves were each checked when they came in.
  Result<void, Error> check_unique_keys() const;

  // add_leaf puts a leaf into the leftmost blank slot (growing the tree when
  // full) and records it as unmerged in the parent nodes above it.
  LeafIndex add_leaf(LeafNode leaf);
  // update_leaf replaces a leaf and blanks its direct path.
  void update_leaf(LeafIndex l, LeafNode leaf);
  // remove_leaf blanks a leaf and its direct path, then truncates.
  void remove_leaf(LeafIndex l);
  void blank_direct_path(LeafIndex l);
  void set_node(NodeIndex n, Node node);
  void truncate();

  // Trees are equal when their nodes are; what is kept is not compared.
  bool operator==(const RatchetTree& o) const;

 private:
  friend class RatchetTreeTestPeer;  // tests corrupt kept hashes on purpose
  using Digest = std::array<uint8_t, kHashSize>;
  // StoredNode is a node with its encoding (Node::encode), shared between
  // copies of the tree and never changed once made. The encoding is made
  // once, by whichever thread first asks for it.
  struct StoredNode {
    explicit StoredNode(Node n) : node(std::move(n)) {}
    const Bytes& encoding() const;
    Node node;

   private:
    mutable std::once_flag once_;
    mutable Bytes encoding_;
  };
  struct KeptHash {
    Digest value{};
    bool valid = false;
  };

  void grow();
  // KeyHeads holds the first eight bytes of a node's encryption key and, for
  // a leaf, of its signature key, read as big-endian integers.
  struct KeyHeads {
    uint64_t encryption = 0;
    uint64_t signature = 0;
  };
  static KeyHeads heads_of(const Node& node);
  Result<void, Error> check_unique_keys_sorted() const;
  // put_node replaces node n (null blanks it) and drops the kept hashes
  // above it.
  void put_node(NodeIndex n, std::optional<Node> node);
  // edit_parent replaces the parent node at n with a copy changed by edit;
  // false when n holds no parent node.
  template <typename F>
  bool edit_parent(NodeIndex n, F&& edit);
  // changed drops the kept hashes of n and of every ancestor of n.
  void changed(NodeIndex n);
  void resize_nodes(size_t size);
  bool subtree_empty(NodeIndex n) const;
  Digest hash_node(NodeIndex n, const std::set<LeafIndex>& excluded) const;
  Digest hash_node_fresh(NodeIndex n) const;
  Digest hash_one(NodeIndex n, const std::set<LeafIndex>& excluded, const Digest* left, const Digest* right) const;
  // Null for a blank node. Shared with copies of the tree, so never written
  // through: a change puts in a new node.
  std::vector<std::shared_ptr<const StoredNode>> nodes_;
  mutable std::vector<KeptHash> kept_;  // one per node, same length as nodes_
  // One per node, same length as nodes_; meaningless for blank nodes. Kept
  // side by side so that the uniqueness check reads no node at all unless
  // two heads are equal.
  std::vector<KeyHeads> heads_;
};

}  // namespace orv::mls
