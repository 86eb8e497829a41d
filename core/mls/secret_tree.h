// The secret tree and its per-sender hash ratchets.
//
// A SecretTree is owned by one epoch of one group and is not thread-safe. Node
// secrets are derived on demand and erased once their children exist, and
// each ratchet key is erased once used, so a consumed key cannot be derived
// again from this state (forward secrecy, and replays are refused).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/mls/codec.h"
#include "core/mls/messages.h"
#include "core/mls/suite.h"

namespace orv::mls {

// RatchetConfig bounds what a receiver accepts: keys of generations up to
// out_of_order_tolerance behind the newest one seen stay available, and a
// generation more than max_forward_distance ahead is refused.
struct RatchetConfig {
  uint32_t out_of_order_tolerance = 5;
  uint32_t max_forward_distance = 1000;
};

struct KeyAndNonce {
  uint32_t generation = 0;
  AeadKey key;
  AeadNonce nonce;
};

class HashRatchet {
 public:
  HashRatchet() = default;
  explicit HashRatchet(const Secret& secret) : secret_(secret.clone()) {}

  // next gives the key of the next generation for sending and moves past it.
  Result<KeyAndNonce, Error> next();
  // get gives the key of a received generation once; kGeneration when it was
  // used already, fell out of the tolerance window, or lies too far ahead.
  Result<KeyAndNonce, Error> get(uint32_t generation, const RatchetConfig& config);
  uint32_t next_generation() const { return next_generation_; }

  void encode(Writer& w) const;
  static Result<HashRatchet, Error> decode(Reader& r);
  HashRatchet clone() const;

 private:
  KeyAndNonce derive(uint32_t generation) const;
  Secret secret_;
  uint32_t next_generation_ = 0;
  std::map<uint32_t, KeyAndNonce> cache_;  // skipped generations still allowed
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const Secret& encryption_secret, uint32_t n_leaves);

  // next / get pick the handshake ratchet for proposals and commits and the
  // application ratchet for application data. kInvalid for a leaf outside the
  // tree.
  Result<KeyAndNonce, Error> next(uint32_t leaf, ContentType type);
  Result<KeyAndNonce, Error> get(uint32_t leaf, ContentType type, uint32_t generation, const RatchetConfig& config);
  uint32_t n_leaves() const { return n_leaves_; }
  // next_generation is the generation after the highest one of leaf's
  // ratchet for `type` used so far (0 before any); kInvalid for a leaf
  // outside the tree.
  Result<uint32_t, Error> next_generation(uint32_t leaf, ContentType type);
  // used_application is, for each leaf whose application ratchet has been
  // used (next generation above 0), the leaf and that next generation, in
  // leaf order. It derives nothing.
  std::vector<std::pair<uint32_t, uint32_t>> used_application() const;

  // peek is get without consuming: it returns the key and the ratchet as it
  // would be afterwards, which accept() installs once the message checked out.
  struct Peeked {
    KeyAndNonce key;
    HashRatchet after;
  };
  Result<Peeked, Error> peek(uint32_t leaf, ContentType type, uint32_t generation, const RatchetConfig& config);
  void accept(uint32_t leaf, ContentType type, HashRatchet after);

  void encode(Writer& w) const;
  static Result<SecretTree, Error> decode(Reader& r);
  SecretTree clone() const;

 private:
  struct LeafRatchets {
    HashRatchet handshake;
    HashRatchet application;
  };
  Result<LeafRatchets*, Error> ratchets(uint32_t leaf);

  uint32_t n_leaves_ = 0;
  std::map<uint32_t, Secret> nodes_;  // node index -> secret not yet split
  std::map<uint32_t, LeafRatchets> leaves_;
};

// sender_data_key_nonce derives the sender-data key and nonce from the first
// Nh bytes of a PrivateMessage ciphertext.
void sender_data_key_nonce(const Secret& sender_data_secret, ByteView ciphertext, AeadKey& key, AeadNonce& nonce);

}  // namespace orv::mls
