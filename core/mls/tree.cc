#include "core/mls/tree.h"

#include <algorithm>

namespace orv::mls {

namespace tm = tree_math;

RatchetTree RatchetTree::with_leaf(LeafNode leaf) {
  RatchetTree t;
  t.nodes_.emplace_back(Node{std::move(leaf)});
  return t;
}

Result<RatchetTree, Error> RatchetTree::from_nodes(NodeList nodes) {
  if (nodes.empty() || !nodes.back().has_value() || nodes.size() % 2 == 0) return Err(Error::kInvalid);
  if (nodes.size() > tm::node_width(uint32_t{1} << 30)) return Err(Error::kInvalid);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] && nodes[i]->is_leaf() != tm::is_leaf(static_cast<NodeIndex>(i))) return Err(Error::kInvalid);
  }
  RatchetTree t;
  t.nodes_ = std::move(nodes);
  // Pad to the full width of the next power of two.
  uint32_t leaves = 1;
  while (leaves < t.n_leaves()) leaves *= 2;
  t.nodes_.resize(tm::node_width(leaves));
  // Unmerged leaves must lie below their parent and be real leaves.
  for (NodeIndex n = 1; n < t.nodes_.size(); n += 2) {
    const ParentNode* p = t.parent_node(n);
    if (p == nullptr) continue;
    for (LeafIndex l : p->unmerged_leaves) {
      if (l >= t.n_leaves() || !tm::is_in_subtree(n, tm::leaf_to_node(l)) || t.leaf(l) == nullptr) {
        return Err(Error::kInvalid);
      }
    }
  }
  return t;
}

Result<RatchetTree, Error> RatchetTree::decode(Reader& r) {
  NodeList nodes = ORV_TRY(decode_node_list(r));
  return from_nodes(std::move(nodes));
}

NodeList RatchetTree::to_nodes() const {
  NodeList out = nodes_;
  while (!out.empty() && !out.back().has_value()) out.pop_back();
  return out;
}

void RatchetTree::encode(Writer& w) const { encode_node_list(w, to_nodes()); }

const LeafNode* RatchetTree::leaf(LeafIndex l) const {
  const NodeIndex n = tm::leaf_to_node(l);
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return &nodes_[n]->leaf();
}

const ParentNode* RatchetTree::parent_node(NodeIndex n) const {
  if (n >= nodes_.size() || !nodes_[n] || nodes_[n]->is_leaf()) return nullptr;
  return &nodes_[n]->parent();
}

ParentNode* RatchetTree::parent_node(NodeIndex n) {
  if (n >= nodes_.size() || !nodes_[n] || nodes_[n]->is_leaf()) return nullptr;
  return &nodes_[n]->parent();
}

std::vector<LeafIndex> RatchetTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  for (LeafIndex l = 0; l < n_leaves(); ++l) {
    if (leaf(l) != nullptr) out.push_back(l);
  }
  return out;
}

Bytes RatchetTree::hash_node(NodeIndex n, const std::set<LeafIndex>& excluded) const {
  Writer w;
  if (tm::is_leaf(n)) {
    const LeafIndex l = tm::node_to_leaf(n);
    w.u8(1);
    w.u32(l);
    if (nodes_[n] && !excluded.count(l)) {
      w.u8(1);
      nodes_[n]->leaf().encode(w);
    } else {
      w.u8(0);
    }
  } else {
    w.u8(2);
    if (nodes_[n]) {
      w.u8(1);
      if (excluded.empty()) {
        nodes_[n]->parent().encode(w);
      } else {
        ParentNode p = nodes_[n]->parent();
        std::erase_if(p.unmerged_leaves, [&](LeafIndex l) { return excluded.count(l) > 0; });
        p.encode(w);
      }
    } else {
      w.u8(0);
    }
    w.opaque(hash_node(tm::left(n), excluded));
    w.opaque(hash_node(tm::right(n), excluded));
  }
  return hash(w.bytes());
}

Bytes RatchetTree::tree_hash() const { return hash_node(tm::root(n_leaves()), {}); }

Bytes RatchetTree::tree_hash_of(NodeIndex n, const std::set<LeafIndex>& excluded) const { return hash_node(n, excluded); }

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n, const std::set<LeafIndex>& excluded) const {
  std::vector<NodeIndex> out;
  std::function<void(NodeIndex)> walk = [&](NodeIndex x) {
    if (nodes_[x]) {
      if (tm::is_leaf(x)) {
        if (!excluded.count(tm::node_to_leaf(x))) out.push_back(x);
        return;
      }
      out.push_back(x);
      for (LeafIndex l : nodes_[x]->parent().unmerged_leaves) {
        if (!excluded.count(l)) out.push_back(tm::leaf_to_node(l));
      }
      return;
    }
    if (tm::is_leaf(x)) return;
    walk(tm::left(x));
    walk(tm::right(x));
  };
  walk(n);
  return out;
}

NodeIndex RatchetTree::copath_child_of(NodeIndex p, LeafIndex l) const {
  const NodeIndex leaf_node = tm::leaf_to_node(l);
  return leaf_node < p ? tm::right(p) : tm::left(p);
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> out;
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(l), n_leaves())) {
    if (!resolution(copath_child_of(p, l)).empty()) out.push_back(p);
  }
  return out;
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode& node = nodes_[p]->parent();
  std::set<LeafIndex> excluded(node.unmerged_leaves.begin(), node.unmerged_leaves.end());
  Writer w;
  w.opaque(node.encryption_key);
  w.opaque(node.parent_hash);
  w.opaque(hash_node(sibling, excluded));
  return hash(w.bytes());
}

Bytes RatchetTree::set_path_parent_hashes(LeafIndex l) {
  std::vector<NodeIndex> path = filtered_direct_path(l);
  Bytes next;  // the root-most node carries an empty parent hash
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    ParentNode* p = parent_node(*it);
    if (p == nullptr) return {};
    p->parent_hash = next;
    next = parent_hash(*it, copath_child_of(*it, l));
  }
  return next;
}

Result<void, Error> RatchetTree::verify_parent_hashes() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent_node(p);
    if (node == nullptr) continue;
    std::set<LeafIndex> unmerged(node->unmerged_leaves.begin(), node->unmerged_leaves.end());
    bool linked = false;
    for (NodeIndex child : {tm::left(p), tm::right(p)}) {
      const NodeIndex sibling = child == tm::left(p) ? tm::right(p) : tm::left(p);
      const Bytes want = parent_hash(p, sibling);
      // The node that links to P is the top-most non-blank node below it on
      // that side, not one of P's unmerged leaves.
      for (NodeIndex d : resolution(child, unmerged)) {
        const Node& dn = *nodes_[d];
        const Bytes* have = nullptr;
        if (dn.is_leaf()) {
          if (dn.leaf().source == LeafNodeSource::kCommit) have = &dn.leaf().parent_hash;
        } else {
          have = &dn.parent().parent_hash;
        }
        if (have != nullptr && *have == want) linked = true;
      }
    }
    if (!linked) return Err(Error::kInvalid);
  }
  return Ok();
}

Result<void, Error> RatchetTree::verify_leaves(ByteView group_id) const {
  for (LeafIndex l = 0; l < n_leaves(); ++l) {
    if (const LeafNode* n = leaf(l)) ORV_TRY(n->verify(group_id, l));
  }
  return check_unique_keys();
}

Result<void, Error> RatchetTree::check_unique_keys() const {
  std::set<Bytes, BytesLess> enc_keys;
  std::set<Bytes, BytesLess> sig_keys;
  for (LeafIndex l = 0; l < n_leaves(); ++l) {
    const LeafNode* n = leaf(l);
    if (n == nullptr) continue;
    if (!enc_keys.insert(n->encryption_key).second || !sig_keys.insert(n->signature_key).second) {
      return Err(Error::kInvalid);
    }
  }
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent_node(p);
    if (node != nullptr && !enc_keys.insert(node->encryption_key).second) return Err(Error::kInvalid);
  }
  return Ok();
}

void RatchetTree::set_node(NodeIndex n, Node node) { nodes_[n] = std::move(node); }

void RatchetTree::grow() {
  const uint32_t leaves = nodes_.empty() ? 1 : n_leaves() * 2;
  nodes_.resize(tm::node_width(leaves));
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf_node) {
  LeafIndex slot = 0;
  while (slot < n_leaves() && leaf(slot) != nullptr) ++slot;
  if (slot >= n_leaves()) grow();
  const NodeIndex n = tm::leaf_to_node(slot);
  nodes_[n] = Node{std::move(leaf_node)};
  for (NodeIndex p : tm::direct_path(n, n_leaves())) {
    if (ParentNode* parent = parent_node(p)) {
      parent->unmerged_leaves.push_back(slot);
      std::sort(parent->unmerged_leaves.begin(), parent->unmerged_leaves.end());
    }
  }
  return slot;
}

void RatchetTree::blank_direct_path(LeafIndex l) {
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(l), n_leaves())) nodes_[p].reset();
}

void RatchetTree::update_leaf(LeafIndex l, LeafNode leaf_node) {
  nodes_[tm::leaf_to_node(l)] = Node{std::move(leaf_node)};
  blank_direct_path(l);
}

void RatchetTree::remove_leaf(LeafIndex l) {
  nodes_[tm::leaf_to_node(l)].reset();
  blank_direct_path(l);
  truncate();
}

void RatchetTree::truncate() {
  // Halve the tree while its right half holds no leaf at all.
  while (n_leaves() > 1) {
    const uint32_t half = n_leaves() / 2;
    bool right_empty = true;
    for (LeafIndex l = half; l < n_leaves(); ++l) {
      if (leaf(l) != nullptr) {
        right_empty = false;
        break;
      }
    }
    if (!right_empty) break;
    nodes_.resize(tm::node_width(half));
  }
}

}  // namespace orv::mls
