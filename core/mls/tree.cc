#include "core/mls/tree.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/concurrency/parallel.h"
#include "core/crypto/hash.h"

namespace orv::mls {

namespace tm = tree_math;

namespace {

// Below this many leaves the signatures are checked on the calling thread:
// handing out the work would cost more than it saves.
constexpr uint32_t kParallelVerifyLeaves = 64;
// Leaves per chunk of parallel verification, so that each task does a few
// milliseconds' worth of Ed25519 checks.
constexpr size_t kVerifyGrain = 16;

// LeafSpan is the range of leaf indices below a node.
struct LeafSpan {
  LeafIndex first;
  LeafIndex last;
};

LeafSpan leaves_below(NodeIndex n) {
  const NodeIndex reach = (NodeIndex{1} << tm::level(n)) - 1;
  return LeafSpan{tm::node_to_leaf(n - reach), tm::node_to_leaf(n + reach)};
}

bool holds_any(const std::set<LeafIndex>& leaves, LeafSpan span) {
  auto it = leaves.lower_bound(span.first);
  return it != leaves.end() && *it <= span.last;
}

}  // namespace

const Bytes& RatchetTree::StoredNode::encoding() const {
  std::call_once(once_, [this] {
    Writer w;
    node.encode(w);
    encoding_ = std::move(w).release();
  });
  return encoding_;
}

RatchetTree RatchetTree::with_leaf(LeafNode leaf) {
  RatchetTree t;
  t.nodes_.push_back(std::make_shared<const StoredNode>(Node{std::move(leaf)}));
  t.kept_.resize(1);
  t.heads_.push_back(heads_of(t.nodes_[0]->node));
  return t;
}

Result<RatchetTree, Error> RatchetTree::from_nodes(NodeList nodes) {
  if (nodes.empty() || !nodes.back().has_value() || nodes.size() % 2 == 0) return Err(Error::kInvalid);
  if (nodes.size() > tm::node_width(uint32_t{1} << 30)) return Err(Error::kInvalid);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] && nodes[i]->is_leaf() != tm::is_leaf(static_cast<NodeIndex>(i))) return Err(Error::kInvalid);
  }
  RatchetTree t;
  t.nodes_.reserve(nodes.size());
  for (auto& n : nodes) {
    t.nodes_.push_back(n ? std::make_shared<const StoredNode>(std::move(*n)) : nullptr);
    t.heads_.push_back(t.nodes_.back() ? heads_of(t.nodes_.back()->node) : KeyHeads{});
  }
  // Pad to the full width of the next power of two.
  uint32_t leaves = 1;
  while (leaves < t.n_leaves()) leaves *= 2;
  t.resize_nodes(tm::node_width(leaves));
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
  size_t used = nodes_.size();
  while (used > 0 && !nodes_[used - 1]) --used;
  NodeList out;
  out.reserve(used);
  for (size_t i = 0; i < used; ++i)
    out.push_back(nodes_[i] ? std::optional<Node>(nodes_[i]->node) : std::nullopt);
  return out;
}

bool RatchetTree::operator==(const RatchetTree& o) const {
  if (nodes_.size() != o.nodes_.size()) return false;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node* a = node(static_cast<NodeIndex>(i));
    const Node* b = o.node(static_cast<NodeIndex>(i));
    if (a == b) continue;
    if (a == nullptr || b == nullptr || !(*a == *b)) return false;
  }
  return true;
}

void RatchetTree::encode(Writer& w) const {
  // Encoded in place: a copy of every node just to drop the trailing blanks
  // would cost more than the encoding.
  size_t used = nodes_.size();
  while (used > 0 && !nodes_[used - 1]) --used;
  // The same bytes as encode_node_list, from the kept node encodings. The
  // length is known beforehand, so the writer grows once and the body is
  // written behind its final prefix.
  size_t body = 0;
  for (size_t i = 0; i < used; ++i) body += 1 + (nodes_[i] ? nodes_[i]->encoding().size() : 0);
  w.reserve(4 + body);
  w.varint(body);
  for (size_t i = 0; i < used; ++i) {
    w.u8(nodes_[i] ? 1 : 0);
    if (nodes_[i]) w.raw(nodes_[i]->encoding());
  }
}

NodeIndex RatchetTree::encoded_nodes() const {
  size_t used = nodes_.size();
  while (used > 0 && !nodes_[used - 1]) --used;
  return static_cast<NodeIndex>(used);
}

void RatchetTree::encode_nodes(Writer& w, NodeIndex begin, NodeIndex end) const {
  end = std::min<NodeIndex>(end, static_cast<NodeIndex>(nodes_.size()));
  size_t body = 0;
  for (NodeIndex i = begin; i < end; ++i) body += 1 + (nodes_[i] ? nodes_[i]->encoding().size() : 0);
  w.reserve(body);
  for (NodeIndex i = begin; i < end; ++i) {
    w.u8(nodes_[i] ? 1 : 0);
    if (nodes_[i]) w.raw(nodes_[i]->encoding());
  }
}

const LeafNode* RatchetTree::leaf(LeafIndex l) const {
  const NodeIndex n = tm::leaf_to_node(l);
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return &nodes_[n]->node.leaf();
}

const ParentNode* RatchetTree::parent_node(NodeIndex n) const {
  if (n >= nodes_.size() || !nodes_[n] || nodes_[n]->node.is_leaf()) return nullptr;
  return &nodes_[n]->node.parent();
}

template <typename F>
bool RatchetTree::edit_parent(NodeIndex n, F&& edit) {
  const ParentNode* old = parent_node(n);
  if (old == nullptr) return false;
  // Other trees may share the node: the change goes into a copy.
  ParentNode p = *old;
  edit(p);
  put_node(n, Node{std::move(p)});
  return true;
}

std::vector<LeafIndex> RatchetTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  for (LeafIndex l = 0; l < n_leaves(); ++l) {
    if (leaf(l) != nullptr) out.push_back(l);
  }
  return out;
}

RatchetTree::Digest RatchetTree::hash_one(NodeIndex n, const std::set<LeafIndex>& excluded, const Digest* left,
                                          const Digest* right) const {
  Writer w;
  if (tm::is_leaf(n)) {
    const LeafIndex l = tm::node_to_leaf(n);
    w.u8(1);
    w.u32(l);
    if (nodes_[n] && !excluded.count(l)) {
      w.u8(1);
      // The kept encoding behind its node type byte is the leaf's.
      w.raw(ByteView(nodes_[n]->encoding()).subspan(1));
    } else {
      w.u8(0);
    }
  } else {
    w.u8(2);
    if (nodes_[n]) {
      w.u8(1);
      if (excluded.empty()) {
        w.raw(ByteView(nodes_[n]->encoding()).subspan(1));
      } else {
        ParentNode p = nodes_[n]->node.parent();
        std::erase_if(p.unmerged_leaves, [&](LeafIndex l) { return excluded.count(l) > 0; });
        p.encode(w);
      }
    } else {
      w.u8(0);
    }
    w.opaque(*left);
    w.opaque(*right);
  }
  return crypto::sha256(w.bytes());
}

RatchetTree::Digest RatchetTree::hash_node(NodeIndex n, const std::set<LeafIndex>& excluded) const {
  // A subtree that holds no excluded leaf hashes as it does with none
  // excluded (unmerged leaves always lie below their node), so the kept
  // hash serves; only the paths above excluded leaves are hashed afresh.
  const bool plain = excluded.empty() || !holds_any(excluded, leaves_below(n));
  if (plain && kept_[n].valid) return kept_[n].value;
  Digest d;
  if (tm::is_leaf(n)) {
    d = hash_one(n, plain ? std::set<LeafIndex>{} : excluded, nullptr, nullptr);
  } else {
    const Digest l = hash_node(tm::left(n), excluded);
    const Digest r = hash_node(tm::right(n), excluded);
    d = plain ? hash_one(n, {}, &l, &r) : hash_one(n, excluded, &l, &r);
  }
  if (plain) kept_[n] = KeptHash{d, true};
  return d;
}

RatchetTree::Digest RatchetTree::hash_node_fresh(NodeIndex n) const {
  if (tm::is_leaf(n)) return hash_one(n, {}, nullptr, nullptr);
  const Digest l = hash_node_fresh(tm::left(n));
  const Digest r = hash_node_fresh(tm::right(n));
  return hash_one(n, {}, &l, &r);
}

Bytes RatchetTree::tree_hash() const {
  const Digest d = hash_node(tm::root(n_leaves()), {});
  return Bytes(d.begin(), d.end());
}

Bytes RatchetTree::tree_hash_of(NodeIndex n, const std::set<LeafIndex>& excluded) const {
  const Digest d = hash_node(n, excluded);
  return Bytes(d.begin(), d.end());
}

Bytes RatchetTree::full_tree_hash() const {
  const Digest d = hash_node_fresh(tm::root(n_leaves()));
  return Bytes(d.begin(), d.end());
}

Result<void, Error> RatchetTree::check_kept_hashes() const {
  if (kept_.size() != nodes_.size()) return Err(Error::kInvalid);
  std::vector<Digest> fresh(nodes_.size());
  // Children come before parents when nodes are taken level by level.
  const uint32_t top = tm::level(tm::root(n_leaves()));
  for (uint32_t k = 0; k <= top; ++k) {
    const NodeIndex step = NodeIndex{1} << (k + 1);
    for (NodeIndex n = (NodeIndex{1} << k) - 1; n < nodes_.size(); n += step) {
      if (k == 0) {
        fresh[n] = hash_one(n, {}, nullptr, nullptr);
      } else {
        fresh[n] = hash_one(n, {}, &fresh[tm::left(n)], &fresh[tm::right(n)]);
      }
      if (kept_[n].valid && kept_[n].value != fresh[n]) return Err(Error::kInvalid);
    }
  }
  return Ok();
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n, const std::set<LeafIndex>& excluded) const {
  std::vector<NodeIndex> out;
  std::function<void(NodeIndex)> walk = [&](NodeIndex x) {
    if (nodes_[x]) {
      if (tm::is_leaf(x)) {
        if (!excluded.count(tm::node_to_leaf(x))) out.push_back(x);
        return;
      }
      out.push_back(x);
      for (LeafIndex l : nodes_[x]->node.parent().unmerged_leaves) {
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

bool RatchetTree::subtree_empty(NodeIndex n) const {
  // A subtree's resolution is empty exactly when all of its nodes are blank;
  // they are the contiguous run of indices around n.
  const NodeIndex reach = (NodeIndex{1} << tm::level(n)) - 1;
  for (NodeIndex x = n - reach; x <= n + reach; ++x) {
    if (nodes_[x]) return false;
  }
  return true;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> out;
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(l), n_leaves())) {
    if (!subtree_empty(copath_child_of(p, l))) out.push_back(p);
  }
  return out;
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode& node = nodes_[p]->node.parent();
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
    if (!edit_parent(*it, [&](ParentNode& p) { p.parent_hash = next; })) return {};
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
        const Node& dn = nodes_[d]->node;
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

Result<void, Error> RatchetTree::verify_leaves(ByteView group_id, conc::TaskPool* pool) const {
  const uint32_t count = n_leaves();
  if (pool == nullptr || count < kParallelVerifyLeaves) {
    for (LeafIndex l = 0; l < count; ++l) {
      if (const LeafNode* n = leaf(l)) ORV_TRY(n->verify(group_id, l));
    }
    return check_unique_keys();
  }
  // Each slot is written by the one chunk that holds its leaf; run_chunks
  // returns only after every chunk has finished, so reading them afterwards
  // is ordered after the writes. Every leaf is checked, and the first
  // failure in leaf order is the one reported, as the serial loop would.
  std::vector<std::optional<Error>> failed(count);
  conc::run_chunks(pool, count, kVerifyGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const LeafIndex l = static_cast<LeafIndex>(i);
      if (const LeafNode* n = leaf(l)) {
        auto r = n->verify(group_id, l);
        if (!r) failed[i] = r.error();
      }
    }
  });
  for (const auto& e : failed) {
    if (e) return Err(*e);
  }
  return check_unique_keys();
}

namespace {

uint64_t head_of(const Bytes& key) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8 && i < key.size(); ++i) head |= uint64_t{key[i]} << (56 - 8 * i);
  return head;
}

}  // namespace

RatchetTree::KeyHeads RatchetTree::heads_of(const Node& node) {
  if (node.is_leaf())
    return KeyHeads{head_of(node.leaf().encryption_key), head_of(node.leaf().signature_key)};
  return KeyHeads{head_of(node.parent().encryption_key), 0};
}

Result<void, Error> RatchetTree::check_unique_keys() const {
  // Every key goes into an open-addressing table by its kept head; only
  // equal heads lead to comparing whole keys. Keys are random, so a table
  // pass touches no node. Keys made to share heads or table slots cannot
  // make it slow: past a budget of probes the sorted check decides.
  size_t present = 0;
  for (const auto& n : nodes_) present += n ? 1 : 0;
  size_t size = 16;
  while (size < 2 * present) size *= 2;
  const size_t mask = size - 1;
  const size_t budget = 8 * present + 64;
  size_t probes = 0;
  std::vector<uint32_t> enc_table(size, 0);  // node index + 1; 0 is empty
  std::vector<uint32_t> sig_table(size, 0);
  // insert is false when the key repeats one already in the table; over
  // budget sets gave_up.
  bool gave_up = false;
  auto insert = [&](std::vector<uint32_t>& table, uint64_t head, NodeIndex n, bool signature) {
    const auto key = [&](NodeIndex x) -> const Bytes& {
      const Node& node = nodes_[x]->node;
      if (signature) return node.leaf().signature_key;
      return node.is_leaf() ? node.leaf().encryption_key : node.parent().encryption_key;
    };
    size_t i = static_cast<size_t>((head * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (table[i] != 0) {
      if (++probes > budget) {
        gave_up = true;
        return true;
      }
      const NodeIndex m = table[i] - 1;
      const uint64_t other = signature ? heads_[m].signature : heads_[m].encryption;
      if (other == head && key(m) == key(n)) return false;
      i = (i + 1) & mask;
    }
    table[i] = n + 1;
    return true;
  };
  for (NodeIndex n = 0; n < nodes_.size() && !gave_up; ++n) {
    if (!nodes_[n]) continue;
    if (!insert(enc_table, heads_[n].encryption, n, false)) return Err(Error::kInvalid);
    if (tm::is_leaf(n) && !insert(sig_table, heads_[n].signature, n, true))
      return Err(Error::kInvalid);
  }
  if (gave_up) return check_unique_keys_sorted();
  return Ok();
}

Result<void, Error> RatchetTree::check_unique_keys_sorted() const {
  // Keys are sorted by their first eight bytes, and by the whole key only
  // where those tie: equal keys still end up side by side, but nearly every
  // comparison is one on integers held in the entry, not two memcmp calls
  // through pointers scattered over the tree.
  struct KeyRef {
    uint64_t head;
    const Bytes* key;
  };
  auto ref = [](const Bytes& key) { return KeyRef{head_of(key), &key}; };
  std::vector<KeyRef> enc_keys;
  std::vector<KeyRef> sig_keys;
  enc_keys.reserve(nodes_.size());
  sig_keys.reserve(n_leaves());
  for (NodeIndex n = 0; n < nodes_.size(); ++n) {
    if (!nodes_[n]) continue;
    const Node& node = nodes_[n]->node;
    if (node.is_leaf()) {
      enc_keys.push_back(ref(node.leaf().encryption_key));
      sig_keys.push_back(ref(node.leaf().signature_key));
    } else {
      enc_keys.push_back(ref(node.parent().encryption_key));
    }
  }
  auto repeats = [](std::vector<KeyRef>& keys) {
    const BytesLess less;
    std::sort(keys.begin(), keys.end(), [&](const KeyRef& a, const KeyRef& b) {
      if (a.head != b.head) return a.head < b.head;
      return less(*a.key, *b.key);
    });
    return std::adjacent_find(keys.begin(), keys.end(), [](const KeyRef& a, const KeyRef& b) {
             return a.head == b.head && *a.key == *b.key;
           }) != keys.end();
  };
  if (repeats(enc_keys) || repeats(sig_keys)) return Err(Error::kInvalid);
  return Ok();
}

void RatchetTree::set_node(NodeIndex n, Node node) { put_node(n, std::move(node)); }

void RatchetTree::put_node(NodeIndex n, std::optional<Node> node) {
  nodes_[n] = node ? std::make_shared<const StoredNode>(std::move(*node)) : nullptr;
  heads_[n] = nodes_[n] ? heads_of(nodes_[n]->node) : KeyHeads{};
  changed(n);
}

void RatchetTree::changed(NodeIndex n) {
  kept_[n].valid = false;
  const NodeIndex root = tm::root(n_leaves());
  const uint32_t leaves = n_leaves();
  while (n != root) {
    n = tm::parent(n, leaves);
    kept_[n].valid = false;
  }
}

void RatchetTree::resize_nodes(size_t size) {
  // Growing adds blank nodes with nothing kept; the old nodes' subtrees are
  // unchanged, so their kept hashes stay right. Shrinking drops the right
  // half, leaving the left half's subtrees as they were.
  nodes_.resize(size);
  kept_.resize(size);
  heads_.resize(size);
}

void RatchetTree::grow() {
  const uint32_t leaves = nodes_.empty() ? 1 : n_leaves() * 2;
  resize_nodes(tm::node_width(leaves));
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf_node) {
  LeafIndex slot = 0;
  while (slot < n_leaves() && leaf(slot) != nullptr) ++slot;
  if (slot >= n_leaves()) grow();
  const NodeIndex n = tm::leaf_to_node(slot);
  put_node(n, Node{std::move(leaf_node)});
  for (NodeIndex p : tm::direct_path(n, n_leaves())) {
    edit_parent(p, [&](ParentNode& parent) {
      parent.unmerged_leaves.push_back(slot);
      std::sort(parent.unmerged_leaves.begin(), parent.unmerged_leaves.end());
    });
  }
  return slot;
}

void RatchetTree::blank_direct_path(LeafIndex l) {
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(l), n_leaves())) {
    nodes_[p].reset();
    kept_[p].valid = false;
  }
}

void RatchetTree::update_leaf(LeafIndex l, LeafNode leaf_node) {
  set_node(tm::leaf_to_node(l), Node{std::move(leaf_node)});
  blank_direct_path(l);
}

void RatchetTree::remove_leaf(LeafIndex l) {
  nodes_[tm::leaf_to_node(l)].reset();
  changed(tm::leaf_to_node(l));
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
    resize_nodes(tm::node_width(half));
  }
}

}  // namespace orv::mls
