/*
 * Derives the key and nonce of each message from one encryption secret. SecretTree splits node
 * secrets from the root down to a leaf the first time that leaf is needed, then replaces the
 * leaf's secret with two HashRatchets, one for handshake and one for application messages. A
 * ratchet only moves forward, and a receiver that skips generations leaves their keys in a cache
 * for late messages. A receiver can also call peek, which works on a copy, and then accept to
 * store the advanced copy.
 */
#include "core/mls/secret_tree.h"

#include <algorithm>

#include "core/mls/tree_math.h"

namespace orv::mls {

// Uses secret_ as it stands, so the generation passed in must be next_generation_, the one that
// secret belongs to.
KeyAndNonce HashRatchet::derive(uint32_t generation) const {
  KeyAndNonce k;
  k.generation = generation;
  // Nk and Nn are far below the HKDF limit, so these cannot fail.
  auto key = derive_tree_secret(secret_, "key", generation, kAeadKeySize);
  auto nonce = derive_tree_secret(secret_, "nonce", generation, kAeadNonceSize);
  if (key) k.key = AeadKey::from(*key);
  if (nonce) k.nonce = AeadNonce::from(*nonce);
  return k;
}

Result<KeyAndNonce, Error> HashRatchet::next() {
  // Stops before the counter could wrap to 0; the last generation handed out is UINT32_MAX - 1.
  if (next_generation_ == UINT32_MAX) return Err(Error::kGeneration);
  // The key has to be derived before secret_ is replaced, since the key and the following secret
  // both come from the current one.
  KeyAndNonce k = derive(next_generation_);
  auto s = derive_tree_secret(secret_, "secret", next_generation_, kHashSize);
  if (!s) return Err(Error::kCrypto);
  secret_ = Secret::from(*s);
  ++next_generation_;
  return k;
}

Result<KeyAndNonce, Error> HashRatchet::get(uint32_t generation, const RatchetConfig& config) {
  // A generation already passed can only come from the cache, because the secret that produced it
  // is gone. Taking the entry out makes a second request for it fail.
  if (generation < next_generation_) {
    auto it = cache_.find(generation);
    if (it == cache_.end()) return Err(Error::kGeneration);
    KeyAndNonce k = std::move(it->second);
    cache_.erase(it);
    return k;
  }
  // The subtraction cannot wrap, as generation is at least next_generation_ here. With next 3 and
  // a distance of 1000, 1003 is accepted and 1004 refused. Checking before the loop bounds its
  // work and leaves the ratchet untouched on refusal.
  if (generation - next_generation_ > config.max_forward_distance) return Err(Error::kGeneration);
  // With next 2 and a request for 5, this caches 2, 3 and 4; the call after the loop returns 5 and
  // leaves next at 6.
  while (next_generation_ < generation) {
    KeyAndNonce skipped = ORV_TRY(next());
    const uint32_t g = skipped.generation;
    cache_.emplace(g, std::move(skipped));
  }
  KeyAndNonce k = ORV_TRY(next());
  // Keep only the window behind the newest generation seen.
  const uint32_t floor = generation > config.out_of_order_tolerance ? generation - config.out_of_order_tolerance : 0;
  // The map is ordered by generation, so the loop can stop at the first entry inside the window.
  // For generation 9 and a tolerance of 5 the floor is 4, which keeps 4 to 8.
  for (auto it = cache_.begin(); it != cache_.end() && it->first < floor;) it = cache_.erase(it);
  return k;
}

// The fields have fixed widths and no tags, so decode must read them in exactly this order.
void HashRatchet::encode(Writer& w) const {
  w.raw(secret_);
  w.u32(next_generation_);
  w.u32(static_cast<uint32_t>(cache_.size()));
  for (const auto& [g, k] : cache_) {
    w.u32(g);
    w.raw(k.key);
    w.raw(k.nonce);
  }
}

Result<HashRatchet, Error> HashRatchet::decode(Reader& r) {
  HashRatchet h;
  h.secret_ = Secret::from(ORV_TRY(r.raw(kHashSize)));
  h.next_generation_ = ORV_TRY(r.u32());
  const uint32_t count = ORV_TRY(r.u32());
  // Nothing is reserved from count; an overstated count ends at the first read that runs out of
  // input.
  for (uint32_t i = 0; i < count; ++i) {
    KeyAndNonce k;
    k.generation = ORV_TRY(r.u32());
    k.key = AeadKey::from(ORV_TRY(r.raw(kAeadKeySize)));
    k.nonce = AeadNonce::from(ORV_TRY(r.raw(kAeadNonceSize)));
    // Cached generations lie below next_generation_, and get searches the cache only for those.
    if (k.generation >= h.next_generation_) return Err(Error::kMalformed);
    const uint32_t g = k.generation;
    h.cache_.emplace(g, std::move(k));
  }
  return h;
}

HashRatchet HashRatchet::clone() const {
  HashRatchet h(secret_);
  h.next_generation_ = next_generation_;
  for (const auto& [g, k] : cache_) {
    KeyAndNonce c;
    c.generation = g;
    c.key = k.key.clone();
    c.nonce = k.nonce.clone();
    h.cache_.emplace(g, std::move(c));
  }
  return h;
}

SecretTree::SecretTree(const Secret& encryption_secret, uint32_t n_leaves) : n_leaves_(n_leaves) {
  // With zero leaves no secret is stored, and ratchets refuses every leaf with kInvalid.
  if (n_leaves > 0) nodes_.emplace(tree_math::root(n_leaves), encryption_secret.clone());
}

// Returns a pointer into leaves_, which stays valid when other leaves are added, as std::map does
// not move its entries.
Result<SecretTree::LeafRatchets*, Error> SecretTree::ratchets(uint32_t leaf) {
  if (leaf >= n_leaves_) return Err(Error::kInvalid);
  auto found = leaves_.find(leaf);
  if (found != leaves_.end()) return &found->second;
  const uint32_t target = tree_math::leaf_to_node(leaf);
  // Walk down from the root, splitting each secret on the way; a missing node
  // on the path means the leaf's secret was consumed already.
  uint32_t node = tree_math::root(n_leaves_);
  while (node != target) {
    auto it = nodes_.find(node);
    if (it != nodes_.end()) {
      // Both children are derived before the erase, which destroys the parent secret. The sibling
      // off the path is stored too, because its leaves can no longer be reached from the parent.
      Secret left = expand_secret(it->second, "tree", as_bytes("left"));
      Secret right = expand_secret(it->second, "tree", as_bytes("right"));
      nodes_.erase(it);
      nodes_.emplace(tree_math::left(node), std::move(left));
      nodes_.emplace(tree_math::right(node), std::move(right));
    }
    // Indices in a left subtree are smaller than their parent's. In a tree of 4 leaves, leaf 1 is
    // node 2 and the walk goes 3, 1, 2, leaving secrets at nodes 0 and 5 for the other leaves.
    node = target < node ? tree_math::left(node) : tree_math::right(node);
  }
  auto it = nodes_.find(target);
  if (it == nodes_.end()) return Err(Error::kGeneration);
  LeafRatchets r;
  r.handshake = HashRatchet(expand_secret(it->second, "handshake", {}));
  r.application = HashRatchet(expand_secret(it->second, "application", {}));
  // From here the leaf lives on only as its two ratchets, so they cannot be started again from
  // generation 0.
  nodes_.erase(it);
  auto [pos, inserted] = leaves_.emplace(leaf, std::move(r));
  (void)inserted;
  return &pos->second;
}

Result<KeyAndNonce, Error> SecretTree::next(uint32_t leaf, ContentType type) {
  LeafRatchets* r = ORV_TRY(ratchets(leaf));
  return type == ContentType::kApplication ? r->application.next() : r->handshake.next();
}

Result<KeyAndNonce, Error> SecretTree::get(uint32_t leaf, ContentType type, uint32_t generation,
                                           const RatchetConfig& config) {
  LeafRatchets* r = ORV_TRY(ratchets(leaf));
  return type == ContentType::kApplication ? r->application.get(generation, config)
                                           : r->handshake.get(generation, config);
}

// Not const, since asking about a leaf for the first time derives its ratchets.
Result<uint32_t, Error> SecretTree::next_generation(uint32_t leaf, ContentType type) {
  LeafRatchets* r = ORV_TRY(ratchets(leaf));
  return type == ContentType::kApplication ? r->application.next_generation() : r->handshake.next_generation();
}

std::vector<std::pair<uint32_t, uint32_t>> SecretTree::used_application() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [leaf, r] : leaves_) {
    // A leaf whose ratchets were derived but whose application ratchet never advanced still has 0
    // and is left out.
    if (r.application.next_generation() > 0) out.emplace_back(leaf, r.application.next_generation());
  }
  return out;
}

Result<SecretTree::Peeked, Error> SecretTree::peek(uint32_t leaf, ContentType type, uint32_t generation,
                                                  const RatchetConfig& config) {
  LeafRatchets* r = ORV_TRY(ratchets(leaf));
  Peeked out;
  // get runs on the copy, so a failure, a skipped generation or a used key leaves the stored
  // ratchet as it was. Only the splitting of tree nodes done by ratchets remains.
  out.after = type == ContentType::kApplication ? r->application.clone() : r->handshake.clone();
  out.key = ORV_TRY(out.after.get(generation, config));
  return out;
}

// Replaces the whole ratchet, so any step the stored one took since peek is overwritten. A leaf
// without ratchets is ignored; peek creates them.
void SecretTree::accept(uint32_t leaf, ContentType type, HashRatchet after) {
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return;
  (type == ContentType::kApplication ? it->second.application : it->second.handshake) = std::move(after);
}

void SecretTree::encode(Writer& w) const {
  w.u32(n_leaves_);
  w.u32(static_cast<uint32_t>(nodes_.size()));
  for (const auto& [n, s] : nodes_) {
    w.u32(n);
    w.raw(s);
  }
  w.u32(static_cast<uint32_t>(leaves_.size()));
  for (const auto& [l, r] : leaves_) {
    w.u32(l);
    r.handshake.encode(w);
    r.application.encode(w);
  }
}

Result<SecretTree, Error> SecretTree::decode(Reader& r) {
  SecretTree t;
  t.n_leaves_ = ORV_TRY(r.u32());
  const uint32_t width = tree_math::node_width(t.n_leaves_);
  const uint32_t n_nodes = ORV_TRY(r.u32());
  for (uint32_t i = 0; i < n_nodes; ++i) {
    const uint32_t n = ORV_TRY(r.u32());
    // A tree of 4 leaves has 7 nodes, so indices 0 to 6 pass.
    if (n >= width) return Err(Error::kMalformed);
    t.nodes_.emplace(n, Secret::from(ORV_TRY(r.raw(kHashSize))));
  }
  const uint32_t n_leaves = ORV_TRY(r.u32());
  for (uint32_t i = 0; i < n_leaves; ++i) {
    const uint32_t l = ORV_TRY(r.u32());
    if (l >= t.n_leaves_) return Err(Error::kMalformed);
    LeafRatchets lr;
    lr.handshake = ORV_TRY(HashRatchet::decode(r));
    lr.application = ORV_TRY(HashRatchet::decode(r));
    t.leaves_.emplace(l, std::move(lr));
  }
  return t;
}

// Copies every secret, so using up keys in one tree does not affect the other.
SecretTree SecretTree::clone() const {
  SecretTree t;
  t.n_leaves_ = n_leaves_;
  for (const auto& [n, s] : nodes_) t.nodes_.emplace(n, s.clone());
  for (const auto& [l, r] : leaves_) t.leaves_.emplace(l, LeafRatchets{r.handshake.clone(), r.application.clone()});
  return t;
}

void sender_data_key_nonce(const Secret& sender_data_secret, ByteView ciphertext, AeadKey& key, AeadNonce& nonce) {
  // A ciphertext shorter than the hash size is used whole; a longer one adds only its first
  // kHashSize bytes.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  auto k = expand_with_label(sender_data_secret, "key", sample, kAeadKeySize);
  auto n = expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize);
  key = k ? AeadKey::from(*k) : AeadKey();
  nonce = n ? AeadNonce::from(*n) : AeadNonce();
}

}  // namespace orv::mls
