// TreeKEM: creating and applying UpdatePaths.
//
// Both functions work on a tree the caller owns (a copy of the epoch's tree
// for a provisional commit) and leave it in the committed shape. The group
// context passed in is the new epoch's provisional context: everything but the
// tree hash, which is filled in here before the path secrets are sealed or
// opened, since those are bound to it.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "core/base/result.h"
#include "core/crypto/ed25519.h"
#include "core/mls/hpke.h"
#include "core/mls/messages.h"
#include "core/mls/tree.h"

namespace orv::mls {

// TreePrivateKeys holds this member's HPKE private keys by node: its leaf and
// the parent nodes whose path secrets it knows.
struct TreePrivateKeys {
  std::map<NodeIndex, hpke::PrivateKey> keys;

  // add_path_secret derives the key pair of a node from its path secret.
  void add_path_secret(NodeIndex n, ByteView path_secret);
  TreePrivateKeys clone() const;
  void encode(Writer& w) const;
  static Result<TreePrivateKeys, Error> decode(Reader& r);
};

struct CreatedPath {
  UpdatePath path;
  Secret commit_secret;
  // path_secrets[i] belongs to the i-th node of the filtered direct path; a
  // Welcome hands a joiner the one of its common ancestor with the committer.
  std::vector<Secret> path_secrets;
  std::vector<NodeIndex> filtered_path;
  TreePrivateKeys private_keys;  // the committer's keys after the commit
};

// create_update_path replaces self's leaf (from leaf_template: signature key,
// credential, capabilities and extensions are taken from it) and direct path
// with fresh keys, signs the leaf, sets context.tree_hash and seals the path
// secrets to every copath resolution except the excluded (new) leaves.
// leaf_secret fixes the randomness for tests. With many recipients the
// sealing runs on up to four threads that this call starts and joins; the
// tree must not change meanwhile (it is the caller's, so it cannot).
Result<CreatedPath, Error> create_update_path(RatchetTree& tree, LeafIndex self, const LeafNode& leaf_template,
                                              const crypto::Ed25519KeyPair& signer, GroupContext& context,
                                              const std::set<LeafIndex>& excluded,
                                              const Secret* leaf_secret = nullptr);

struct AppliedPath {
  Secret commit_secret;
  Secret path_secret;  // the one self decrypted, at the common ancestor
  NodeIndex decrypted_at = 0;
};

// apply_update_path merges a sender's path into the tree, checks the leaf's
// signature and parent hash (kBadSignature, kInvalid), sets context.tree_hash,
// then decrypts self's path secret, checks that the keys it derives match the
// path (kInvalid), and replaces self's keys on the sender's path.
Result<AppliedPath, Error> apply_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                             GroupContext& context, const std::set<LeafIndex>& excluded,
                                             LeafIndex self, TreePrivateKeys& keys);

}  // namespace orv::mls
