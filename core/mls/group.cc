/*
 * Holds one member's state of an MLS group and moves it from epoch to epoch. A commit, own or
 * received, is worked out on a clone of the state and becomes current only on a merge, which files
 * the old epoch in the history and drops the commits staged beside it. commit and stage_commit
 * share apply_proposals, resolve_psks and finish_epoch, so sender and receivers arrive at the same
 * secrets. Joining builds a state from a Welcome instead. Saving writes the state with its trees
 * split into pieces stored under their hashes.
 */
#include "core/mls/group.h"

#include <algorithm>
#include <deque>
#include <map>

#include "core/crypto/aead.h"
#include "core/crypto/random.h"

namespace orv::mls {

namespace tm = tree_math;

// The settings are compared by hand, so a new one has to be added here as well as in encode_config
// and decode_config; left out here, two different configurations would compare equal.
bool GroupConfig::operator==(const GroupConfig& o) const {
  return ratchet.out_of_order_tolerance == o.ratchet.out_of_order_tolerance &&
         ratchet.max_forward_distance == o.ratchet.max_forward_distance && padding_block == o.padding_block &&
         past_epochs == o.past_epochs && resumption_psks == o.resumption_psks &&
         ratchet_tree_extension == o.ratchet_tree_extension && public_handshake == o.public_handshake;
}

// PastEpoch keeps what opening a late application message of an earlier
// epoch needs: its keys, and its tree and context for the signature.
struct PastEpoch {
  GroupContext context;
  RatchetTree tree;
  SecretTree secret_tree;
  Secret sender_data_secret;

  // The secret tree is cloned, so the copy spends generations independently of the original.
  PastEpoch clone() const {
    return PastEpoch{context, tree, secret_tree.clone(), sender_data_secret.clone()};
  }
};

// One epoch of the group together with the history kept beside it. A StagedCommit holds another
// such object for the next epoch, and a merge swaps it in whole. A new field has to be carried by
// clone, encode_state and decode_state, and set in create and join where its default is not
// enough.
struct GroupState {
  GroupConfig config;
  GroupContext context;
  RatchetTree tree;
  // A leaf index, while the private keys below are filed by node index; tree_math converts between
  // the two.
  LeafIndex self = 0;
  // Private keys of the own leaf and of those ancestors whose path secret this member has learned.
  // drop_stale_keys removes the ones whose node has been blanked.
  TreePrivateKeys keys;
  // Covers the transcript up to and including the last confirmation tag. The next commit's
  // confirmed hash starts from it, so members that differ here cannot agree on another epoch.
  Bytes interim_transcript_hash;
  EpochSecrets secrets;
  SecretTree secret_tree;
  // Proposals of this epoch that a commit may name by reference. finish_epoch empties the list for
  // the next epoch, because a proposal counts only in the epoch it was sent in.
  std::vector<PendingProposal> proposals;
  std::deque<PastEpoch> past;             // newest first
  std::map<uint64_t, Secret> resumption;  // epoch -> resumption PSK of past epochs
  // Cleared when a merged commit removes this member. The state can still be read, but sending,
  // processing and exporting then return kState.
  bool active = true;

  // clone copies the whole state. Without history it leaves out the kept
  // past epochs (each with a full tree): a staged next epoch gets its
  // history from the current one when it is merged (push_past), so copying
  // them into it would be thrown away.
  std::unique_ptr<GroupState> clone(bool with_history = true) const {
    auto s = std::make_unique<GroupState>();
    s->config = config;
    s->context = context;
    s->tree = tree;
    s->self = self;
    s->keys = keys.clone();
    s->interim_transcript_hash = interim_transcript_hash;
    s->secrets = secrets.clone();
    s->secret_tree = secret_tree.clone();
    s->proposals = proposals;
    if (with_history) {
      for (const auto& p : past) s->past.push_back(p.clone());
    }
    for (const auto& [e, k] : resumption) s->resumption.emplace(e, k.clone());
    s->active = active;
    return s;
  }
};

// The types behind Group::TreePieces and Group::PieceSource; outside the
// anonymous namespace so that those can derive from them.
namespace group_pieces {

// PieceSet collects, by hash, the pieces of the trees a state names.
struct PieceSet {
  std::map<Bytes, Bytes, BytesLess> pieces;
};

// PieceLookup finds the stored pieces of one group.
struct PieceLookup {
  const Storage* storage = nullptr;
  Bytes prefix;  // storage_key(kTreeChunk, group id)
};

}  // namespace group_pieces

using group_pieces::PieceLookup;
using group_pieces::PieceSet;

namespace {

// kStateVersion leads a state with its trees inline (serialize, and what
// earlier versions saved); kPiecedStateVersion a saved state whose trees are
// named by the hashes of their pieces.
constexpr uint8_t kStateVersion = 1;
constexpr uint8_t kPiecedStateVersion = 2;
// save and erase also use this length to tell a group's own piece keys from longer keys that share
// the prefix.
constexpr size_t kPieceDigestSize = kHashSize;

Bytes piece_key(ByteView prefix, ByteView digest) {
  Bytes k(prefix.begin(), prefix.end());
  append(k, digest);
  return k;
}

// A pieced tree is u32 node count | one digest per kTreePieceNodes nodes;
// the pieces joined are the body of the tree's inline list.
void encode_tree(Writer& w, const RatchetTree& tree, PieceSet* pieces) {
  if (pieces == nullptr) {
    tree.encode(w);
    return;
  }
  const NodeIndex used = tree.encoded_nodes();
  // The count comes first because the digests carry none. If a piece held k nodes, 2k + 1 nodes
  // would give three digests, the last for a piece with one node. A piece whose nodes did not
  // change keeps its digest, so save need not write it again.
  w.u32(used);
  for (NodeIndex begin = 0; begin < used; begin += kTreePieceNodes) {
    Writer pw;
    tree.encode_nodes(pw, begin, std::min<NodeIndex>(used, begin + kTreePieceNodes));
    Bytes piece = std::move(pw).release();
    Bytes digest = hash(piece);
    w.raw(digest);
    // The current, past and staged trees can have pieces in common. An equal digest means an equal
    // piece, so the first copy is kept and both trees name it.
    pieces->pieces.try_emplace(std::move(digest), std::move(piece));
  }
}

Result<RatchetTree, Error> decode_tree(Reader& r, const PieceLookup* pieces) {
  if (pieces == nullptr) return RatchetTree::decode(r);
  const uint32_t used = ORV_TRY(r.u32());
  // No reservation from the count: it is read off stored bytes. Each
  // digest is read before its piece is looked up, so a count past the
  // digests fails at the end of the bytes. The entries of each piece are
  // read as the inline list's entries are, in place.
  NodeList nodes;
  // begin has 64 bits so that adding a piece length to a value near the top of uint32_t cannot
  // wrap around and keep the loop going.
  for (uint64_t begin = 0; begin < used; begin += kTreePieceNodes) {
    ByteView digest = ORV_TRY(r.raw(kPieceDigestSize));
    auto piece = pieces->storage->get(piece_key(pieces->prefix, digest));
    if (!piece) return Err(Error::kMalformed);
    Reader pr(piece->span());
    while (!pr.empty()) {
      if (ORV_TRY(pr.optional())) {
        nodes.emplace_back(ORV_TRY(Node::decode(pr)));
      } else {
        nodes.emplace_back(std::nullopt);
      }
    }
  }
  // The loop takes however many entries a piece holds, so the total is compared with the count
  // here. A piece that is too short or too long shows up as a mismatch.
  if (nodes.size() != used) return Err(Error::kMalformed);
  return RatchetTree::from_nodes(std::move(nodes));
}

// --- State encoding (this library's own format, inside Storage) ---

void encode_secret(Writer& w, const Secret& s) { w.raw(s); }
// Secrets are written without a length, so reader and writer have to agree on kHashSize bytes.
Result<Secret, Error> decode_secret(Reader& r) { return Secret::from(ORV_TRY(r.raw(kHashSize))); }

// The order of this list is the format, and decode_epoch_secrets has to name the fields in the
// same order. The twelve secrets are equally long, so a swapped pair would load without an error
// and leave two keys in each other's place.
void encode_epoch_secrets(Writer& w, const EpochSecrets& e) {
  for (const Secret* s : {&e.joiner_secret, &e.welcome_secret, &e.epoch_secret, &e.sender_data_secret,
                          &e.encryption_secret, &e.exporter_secret, &e.external_secret, &e.confirmation_key,
                          &e.membership_key, &e.resumption_psk, &e.epoch_authenticator, &e.init_secret}) {
    encode_secret(w, *s);
  }
}

Result<EpochSecrets, Error> decode_epoch_secrets(Reader& r) {
  EpochSecrets e;
  for (Secret* s : {&e.joiner_secret, &e.welcome_secret, &e.epoch_secret, &e.sender_data_secret,
                    &e.encryption_secret, &e.exporter_secret, &e.external_secret, &e.confirmation_key,
                    &e.membership_key, &e.resumption_psk, &e.epoch_authenticator, &e.init_secret}) {
    *s = ORV_TRY(decode_secret(r));
  }
  return e;
}

void encode_config(Writer& w, const GroupConfig& c) {
  w.u32(c.ratchet.out_of_order_tolerance);
  w.u32(c.ratchet.max_forward_distance);
  w.u32(c.padding_block);
  w.u32(c.past_epochs);
  w.u32(c.resumption_psks);
  w.u8(c.ratchet_tree_extension ? 1 : 0);
  w.u8(c.public_handshake ? 1 : 0);
}

// Accepts 0 and 1 and nothing else, so a flag has one encoding and a stray byte is refused instead
// of being read as true.
Result<bool, Error> decode_flag(Reader& r) {
  const uint8_t b = ORV_TRY(r.u8());
  if (b > 1) return Err(Error::kMalformed);
  return b == 1;
}

Result<GroupConfig, Error> decode_config(Reader& r) {
  GroupConfig c;
  c.ratchet.out_of_order_tolerance = ORV_TRY(r.u32());
  c.ratchet.max_forward_distance = ORV_TRY(r.u32());
  c.padding_block = ORV_TRY(r.u32());
  c.past_epochs = ORV_TRY(r.u32());
  c.resumption_psks = ORV_TRY(r.u32());
  c.ratchet_tree_extension = ORV_TRY(decode_flag(r));
  c.public_handshake = ORV_TRY(decode_flag(r));
  return c;
}

// Writes the fields in the order decode_state reads them, with a u32 count before each list.
// Nothing marks where a field begins, so a new or moved field needs a new version byte in
// encode_with. A null pieces writes the trees inline.
void encode_state(Writer& w, const GroupState& s, PieceSet* pieces) {
  encode_config(w, s.config);
  s.context.encode(w);
  encode_tree(w, s.tree, pieces);
  w.u32(s.self);
  s.keys.encode(w);
  w.opaque(s.interim_transcript_hash);
  encode_epoch_secrets(w, s.secrets);
  s.secret_tree.encode(w);
  w.u32(static_cast<uint32_t>(s.proposals.size()));
  for (const auto& p : s.proposals) {
    w.opaque(p.ref);
    p.proposal.encode(w);
    p.sender.encode(w);
  }
  w.u32(static_cast<uint32_t>(s.past.size()));
  for (const auto& p : s.past) {
    p.context.encode(w);
    encode_tree(w, p.tree, pieces);
    p.secret_tree.encode(w);
    encode_secret(w, p.sender_data_secret);
  }
  w.u32(static_cast<uint32_t>(s.resumption.size()));
  for (const auto& [e, k] : s.resumption) {
    w.u64(e);
    encode_secret(w, k);
  }
  w.u8(s.active ? 1 : 0);
}

// Leaves the reader just behind this state, because staged commits may follow; decode_with checks
// the end of the bytes. On an error the partly read state is destroyed and the caller gets none of
// it.
Result<std::unique_ptr<GroupState>, Error> decode_state(Reader& r, const PieceLookup* pieces) {
  auto s = std::make_unique<GroupState>();
  s->config = ORV_TRY(decode_config(r));
  s->context = ORV_TRY(GroupContext::decode(r));
  s->tree = ORV_TRY(decode_tree(r, pieces));
  s->self = ORV_TRY(r.u32());
  // commit dereferences the own leaf without a check, so a state whose own leaf is blank is
  // refused here. That is possible only once the tree has been read.
  if (s->tree.leaf(s->self) == nullptr) return Err(Error::kMalformed);
  s->keys = ORV_TRY(TreePrivateKeys::decode(r));
  ByteView interim = ORV_TRY(r.opaque());
  s->interim_transcript_hash.assign(interim.begin(), interim.end());
  s->secrets = ORV_TRY(decode_epoch_secrets(r));
  s->secret_tree = ORV_TRY(SecretTree::decode(r));
  const uint32_t n_props = ORV_TRY(r.u32());
  // Nothing is reserved from the stored counts; a count larger than the data ends in a read error
  // when the bytes run out.
  for (uint32_t i = 0; i < n_props; ++i) {
    PendingProposal p;
    ByteView ref = ORV_TRY(r.opaque());
    p.ref.assign(ref.begin(), ref.end());
    p.proposal = ORV_TRY(Proposal::decode(r));
    p.sender = ORV_TRY(Sender::decode(r));
    s->proposals.push_back(std::move(p));
  }
  const uint32_t n_past = ORV_TRY(r.u32());
  for (uint32_t i = 0; i < n_past; ++i) {
    PastEpoch p;
    p.context = ORV_TRY(GroupContext::decode(r));
    p.tree = ORV_TRY(decode_tree(r, pieces));
    p.secret_tree = ORV_TRY(SecretTree::decode(r));
    p.sender_data_secret = ORV_TRY(decode_secret(r));
    s->past.push_back(std::move(p));
  }
  const uint32_t n_res = ORV_TRY(r.u32());
  for (uint32_t i = 0; i < n_res; ++i) {
    const uint64_t e = ORV_TRY(r.u64());
    // An epoch listed twice keeps the later secret.
    s->resumption.insert_or_assign(e, ORV_TRY(decode_secret(r)));
  }
  s->active = ORV_TRY(decode_flag(r));
  return s;
}

// --- Proposals ---

Result<Secret, Error> resolve_psks(const std::vector<PreSharedKeyId>& ids, const Storage* storage,
                                   const GroupState* state) {
  // The values are gathered in the order of ids and combined in that order, which sender and
  // receivers must share to get the same secret. One value that cannot be found fails the whole
  // call.
  std::vector<SecretBuffer> values;
  for (const auto& id : ids) {
    if (id.psk_nonce.size() != kHashSize) return Err(Error::kInvalid);
    if (id.type == PskType::kExternal) {
      if (storage == nullptr) return Err(Error::kNotFound);
      auto v = storage->get(storage_key(StorageKind::kExternalPsk, id.psk_id));
      if (!v) return Err(Error::kNotFound);
      values.push_back(std::move(*v));
    } else {
      // Resumption PSKs are served from this group's own history. open_welcome passes no state, so
      // a Welcome that names one is refused with kUnsupported.
      if (state == nullptr || id.usage != ResumptionPskUsage::kApplication || id.psk_group_id != state->context.group_id) {
        return Err(Error::kUnsupported);
      }
      // The current epoch's PSK is still in the key schedule; push_past moves it to the map on a
      // merge. At epoch 7, a request for 7 is answered from secrets, and one for 6 from the map if
      // it is still kept.
      if (id.psk_epoch == state->context.epoch) {
        values.emplace_back(state->secrets.resumption_psk);
      } else {
        auto it = state->resumption.find(id.psk_epoch);
        if (it == state->resumption.end()) return Err(Error::kNotFound);
        values.emplace_back(it->second);
      }
    }
  }
  std::vector<PskInput> inputs;
  for (size_t i = 0; i < ids.size(); ++i) inputs.push_back(PskInput{ids[i], values[i]});
  return make_psk_secret(inputs);
}

// What a commit's proposals did to the tree, as needed for the Welcome, the StagedCommit and the
// path check. removed holds copies of the leaves, because the tree no longer has them afterwards.
struct Applied {
  std::vector<LeafIndex> added;
  std::vector<std::pair<LeafIndex, LeafNode>> removed;
  std::vector<std::pair<LeafIndex, KeyPackage>> added_packages;
  std::vector<PreSharedKeyId> psks;
  bool path_required = false;
};

// apply_proposals checks a commit's proposals and applies them to next, in
// the order: group context extensions, updates, removes, adds.
Result<Applied, Error> apply_proposals(GroupState& next, const std::vector<std::pair<Proposal, Sender>>& props,
                                       LeafIndex committer) {
  // The loop over the proposals only reads next; the changes come after it. gce, updates and adds
  // point into props, so props must stay unchanged until the end. The key check at the end can
  // still fail after the changes, so next has to be a clone the caller can throw away.
  Applied out;
  // A commit without proposals must bring a path, or it would add no new secret. Updates, removes
  // and context extensions demand one below; adds and PSKs do not, so a commit with a single Add
  // may come without.
  out.path_required = props.empty();
  const GroupContextExtensionsProposal* gce = nullptr;
  std::vector<std::pair<LeafIndex, const LeafNode*>> updates;
  std::vector<LeafIndex> removes;
  std::vector<const KeyPackage*> adds;
  // Leaves that an update or a remove has already claimed. An Update from leaf 3 together with a
  // Remove of leaf 3 fails at the second insert, whichever comes first.
  std::set<LeafIndex> touched;
  for (const auto& [p, sender] : props) {
    switch (p.type()) {
      case ProposalType::kAdd: {
        const KeyPackage& kp = std::get<AddProposal>(p.value).key_package;
        ORV_TRY(validate_key_package(kp, std::nullopt));
        adds.push_back(&kp);
        break;
      }
      case ProposalType::kUpdate: {
        // The committer renews its own leaf through the path, so an Update of its own is refused.
        // This also rejects an Update carried inline, whose sender is the committer.
        if (sender.type != SenderType::kMember || sender.index == committer) return Err(Error::kInvalid);
        const LeafNode& leaf = std::get<UpdateProposal>(p.value).leaf_node;
        if (leaf.source != LeafNodeSource::kUpdate || next.tree.leaf(sender.index) == nullptr) return Err(Error::kInvalid);
        // The signature is checked for this group and this leaf position, so a leaf node signed
        // for another place in the tree does not pass.
        ORV_TRY(leaf.verify(next.context.group_id, sender.index));
        if (!touched.insert(sender.index).second) return Err(Error::kInvalid);
        updates.emplace_back(sender.index, &leaf);
        out.path_required = true;
        break;
      }
      case ProposalType::kRemove: {
        const LeafIndex l = std::get<RemoveProposal>(p.value).removed;
        // The committer creates the secrets of the next epoch and would know them, so it cannot be
        // the one that is removed.
        if (l == committer || next.tree.leaf(l) == nullptr) return Err(Error::kInvalid);
        if (!touched.insert(l).second) return Err(Error::kInvalid);
        removes.push_back(l);
        out.path_required = true;
        break;
      }
      case ProposalType::kPreSharedKey:
        out.psks.push_back(std::get<PreSharedKeyProposal>(p.value).psk);
        break;
      case ProposalType::kGroupContextExtensions:
        if (gce != nullptr) return Err(Error::kInvalid);
        gce = &std::get<GroupContextExtensionsProposal>(p.value);
        out.path_required = true;
        break;
      default:
        return Err(Error::kUnsupported);
    }
  }
  // j starts at i + 1, so each pair of PSK ids is compared once and no id with itself.
  for (size_t i = 0; i < out.psks.size(); ++i) {
    for (size_t j = i + 1; j < out.psks.size(); ++j) {
      if (out.psks[i] == out.psks[j]) return Err(Error::kInvalid);
    }
  }
  if (gce != nullptr) next.context.extensions = gce->extensions;
  for (const auto& [l, leaf] : updates) next.tree.update_leaf(l, *leaf);
  // Removing first lets an add take a freed place: with leaf 2 removed, a newcomer can become leaf
  // 2. One leaf index may therefore appear in both removed and added, for two different members.
  // The leaf is copied out before remove_leaf blanks it.
  for (LeafIndex l : removes) {
    out.removed.emplace_back(l, *next.tree.leaf(l));
    next.tree.remove_leaf(l);
  }
  for (const KeyPackage* kp : adds) {
    const LeafIndex l = next.tree.add_leaf(kp->leaf_node);
    out.added.push_back(l);
    out.added_packages.emplace_back(l, *kp);
  }
  // Encryption and signature keys must stay unique across the tree; each
  // new or updated leaf had its signature checked above.
  ORV_TRY(next.tree.check_unique_keys());
  return out;
}

// Drops private keys of nodes that the new tree has blanked or cut off. The bound is tested before
// is_blank, because a tree that shrank has no node at the higher indexes. A key left behind could
// be mistaken for the key of whatever fills that node later.
void drop_stale_keys(GroupState& s) {
  for (auto it = s.keys.keys.begin(); it != s.keys.keys.end();) {
    if (it->first >= s.tree.n_nodes() || s.tree.is_blank(it->first)) {
      it = s.keys.keys.erase(it);
    } else {
      ++it;
    }
  }
}

// finish_epoch runs the key schedule of next from the commit's secrets and
// content, and checks or fills the confirmation tag.
Result<void, Error> finish_epoch(GroupState& next, const GroupState& prev, AuthenticatedContent& content,
                                 const Secret& commit_secret, const Secret& psk_secret, bool fill_tag) {
  // The order follows what feeds what: the transcript hash goes into the context, the serialized
  // context into the joiner and epoch secrets, and those into the tag. next.context must already
  // hold the new epoch number, extensions and tree hash when this is called.
  next.context.confirmed_transcript_hash = confirmed_transcript_hash(prev.interim_transcript_hash, content);
  const Bytes ctx = next.context.serialize();
  // The init secret of the previous epoch ties the epochs together, so the commit secret alone
  // does not lead to the new keys.
  Secret joiner = make_joiner_secret(prev.secrets.init_secret, commit_secret, ctx);
  next.secrets = derive_epoch_secrets(joiner, psk_secret, ctx);
  const Bytes tag = confirmation_tag(next.secrets.confirmation_key, next.context.confirmed_transcript_hash);
  // The committer fills in the tag and a receiver compares it. A mismatch means that the two sides
  // do not agree on the tree, the secrets or the transcript; stage_commit then returns the error
  // and next is discarded.
  if (fill_tag) {
    content.auth.confirmation_tag = tag;
  } else if (!constant_time_equal(tag, content.auth.confirmation_tag)) {
    return Err(Error::kBadSignature);
  }
  next.interim_transcript_hash = interim_transcript_hash(next.context.confirmed_transcript_hash, tag);
  // The ratchets start afresh and are sized for the changed tree, so this has to come after the
  // proposals and the path have been applied.
  next.secret_tree = SecretTree(next.secrets.encryption_secret, next.tree.n_leaves());
  next.proposals.clear();
  drop_stale_keys(next);
  return Ok();
}

// push_past moves prev's receiving keys into next's history.
void push_past(GroupState& next, const GroupState& prev) {
  // The history is rebuilt, since commit and stage_commit clone without it. With past_epochs = 2
  // and prev at epoch 6 holding 5 and 4, next gets 6 and 5, and 4 is dropped.
  next.past.clear();
  if (next.config.past_epochs > 0) {
    // The clone keeps a record of the generations already used, so an application message opened
    // before the merge is still refused as a replay after it.
    next.past.push_back(PastEpoch{prev.context, prev.tree, prev.secret_tree.clone(), prev.secrets.sender_data_secret.clone()});
    for (const auto& p : prev.past) {
      if (next.past.size() >= next.config.past_epochs) break;
      next.past.push_back(p.clone());
    }
  }
  next.resumption.clear();
  if (next.config.resumption_psks > 0) {
    next.resumption.emplace(prev.context.epoch, prev.secrets.resumption_psk.clone());
    // The map is sorted by epoch, so walking it backwards keeps the newest. With a limit of 3,
    // prev at epoch 9 and 8, 7 and 6 stored, the result is 9, 8 and 7.
    for (auto it = prev.resumption.rbegin(); it != prev.resumption.rend(); ++it) {
      if (next.resumption.size() >= next.config.resumption_psks) break;
      next.resumption.emplace(it->first, it->second.clone());
    }
  }
}

Bytes group_storage_key(ByteView group_id) { return storage_key(StorageKind::kGroup, group_id); }

}  // namespace

// --- StagedCommit ---

StagedCommit::StagedCommit() = default;
// Defined in this file because GroupState is complete only here, and destroying the unique_ptr
// member needs the full type. The same holds for Group below.
StagedCommit::~StagedCommit() = default;
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;

// Gives 0 when the commit removes this member, since no next state is worked out in that case.
uint64_t StagedCommit::epoch() const { return next_ ? next_->context.epoch : 0; }

// Derives from the next epoch's exporter secret before the merge, and leaves the group's current
// state alone. A commit that removes this member has no such secret, hence kState.
Result<SecretBuffer, Error> StagedCommit::export_secret(std::string_view label, ByteView context,
                                                        size_t length) const {
  if (!next_ || removes_self_) return Err(Error::kState);
  return mls_exporter(next_->secrets.exporter_secret, label, context, length);
}

// --- Group ---

Group::Group() = default;
Group::~Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::Group(std::unique_ptr<GroupState> state) : state_(std::move(state)) {}

// The accessors that follow and return references point into *state_. A merge replaces that
// object, so such a reference must not be held across one, and a Group that has been moved from
// has no state to read.
const Bytes& Group::group_id() const { return state_->context.group_id; }
uint64_t Group::epoch() const { return state_->context.epoch; }
LeafIndex Group::own_leaf() const { return state_->self; }
bool Group::active() const { return state_->active; }
const GroupConfig& Group::config() const { return state_->config; }
const RatchetTree& Group::tree() const { return state_->tree; }
const GroupContext& Group::context() const { return state_->context; }
Bytes Group::epoch_authenticator() const {
  return Bytes(state_->secrets.epoch_authenticator.span().begin(), state_->secrets.epoch_authenticator.span().end());
}
const std::vector<PendingProposal>& Group::pending_proposals() const { return state_->proposals; }
const StagedCommit* Group::pending_commit() const { return pending_ ? &*pending_ : nullptr; }

// The newest of the kept commits, because keep_pending_commit appends. The pointer goes stale as
// soon as kept_ changes.
const StagedCommit* Group::kept_commit() const { return kept_.empty() ? nullptr : &kept_.back(); }

const std::vector<StagedCommit>& Group::kept_commits() const { return kept_; }

// Compares the whole framed message, byte for byte as commit returned it. A commit that was
// encoded or sealed a second time would not match.
const StagedCommit* Group::kept_commit(ByteView message) const {
  for (const StagedCommit& k : kept_) {
    if (k.message_.size() == message.size() && std::equal(message.begin(), message.end(), k.message_.begin())) {
      return &k;
    }
  }
  return nullptr;
}

// Sets the own pending commit aside, so that commit can stage another on the same epoch while the
// first can still be merged with merge_kept_commit. Returns the message of the oldest commit if
// that had to go to stay within kMaxKeptCommits; nullopt means that none was dropped or nothing
// was pending. The limit is exceeded by one at most, so a single erase is enough.
std::optional<Bytes> Group::keep_pending_commit() {
  if (!pending_) return std::nullopt;
  kept_.push_back(std::move(*pending_));
  pending_.reset();
  if (kept_.size() <= kMaxKeptCommits) return std::nullopt;
  Bytes dropped = std::move(kept_.front().message_);
  kept_.erase(kept_.begin());
  return dropped;
}

Result<SecretBuffer, Error> Group::export_secret(std::string_view label, ByteView context, size_t length) const {
  if (!state_->active) return Err(Error::kState);
  return mls_exporter(state_->secrets.exporter_secret, label, context, length);
}

std::vector<LeafIndex> Group::pending_removed_leaves() const {
  std::vector<LeafIndex> out;
  for (const auto& p : state_->proposals) {
    if (auto* r = std::get_if<RemoveProposal>(&p.proposal.value)) out.push_back(r->removed);
  }
  // unique removes only equal neighbours, so the sort has to come first: proposals to remove 5, 2
  // and 5 come out as 2, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Group, Error> Group::create(ByteView group_id, const crypto::Ed25519KeyPair& signer,
                                   const Credential& credential, const Lifetime& lifetime,
                                   const GroupConfig& config) {
  if (group_id.empty()) return Err(Error::kInvalid);
  hpke::KeyPair leaf_keys = ORV_TRY(hpke::generate_key_pair());
  LeafNode leaf;
  leaf.encryption_key.assign(leaf_keys.public_key.begin(), leaf_keys.public_key.end());
  leaf.signature_key.assign(signer.public_key().begin(), signer.public_key().end());
  leaf.credential = credential;
  leaf.capabilities = Capabilities::defaults();
  leaf.source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = lifetime;
  // Signing comes last because it covers the fields set above. A leaf from a key package is not
  // bound to a group or a position, so an empty id and 0 are passed.
  leaf.sign(signer, {}, 0);

  auto s = std::make_unique<GroupState>();
  s->config = config;
  s->tree = RatchetTree::with_leaf(std::move(leaf));
  s->self = 0;
  // The key is a node index; leaf 0 sits at node 0, so the number is the same here.
  s->keys.keys.emplace(0, std::move(leaf_keys.private_key));
  s->context.group_id.assign(group_id.begin(), group_id.end());
  s->context.epoch = 0;
  // The hash needs the finished tree, and the context serialized below needs the hash. The
  // transcript hash stays empty, since no commit has led to this epoch.
  s->context.tree_hash = s->tree.tree_hash();
  s->context.confirmed_transcript_hash.clear();
  // Epoch 0 starts from a random init secret and an all-zero commit secret.
  auto init = crypto::random_secret<kHashSize>();
  if (!init) return Err(Error::kCrypto);
  const Bytes zero(kHashSize, 0);
  const Bytes ctx = s->context.serialize();
  Secret joiner = make_joiner_secret(*init, zero, ctx);
  s->secrets = derive_epoch_secrets(joiner, zero, ctx);
  const Bytes tag = confirmation_tag(s->secrets.confirmation_key, s->context.confirmed_transcript_hash);
  s->interim_transcript_hash = interim_transcript_hash(s->context.confirmed_transcript_hash, tag);
  s->secret_tree = SecretTree(s->secrets.encryption_secret, 1);
  return Group(std::move(s));
}

struct Group::TreePieces : PieceSet {};
struct Group::PieceSource : PieceLookup {};

// The trees are written inline, so the result can be read back without a Storage. deserialize
// accepts this form and refuses the pieced one that save writes.
Result<Bytes, Error> Group::serialize() const { return encode_with(kStateVersion, nullptr); }

Result<Group, Error> Group::deserialize(ByteView bytes) { return decode_with(bytes, nullptr); }

// version and pieces have to go together: the inline version with a null pointer, the pieced one
// with a set to fill. decode_with derives the version it expects from its own pointer in the same
// way.
Result<Bytes, Error> Group::encode_with(uint8_t version, TreePieces* pieces) const {
  Writer w;
  w.u8(version);
  encode_state(w, *state_, pieces);
  // 0: none; 1: pending; 2: one kept (set aside); 3: several:
  //   count u8 (kept, oldest first) | kept... | 0 or 1 | pending?
  // Earlier versions wrote 0 or 1, then 0, 1 or 2; a state those forms
  // hold is still written in them.
  auto staged = [&](const StagedCommit& sc) {
    encode_state(w, *sc.next_, pieces);
    // removes_self_ is not written. Pending and kept commits are the member's own, and
    // apply_proposals refuses a commit that removes its committer, so the default of a loaded one
    // is right.
    w.u32(sc.committer_);
    w.u32(static_cast<uint32_t>(sc.added_.size()));
    for (LeafIndex l : sc.added_) w.u32(l);
    w.u32(static_cast<uint32_t>(sc.removed_.size()));
    // A removed leaf is no longer in the staged tree, so it is written in full, unlike an added
    // one, for which the index is enough.
    for (const auto& [l, n] : sc.removed_) {
      w.u32(l);
      n.encode(w);
    }
    w.opaque(sc.message_);
  };
  // A pending commit beside one kept is written as 3, 1, kept, 1, pending; two kept with none
  // pending as 3, 2, kept, kept, 0. With at most one commit in all, the shorter forms 0 to 2 are
  // used.
  if (kept_.size() + (pending_ ? 1 : 0) <= 1) {
    w.u8(pending_ ? 1 : kept_.empty() ? 0 : 2);
    if (pending_) staged(*pending_);
    if (!kept_.empty()) staged(kept_.front());
  } else {
    w.u8(3);
    // The count is a single byte, so kMaxKeptCommits must not grow past 255.
    w.u8(static_cast<uint8_t>(kept_.size()));
    for (const StagedCommit& k : kept_) staged(k);
    w.u8(pending_ ? 1 : 0);
    if (pending_) staged(*pending_);
  }
  return std::move(w).finish();
}

Result<Group, Error> Group::decode_with(ByteView bytes, const PieceSource* pieces) {
  Reader r(bytes);
  if (ORV_TRY(r.u8()) != (pieces ? kPiecedStateVersion : kStateVersion)) return Err(Error::kMalformed);
  Group g(ORV_TRY(decode_state(r, pieces)));
  auto staged_commit = [&]() -> Result<StagedCommit, Error> {
    StagedCommit sc;
    sc.next_ = ORV_TRY(decode_state(r, pieces));
    sc.committer_ = ORV_TRY(r.u32());
    const uint32_t n_added = ORV_TRY(r.u32());
    for (uint32_t i = 0; i < n_added; ++i) {
      const LeafIndex l = ORV_TRY(r.u32());
      // The added leaves are unchanged in the staged tree; they are not
      // stored twice.
      const LeafNode* node = sc.next_->tree.leaf(l);
      if (node == nullptr) return Err(Error::kMalformed);
      sc.added_.push_back(l);
      sc.added_members_.emplace_back(l, *node);
    }
    const uint32_t n_removed = ORV_TRY(r.u32());
    for (uint32_t i = 0; i < n_removed; ++i) {
      const LeafIndex l = ORV_TRY(r.u32());
      sc.removed_.emplace_back(l, ORV_TRY(LeafNode::decode(r)));
    }
    ByteView m = ORV_TRY(r.opaque());
    sc.message_.assign(m.begin(), m.end());
    return sc;
  };
  const uint8_t staged = ORV_TRY(r.u8());
  if (staged == 1) g.pending_ = ORV_TRY(staged_commit());
  if (staged == 2) g.kept_.push_back(ORV_TRY(staged_commit()));
  if (staged == 3) {
    const uint8_t kept = ORV_TRY(r.u8());
    if (kept == 0 || kept > kMaxKeptCommits) return Err(Error::kMalformed);
    for (uint8_t i = 0; i < kept; ++i) g.kept_.push_back(ORV_TRY(staged_commit()));
    const uint8_t pending = ORV_TRY(r.u8());
    // One kept commit with none pending has its own form, 2. Refusing it here leaves a state with
    // one way to be written.
    if (pending > 1 || (pending == 0 && kept < 2)) return Err(Error::kMalformed);
    if (pending == 1) g.pending_ = ORV_TRY(staged_commit());
  }
  if (staged > 3) return Err(Error::kMalformed);
  ORV_TRY(r.finish());
  return g;
}

Result<void, Error> Group::save(Storage& storage) const {
  // Encoding fills pieces from the current, past and staged trees, so afterwards it holds exactly
  // what the new state names. That set decides below what is written and what is erased.
  TreePieces pieces;
  Bytes b = ORV_TRY(encode_with(kPiecedStateVersion, &pieces));
  const Bytes prefix = storage_key(StorageKind::kTreeChunk, group_id());
  // The pieces this group holds already: a piece's key is its hash, so one
  // stored under the key is the same piece and is not written again.
  std::vector<Bytes> held;
  for (Bytes& k : storage.keys_with_prefix(prefix)) {
    // Only this group's keys: another group's id may start with this one.
    if (k.size() == prefix.size() + kPieceDigestSize) held.push_back(std::move(k));
  }
  for (const auto& [digest, piece] : pieces.pieces) {
    Bytes key = piece_key(prefix, digest);
    // binary_search needs held sorted by BytesLess. held keeps the order in which keys_with_prefix
    // lists the keys, so that listing must be sorted the same way; otherwise a stored piece can be
    // missed and written again.
    if (!std::binary_search(held.begin(), held.end(), key, BytesLess{})) storage.put(key, piece);
  }
  for (const Bytes& key : held) {
    // Erases pieces that no tree of this state names any more, such as those of an epoch that has
    // left the history. Cutting the prefix off the key gives back the digest.
    if (pieces.pieces.count(Bytes(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end())) == 0) {
      storage.erase(key);
    }
  }
  storage.put(group_storage_key(group_id()), b);
  // The encoded state contains the epoch's secrets in the clear, so the buffer is wiped after it
  // has been stored.
  secure_wipe(b);
  return Ok();
}

Result<std::optional<Group>, Error> Group::load(const Storage& storage, ByteView group_id) {
  auto v = storage.get(group_storage_key(group_id));
  // A group that was never stored is not an error and gives an empty optional. A stored but empty
  // value is one, and has to be caught before its first byte is read.
  if (!v) return std::optional<Group>();
  if (v->empty()) return Err(Error::kMalformed);
  // The first byte picks the format. A state with inline trees still loads, and takes the pieced
  // form the next time it is saved.
  if ((*v).span()[0] == kStateVersion) {
    Group g = ORV_TRY(deserialize(v->span()));
    return std::optional<Group>(std::move(g));
  }
  PieceSource source;
  source.storage = &storage;
  source.prefix = storage_key(StorageKind::kTreeChunk, group_id);
  Group g = ORV_TRY(decode_with(v->span(), &source));
  return std::optional<Group>(std::move(g));
}

void Group::erase(Storage& storage, ByteView group_id) {
  const Bytes prefix = storage_key(StorageKind::kTreeChunk, group_id);
  for (const Bytes& k : storage.keys_with_prefix(prefix)) {
    // The same length test as in save, so the pieces of a group with a longer id that begins with
    // this one stay.
    if (k.size() == prefix.size() + kPieceDigestSize) storage.erase(k);
  }
  storage.erase(group_storage_key(group_id));
}

void Group::add_external_psk(Storage& storage, ByteView psk_id, ByteView psk) {
  storage.put(storage_key(StorageKind::kExternalPsk, psk_id), psk);
}

// Signs content in place under the current epoch, so the caller sees the signature afterwards;
// propose_leave needs that for its reference. A private message takes a generation from the
// member's own ratchet, a public one does not.
Result<Bytes, Error> Group::frame(const crypto::Ed25519KeyPair& signer, AuthenticatedContent& content) {
  content.sign(signer, state_->context);
  MlsMessage m;
  if (content.wire_format == WireFormat::kPublicMessage) {
    m.body = ORV_TRY(protect_public(content, state_->context, state_->secrets.membership_key));
  } else {
    PrivateProtection p{&state_->secret_tree, &state_->secrets.sender_data_secret, state_->config.ratchet,
                        state_->config.padding_block};
    m.body = ORV_TRY(protect_private(content, p));
  }
  return encode_one(m);
}

// The own ratchet moves on, and nothing is saved here. The caller has to save the group, because
// one loaded from an earlier save would draw the same generation again.
Result<Bytes, Error> Group::encrypt_application(const crypto::Ed25519KeyPair& signer, ByteView plaintext) {
  if (!state_->active) return Err(Error::kState);
  AuthenticatedContent c;
  c.wire_format = WireFormat::kPrivateMessage;
  c.content.group_id = state_->context.group_id;
  c.content.epoch = state_->context.epoch;
  c.content.sender = Sender::member(state_->self);
  c.content.content = Bytes(plaintext.begin(), plaintext.end());
  return frame(signer, c);
}

Result<uint32_t, Error> Group::own_next_generation() {
  if (!state_->active) return Err(Error::kState);
  return state_->secret_tree.next_generation(state_->self, ContentType::kApplication);
}

// A leaf index can pass to another member after a removal, so the credential and signature key
// held in that epoch must match as. If leaf 3 belonged to somebody else then, the answer is
// nullopt, as it is for an epoch no longer kept.
std::optional<uint32_t> Group::past_next_generation(uint64_t epoch, LeafIndex leaf, const LeafNode& as) {
  auto it = std::find_if(state_->past.begin(), state_->past.end(),
                         [&](const PastEpoch& p) { return p.context.epoch == epoch; });
  if (it == state_->past.end()) return std::nullopt;
  const LeafNode* held = it->tree.leaf(leaf);
  if (held == nullptr || held->credential != as.credential || held->signature_key != as.signature_key) {
    return std::nullopt;
  }
  auto next = it->secret_tree.next_generation(leaf, ContentType::kApplication);
  if (!next) return std::nullopt;
  return *next;
}

// Gives the other members of a held epoch with the application generation that follows those used
// so far. nullopt means the epoch is not held, while an empty list means this member is alone in
// it. If this member is leaf 0 and leaf 2 stands at 4, an epoch of three gives leaf 1 with 0 and
// leaf 2 with 4.
std::optional<std::vector<Group::OpenedSender>> Group::opened_senders(uint64_t epoch) const {
  const RatchetTree* tree = nullptr;
  const SecretTree* secrets = nullptr;
  if (state_->context.epoch == epoch) {
    tree = &state_->tree;
    secrets = &state_->secret_tree;
  } else {
    auto it = std::find_if(state_->past.begin(), state_->past.end(),
                           [&](const PastEpoch& p) { return p.context.epoch == epoch; });
    if (it == state_->past.end()) return std::nullopt;
    tree = &it->tree;
    secrets = &it->secret_tree;
  }
  // Every member's leaf, those of which nothing opened too: a member whose
  // every message was kept from here is the one most owed the telling.
  std::map<uint32_t, uint32_t> used;
  for (const auto& [leaf, next] : secrets->used_application()) used[leaf] = next;
  std::vector<OpenedSender> out;
  for (LeafIndex leaf : tree->occupied_leaves()) {
    if (leaf == state_->self) continue;
    const LeafNode* node = tree->leaf(leaf);
    if (node == nullptr) continue;
    auto it = used.find(leaf);
    out.push_back(OpenedSender{leaf, it == used.end() ? 0 : it->second, *node});
  }
  return out;
}

Result<Bytes, Error> Group::propose_leave(const crypto::Ed25519KeyPair& signer) {
  if (!state_->active) return Err(Error::kState);
  AuthenticatedContent c;
  c.wire_format = state_->config.public_handshake ? WireFormat::kPublicMessage : WireFormat::kPrivateMessage;
  c.content.group_id = state_->context.group_id;
  c.content.epoch = state_->context.epoch;
  c.content.sender = Sender::member(state_->self);
  c.content.content = Proposal{RemoveProposal{state_->self}};
  Bytes message = ORV_TRY(frame(signer, c));
  // The reference is made from the signed content, so it can only be computed after frame. The
  // proposal is stored right here because process reports the member's own messages as kOwn
  // without returning a proposal, and a commit that names the reference would otherwise fail with
  // kNotFound.
  Bytes ref = make_proposal_ref(ORV_TRY(encode_one(c)));
  state_->proposals.push_back(PendingProposal{std::move(ref), std::get<Proposal>(c.content.content), c.content.sender});
  return message;
}

// process returns a proposal without storing it, so the caller has to pass it on to here before a
// commit that refers to it arrives. A known reference is ignored, and a message delivered twice
// counts once.
void Group::store_proposal(PendingProposal proposal) {
  for (const auto& p : state_->proposals) {
    if (p.ref == proposal.ref) return;
  }
  state_->proposals.push_back(std::move(proposal));
}

// Works out the next epoch on a clone, frames the commit and, if members are added, a Welcome, and
// leaves the result in pending_ until a merge. pending_ is set last, so an error on the way
// changes nothing in the current epoch, except that framing may have drawn a generation.
Result<CommitOutput, Error> Group::commit(const crypto::Ed25519KeyPair& signer, const CommitOptions& options,
                                          const Storage* psk_storage) {
  // One commit can be pending at a time. keep_pending_commit, clear_pending_commit or a merge
  // makes room for the next.
  if (!state_->active || pending_) return Err(Error::kState);
  const GroupState& cur = *state_;
  const LeafIndex self = cur.self;

  Commit commit;
  std::vector<std::pair<Proposal, Sender>> props;
  // Leaves that already have a Remove in this commit. apply_proposals refuses a second one for the
  // same leaf, so with two proposals to remove leaf 4 the first is used and the other skipped; the
  // removes in options go through the same set.
  std::set<LeafIndex> removing;
  if (options.include_pending) {
    for (const auto& p : cur.proposals) {
      // A member cannot commit its own removal: such a proposal stays for
      // another member to commit.
      if (auto* r = std::get_if<RemoveProposal>(&p.proposal.value)) {
        if (r->removed == self || !removing.insert(r->removed).second) continue;
      }
      // apply_proposals refuses an Update from the committer; the path created below renews this
      // leaf anyway.
      if (p.proposal.type() == ProposalType::kUpdate && p.sender.index == self) continue;
      // Pending proposals are named by reference, because the receivers have to hold them already.
      // Those made from options are new to everybody and go in whole.
      commit.proposals.push_back(ProposalOrRef{p.ref});
      props.emplace_back(p.proposal, p.sender);
    }
  }
  for (LeafIndex l : options.removes) {
    // Asking for the own leaf in options is an error, whereas a pending proposal to remove it is
    // merely passed over.
    if (l == self) return Err(Error::kInvalid);
    if (!removing.insert(l).second) continue;
    Proposal p{RemoveProposal{l}};
    commit.proposals.push_back(ProposalOrRef{p});
    props.emplace_back(p, Sender::member(self));
  }
  for (const KeyPackage& kp : options.adds) {
    Proposal p{AddProposal{kp}};
    commit.proposals.push_back(ProposalOrRef{p});
    props.emplace_back(std::move(p), Sender::member(self));
  }

  std::unique_ptr<GroupState> next = cur.clone(/*with_history=*/false);
  Applied applied = ORV_TRY(apply_proposals(*next, props, self));
  Secret psk_secret = ORV_TRY(resolve_psks(applied.psks, psk_storage, &cur));

  // create_update_path is given this context, so the epoch number has to be raised first.
  // stage_commit does the same before apply_update_path; if one side changed the order, the two
  // would work with different contexts.
  next->context.epoch = cur.context.epoch + 1;
  // Newcomers receive their path secret through the Welcome, so the path code is told which leaves
  // they are.
  std::set<LeafIndex> fresh(applied.added.begin(), applied.added.end());
  CreatedPath created =
      ORV_TRY(create_update_path(next->tree, self, *cur.tree.leaf(self), signer, next->context, fresh));
  // Replaces the keys cloned from cur with those of the new path. cur keeps its own, since the
  // group stays in the old epoch until the commit is merged.
  next->keys = created.private_keys.clone();
  // A commit made here carries a path even where its proposals would not demand one.
  commit.path = created.path;

  AuthenticatedContent content;
  content.wire_format = cur.config.public_handshake ? WireFormat::kPublicMessage : WireFormat::kPrivateMessage;
  content.content.group_id = cur.context.group_id;
  content.content.epoch = cur.context.epoch;
  content.content.sender = Sender::member(self);
  content.content.content = std::move(commit);
  // The transcript hash covers the signature, so it has to exist before finish_epoch. frame signs
  // once more with the same key, content and context; Ed25519 is deterministic, so the signature
  // that is sent equals the one hashed. The confirmation tag filled in between is not among the
  // signed bytes.
  content.sign(signer, cur.context);
  ORV_TRY(finish_epoch(*next, cur, content, created.commit_secret, psk_secret, /*fill_tag=*/true));

  CommitOutput out;
  if (!applied.added.empty()) {
    GroupInfo gi;
    gi.group_context = next->context;
    if (cur.config.ratchet_tree_extension) {
      Writer tw;
      next->tree.encode(tw);
      gi.extensions.push_back(
          Extension{static_cast<uint16_t>(ExtensionType::kRatchetTree), std::move(tw).release()});
    }
    gi.confirmation_tag = content.auth.confirmation_tag;
    gi.signer = self;
    // Signed once the context, extensions, tag and signer are set; join verifies the result with
    // the key of the signer's leaf.
    gi.sign(signer);
    const Bytes gi_bytes = ORV_TRY(encode_one(gi));
    AeadKey key = welcome_key(next->secrets.welcome_secret);
    AeadNonce nonce = welcome_nonce(next->secrets.welcome_secret);
    // The group info is sealed once for all newcomers. It has to precede the loop, since the
    // secrets of each newcomer are encrypted with this ciphertext as their context.
    auto sealed = crypto::aes_gcm_seal(key, nonce, {}, gi_bytes);
    if (!sealed) return Err(Error::kCrypto);
    Welcome w;
    w.encrypted_group_info = std::move(*sealed);
    for (const auto& [leaf, kp] : applied.added_packages) {
      GroupSecrets gs;
      gs.joiner_secret = SecretBuffer(next->secrets.joiner_secret);
      // A newcomer gets the path secret of the lowest node it shares with the committer and
      // derives the ones above by itself. If leaf 0 adds leaf 2 in a tree of four leaves, nodes 0
      // and 4 meet at node 3, so the secret of node 3 is sent.
      const NodeIndex lca = tm::common_ancestor(tm::leaf_to_node(self), tm::leaf_to_node(leaf));
      for (size_t i = 0; i < created.filtered_path.size(); ++i) {
        if (created.filtered_path[i] == lca) gs.path_secret = SecretBuffer(created.path_secrets[i]);
      }
      gs.psks = applied.psks;
      Writer gw;
      gs.encode(gw);
      SecretBuffer plain(gw.bytes());
      Bytes tmp = gw.bytes();
      secure_wipe(tmp);
      HpkeCiphertext ct = ORV_TRY(encrypt_with_label(kp.init_key, "Welcome", w.encrypted_group_info, plain));
      // The reference lets the newcomer find its entry; join looks up its stored key package by
      // it.
      w.secrets.push_back(EncryptedGroupSecrets{kp.ref(), std::move(ct)});
    }
    MlsMessage wm;
    wm.body = std::move(w);
    out.welcome = ORV_TRY(encode_one(wm));
  }
  // Framed under the current epoch, which the receivers are still in. This is the last step that
  // can fail, so a generation is drawn only for a commit that is otherwise complete.
  out.commit = ORV_TRY(frame(signer, content));

  StagedCommit staged;
  staged.next_ = std::move(next);
  staged.committer_ = self;
  staged.added_ = applied.added;
  for (const auto& [l, kp] : applied.added_packages) staged.added_members_.emplace_back(l, kp.leaf_node);
  staged.removed_ = applied.removed;
  // The exact bytes are kept so that process can recognise this commit when it comes back, and
  // kept_commit can find it after it has been set aside.
  staged.message_ = out.commit;
  pending_ = std::move(staged);
  return out;
}

// Meant for the point where the own commit is known to be accepted. push_past reads the old epoch
// from *state_, so it has to run before state_ is replaced. The kept commits were staged on the
// epoch just left and can no longer follow.
Result<void, Error> Group::merge_pending_commit() {
  if (!pending_) return Err(Error::kState);
  push_past(*pending_->next_, *state_);
  state_ = std::move(pending_->next_);
  pending_.reset();
  kept_.clear();
  return Ok();
}

Result<void, Error> Group::merge_kept_commit(ByteView message) {
  if (!state_->active) return Err(Error::kState);
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const StagedCommit& k) {
    return k.message_.size() == message.size() && std::equal(message.begin(), message.end(), k.message_.begin());
  });
  if (it == kept_.end()) return Err(Error::kState);
  // The kept commits were staged on this epoch, and nothing else merged
  // since (a merge drops them), so their next state follows the current one.
  if (it->next_->context.epoch != state_->context.epoch + 1) return Err(Error::kWrongEpoch);
  push_past(*it->next_, *state_);
  // The next state is moved out before kept_.clear() destroys the entry it belongs to. A pending
  // commit was staged on the same old epoch, so it goes too.
  state_ = std::move(it->next_);
  pending_.reset();
  kept_.clear();
  return Ok();
}

// Drops the kept commits along with the pending one. To free the place without losing the commit,
// use keep_pending_commit.
void Group::clear_pending_commit() {
  pending_.reset();
  kept_.clear();
}

// Works out the epoch a received commit leads to and leaves the current state alone, so the caller
// can look at the result and then merge or drop it. content must hold a commit from an occupied
// leaf with its signature already verified; process sees to both, and std::get would throw on
// another content type.
Result<StagedCommit, Error> Group::stage_commit(const AuthenticatedContent& content, const Storage* psk_storage) const {
  const GroupState& cur = *state_;
  const Commit& commit = std::get<Commit>(content.content.content);
  const LeafIndex committer = content.content.sender.index;

  std::vector<std::pair<Proposal, Sender>> props;
  for (const auto& por : commit.proposals) {
    // A reference has to match a proposal already stored in this epoch, or the commit fails with
    // kNotFound. An inline proposal counts as sent by the committer.
    if (por.is_reference()) {
      const Bytes& ref = std::get<Bytes>(por.value);
      auto it = std::find_if(cur.proposals.begin(), cur.proposals.end(),
                             [&](const PendingProposal& p) { return p.ref == ref; });
      if (it == cur.proposals.end()) return Err(Error::kNotFound);
      props.emplace_back(it->proposal, it->sender);
    } else {
      props.emplace_back(std::get<Proposal>(por.value), content.content.sender);
    }
  }

  std::unique_ptr<GroupState> next = cur.clone(/*with_history=*/false);
  Applied applied = ORV_TRY(apply_proposals(*next, props, committer));
  // Without a path a removed member could follow the group into the next epoch, so a commit with a
  // Remove must have one, while one with only an Add may leave it out.
  if (applied.path_required && !commit.path) return Err(Error::kInvalid);

  StagedCommit staged;
  staged.committer_ = committer;
  staged.added_ = applied.added;
  for (const auto& [l, kp] : applied.added_packages) staged.added_members_.emplace_back(l, kp.leaf_node);
  staged.removed_ = applied.removed;
  for (const auto& [l, n] : applied.removed) {
    if (l == cur.self) staged.removes_self_ = true;
  }
  if (staged.removes_self_) {
    // A removed member learns no secret of the next epoch; it keeps its old
    // state and becomes inactive on merge.
    return staged;
  }

  Secret psk_secret = ORV_TRY(resolve_psks(applied.psks, psk_storage, &cur));
  next->context.epoch = cur.context.epoch + 1;
  Secret commit_secret;  // all zeros without a path
  if (commit.path) {
    // The fresh leaves must be the same set the committer passed when it created the path. The own
    // leaf and the keys in next are what the path is opened with.
    std::set<LeafIndex> fresh(applied.added.begin(), applied.added.end());
    AppliedPath ap =
        ORV_TRY(apply_update_path(next->tree, committer, *commit.path, next->context, fresh, cur.self, next->keys));
    commit_secret = std::move(ap.commit_secret);
  } else {
    // No path changes the tree in this branch, so the hash is taken right after the proposals.
    // finish_epoch serializes it with the context.
    next->context.tree_hash = next->tree.tree_hash();
  }
  // finish_epoch takes the content by mutable reference because it can fill in the tag. Here it
  // only compares, on a copy, since content is const.
  AuthenticatedContent checked = content;
  ORV_TRY(finish_epoch(*next, cur, checked, commit_secret, psk_secret, /*fill_tag=*/false));
  staged.next_ = std::move(next);
  return staged;
}

// Takes the commit by value because its next state moves into the group. A commit staged on
// another epoch is refused: at epoch 7 the staged state has to be at 8.
Result<void, Error> Group::merge(StagedCommit staged) {
  if (!state_->active) return Err(Error::kState);
  // Such a commit has no next state, so this case must come before the check of next_. The old
  // epoch stays in place for reading, and the group only turns inactive.
  if (staged.removes_self_) {
    state_->active = false;
    state_->proposals.clear();
    pending_.reset();
    kept_.clear();
    return Ok();
  }
  if (!staged.next_ || staged.next_->context.epoch != state_->context.epoch + 1) return Err(Error::kWrongEpoch);
  push_past(*staged.next_, *state_);
  state_ = std::move(staged.next_);
  pending_.reset();
  kept_.clear();
  return Ok();
}

// Opens one message and reports what it was, without applying it: a proposal still has to go to
// store_proposal and a commit to merge. What does change is the sender's ratchet, which moves on
// when a private message opens.
Result<Received, Error> Group::process(ByteView message, const Storage* psk_storage) {
  if (!state_->active) return Err(Error::kState);
  MlsMessage m = ORV_TRY(decode_all<MlsMessage>(message));
  GroupState& cur = *state_;
  AuthenticatedContent content;
  const RatchetTree* tree = &cur.tree;
  const GroupContext* ctx = &cur.context;
  uint32_t generation = 0;
  uint32_t unseen_from = 0;

  if (auto* pub = std::get_if<PublicMessage>(&m.body)) {
    // Handshake messages in the clear are accepted only in a group configured for them, and
    // application data in the clear is refused in either case.
    if (!cur.config.public_handshake) return Err(Error::kInvalid);
    if (pub->content.content_type() == ContentType::kApplication) return Err(Error::kInvalid);
    if (pub->content.sender.type != SenderType::kMember) return Err(Error::kUnsupported);
    content = ORV_TRY(unprotect_public(*pub, cur.context, cur.secrets.membership_key));
    // By now the membership tag has been checked. The member's own message is reported instead of
    // staged, because its commit, if it is one, already lies in pending_ or kept_ with the private
    // keys of its path.
    if (content.content.sender.index == cur.self) {
      Received r;
      r.kind = Received::Kind::kOwn;
      r.epoch = cur.context.epoch;
      r.sender = cur.self;
      r.own_content = content.content.content_type();
      r.own_pending_commit = pending_ && Bytes(message.begin(), message.end()) == pending_->message_;
      r.own_kept_commit = kept_commit(message) != nullptr;
      return r;
    }
  } else if (auto* priv = std::get_if<PrivateMessage>(&m.body)) {
    if (priv->group_id != cur.context.group_id) return Err(Error::kWrongEpoch);
    // secret_tree, sd_secret, tree and ctx have to name the same epoch and are switched together
    // below. Mixed epochs would fail to decrypt or check the signature against another epoch's
    // leaf.
    SecretTree* secret_tree = &cur.secret_tree;
    const Secret* sd_secret = &cur.secrets.sender_data_secret;
    if (priv->epoch != cur.context.epoch) {
      // Only application data may come from a kept past epoch.
      auto it = std::find_if(cur.past.begin(), cur.past.end(),
                             [&](const PastEpoch& p) { return p.context.epoch == priv->epoch; });
      if (it == cur.past.end() || priv->content_type != ContentType::kApplication) return Err(Error::kWrongEpoch);
      secret_tree = &it->secret_tree;
      sd_secret = &it->sender_data_secret;
      tree = &it->tree;
      ctx = &it->context;
    }
    // Opening the sender data spends no generation. unprotect_private opens it again later, so
    // this early look serves to recognise own messages and to read the ratchet's position.
    const SenderData sd = ORV_TRY(decrypt_sender_data(*priv, *sd_secret));
    // This member's leaf is the same in a kept past epoch; its own sending
    // ratchet has spent those generations, so the message is recognised, not
    // opened.
    if (sd.leaf == cur.self) {
      Received r;
      r.kind = Received::Kind::kOwn;
      r.epoch = priv->epoch;
      r.sender = cur.self;
      r.own_content = priv->content_type;
      r.own_pending_commit = pending_ && Bytes(message.begin(), message.end()) == pending_->message_;
      r.own_kept_commit = kept_commit(message) != nullptr;
      return r;
    }
    // The sender data can name a leaf that has no member. It is refused before the secret tree is
    // asked about that leaf.
    if (tree->leaf(sd.leaf) == nullptr) return Err(Error::kInvalid);
    if (priv->content_type == ContentType::kApplication) {
      generation = sd.generation;
      // Read before unprotect_private, which moves the ratchet. If the ratchet stands at 3 and the
      // message has generation 5, the caller receives 5 and 3 and can tell that 3 and 4 have not
      // arrived.
      unseen_from = ORV_TRY(secret_tree->next_generation(sd.leaf, ContentType::kApplication));
    }
    PrivateProtection p{secret_tree, sd_secret, cur.config.ratchet, 0};
    // The generation is spent once the AEAD opens; only a holder of the
    // epoch's keys can make that happen, so a bad signature after it burns
    // nothing an outsider could target.
    content = ORV_TRY(unprotect_private(*priv, ctx->group_id, ctx->epoch, p));
  } else {
    return Err(Error::kInvalid);
  }

  const LeafIndex sender = content.content.sender.index;
  // The leaf comes from the tree of the message's own epoch, so a late message can be verified
  // even if its sender has since left or changed keys.
  const LeafNode* leaf = tree->leaf(sender);
  if (leaf == nullptr) return Err(Error::kInvalid);
  ORV_TRY(content.verify(leaf->signature_key, *ctx));

  Received r;
  r.sender = sender;
  r.sender_leaf = *leaf;
  r.epoch = ctx->epoch;
  // Proposals and commits that get here belong to the current epoch: unprotect_public demands it,
  // and the private branch lets only application data through from a past one. That is why the
  // cases below may check against cur.
  switch (content.content.content_type()) {
    case ContentType::kApplication:
      r.kind = Received::Kind::kApplication;
      r.application_data = std::get<Bytes>(content.content.content);
      r.generation = generation;
      r.unseen_from = unseen_from;
      return r;
    case ContentType::kProposal: {
      const Proposal& prop = std::get<Proposal>(content.content.content);
      // Catches a bad proposal before the caller stores it; otherwise it would surface only when a
      // commit includes it and apply_proposals refuses the whole commit.
      if (prop.type() == ProposalType::kRemove) {
        if (cur.tree.leaf(std::get<RemoveProposal>(prop.value).removed) == nullptr) return Err(Error::kInvalid);
      } else if (prop.type() == ProposalType::kUpdate) {
        const LeafNode& ln = std::get<UpdateProposal>(prop.value).leaf_node;
        if (ln.source != LeafNodeSource::kUpdate) return Err(Error::kInvalid);
        ORV_TRY(ln.verify(cur.context.group_id, sender));
      } else if (prop.type() == ProposalType::kAdd) {
        ORV_TRY(validate_key_package(std::get<AddProposal>(prop.value).key_package, std::nullopt));
      }
      r.kind = Received::Kind::kProposal;
      // The reference is made from the same encoding that propose_leave uses for its own proposal,
      // so sender and receivers file it under the same bytes.
      r.proposal = PendingProposal{make_proposal_ref(ORV_TRY(encode_one(content))), prop, content.content.sender};
      return r;
    }
    case ContentType::kCommit: {
      r.kind = Received::Kind::kCommit;
      r.commit = ORV_TRY(stage_commit(content, psk_storage));
      return r;
    }
  }
  return Err(Error::kMalformed);
}

// Opens a Welcome in layers: the init key opens the group secrets, these and the PSKs give the
// welcome secret, and that opens the group info. The confirmation tag then shows that the epoch
// secrets derived here are the committer's. The tree and the signature on the group info are not
// looked at; join checks them.
Result<OpenedWelcome, Error> open_welcome(const Welcome& welcome, ByteView key_package_ref,
                                          const hpke::PrivateKey& init_key, const Storage* psk_storage) {
  if (welcome.cipher_suite != kCipherSuite) return Err(Error::kUnsupported);
  auto mine = std::find_if(welcome.secrets.begin(), welcome.secrets.end(), [&](const EncryptedGroupSecrets& e) {
    return std::equal(e.new_member.begin(), e.new_member.end(), key_package_ref.begin(), key_package_ref.end());
  });
  if (mine == welcome.secrets.end()) return Err(Error::kNotFound);
  SecretBuffer gs_bytes = ORV_TRY(
      decrypt_with_label(init_key, "Welcome", welcome.encrypted_group_info, mine->encrypted_group_secrets));
  OpenedWelcome out;
  out.group_secrets = ORV_TRY(decode_all<GroupSecrets>(gs_bytes));
  const GroupSecrets& gs = out.group_secrets;
  // The lengths come from the sender, so they are checked before Secret::from and the key schedule
  // use the values. The path secret may be absent.
  if (gs.joiner_secret.size() != kHashSize || (gs.path_secret && gs.path_secret->size() != kHashSize)) {
    return Err(Error::kInvalid);
  }
  out.joiner_secret = Secret::from(gs.joiner_secret);
  out.psk_secret = ORV_TRY(resolve_psks(gs.psks, psk_storage, nullptr));
  Secret welcome_secret = make_welcome_secret(out.joiner_secret, out.psk_secret);
  auto gi_bytes = crypto::aes_gcm_open(welcome_key(welcome_secret), welcome_nonce(welcome_secret), {},
                                       welcome.encrypted_group_info);
  if (!gi_bytes) return Err(Error::kCrypto);
  out.group_info = ORV_TRY(decode_all<GroupInfo>(*gi_bytes));
  const GroupContext& gc = out.group_info.group_context;
  if (gc.version != kProtocolVersion || gc.cipher_suite != kCipherSuite) return Err(Error::kUnsupported);
  out.epoch_secrets = derive_epoch_secrets(out.joiner_secret, out.psk_secret, gc.serialize());
  const Bytes tag = confirmation_tag(out.epoch_secrets.confirmation_key, gc.confirmed_transcript_hash);
  if (!constant_time_equal(tag, out.group_info.confirmation_tag)) return Err(Error::kBadSignature);
  return out;
}

// Builds a member's first state from a Welcome. The only change to storage is the removal of a
// used key package at the end; saving the new group is left to the caller.
Result<JoinedGroup, Error> Group::join(Storage& storage, ByteView welcome, const GroupConfig& config,
                                       std::optional<uint64_t> now_seconds, const NodeList* external_tree,
                                       conc::TaskPool* pool) {
  MlsMessage m = ORV_TRY(decode_all<MlsMessage>(welcome));
  const Welcome* w = std::get_if<Welcome>(&m.body);
  if (w == nullptr) return Err(Error::kInvalid);
  if (w->cipher_suite != kCipherSuite) return Err(Error::kUnsupported);

  std::optional<KeyPackagePrivate> kp;
  const EncryptedGroupSecrets* mine = nullptr;
  // A Welcome can address several newcomers. The first entry whose private key package is in
  // storage is taken, and mine points into m, which has to stay alive until the end.
  for (const auto& egs : w->secrets) {
    auto found = load_key_package_private(storage, egs.new_member);
    if (found) {
      kp = std::move(*found);
      mine = &egs;
      break;
    }
  }
  if (!kp) return Err(Error::kNotFound);
  OpenedWelcome ow = ORV_TRY(open_welcome(*w, mine->new_member, kp->init_key, &storage));
  GroupSecrets& gs = ow.group_secrets;
  GroupInfo& gi = ow.group_info;

  NodeList nodes;
  // A tree inside the group info takes precedence, and external_tree is used only when there is
  // none. Without either, the join cannot go on.
  if (const Extension* ext = find_extension(gi.extensions, ExtensionType::kRatchetTree)) {
    Reader tr(ext->data);
    nodes = ORV_TRY(decode_node_list(tr));
    ORV_TRY(tr.finish());
  } else if (external_tree != nullptr) {
    nodes = *external_tree;
  } else {
    return Err(Error::kInvalid);
  }
  RatchetTree tree = ORV_TRY(RatchetTree::from_nodes(std::move(nodes)));
  // A received tree has no kept hashes, so this hashes every node from the
  // nodes themselves; later commits start from what it keeps.
  if (tree.tree_hash() != gi.group_context.tree_hash) return Err(Error::kInvalid);
  ORV_TRY(tree.verify_leaves(gi.group_context.group_id, pool));
  ORV_TRY(tree.verify_parent_hashes());
  // The signer's key comes out of the tree, so the group info can be verified only after the tree
  // has been matched with its hash. A signer index without a leaf is refused.
  const LeafNode* signer_leaf = tree.leaf(gi.signer);
  if (signer_leaf == nullptr) return Err(Error::kInvalid);
  ORV_TRY(gi.verify(signer_leaf->signature_key));
  // Without a time the lifetimes are not checked. Both ends count as valid: with not_before 100
  // and not_after 200, the times 100 and 200 pass and 201 does not. Leaves from an update or a
  // commit are skipped, as they carry no lifetime.
  if (now_seconds) {
    for (LeafIndex l : tree.occupied_leaves()) {
      const LeafNode& n = *tree.leaf(l);
      if (n.source == LeafNodeSource::kKeyPackage &&
          (*now_seconds < n.lifetime.not_before || *now_seconds > n.lifetime.not_after)) {
        return Err(Error::kInvalid);
      }
    }
  }

  // The Welcome does not say which leaf is the newcomer's, so it is found by comparing whole leaf
  // nodes with the one in the key package.
  std::optional<LeafIndex> self;
  for (LeafIndex l : tree.occupied_leaves()) {
    if (*tree.leaf(l) == kp->key_package.leaf_node) self = l;
  }
  if (!self) return Err(Error::kInvalid);

  auto s = std::make_unique<GroupState>();
  s->config = config;
  s->self = *self;
  s->keys.keys.emplace(tm::leaf_to_node(*self), kp->encryption_key.clone());
  if (gs.path_secret) {
    // The path secret belongs to the lowest common ancestor with the signer;
    // the secrets above it follow up the non-blank ancestors.
    NodeIndex n = tm::common_ancestor(tm::leaf_to_node(*self), tm::leaf_to_node(gi.signer));
    Secret current = Secret::from(*gs.path_secret);
    const NodeIndex root = tm::root(tree.n_leaves());
    // With eight leaves, this member at leaf 1 and the signer at leaf 0, the walk visits nodes 1,
    // 3 and 7. If node 3 is blank it is passed over and the secret is not advanced, so node 7 uses
    // the secret derived once from that of node 1.
    while (true) {
      if (!tree.is_blank(n)) {
        s->keys.add_path_secret(n, current);
        const hpke::PublicKey pub = hpke::public_key_of(s->keys.keys.at(n));
        const Bytes& want = tree.node(n)->encryption_key();
        // The key derived from the secret has to be the one the tree shows for this node. A wrong
        // path secret is noticed here and not when a later commit fails to open.
        if (!std::equal(pub.begin(), pub.end(), want.begin(), want.end())) return Err(Error::kInvalid);
        current = derive_secret(current, "path");
      }
      if (n == root) break;
      n = tm::parent(n, tree.n_leaves());
    }
  }
  s->tree = std::move(tree);
  s->context = gi.group_context;
  s->secrets = std::move(ow.epoch_secrets);
  // The same value the other members computed in finish_epoch, so the next commit's transcript
  // hash starts from the same point for all of them.
  s->interim_transcript_hash = interim_transcript_hash(s->context.confirmed_transcript_hash, gi.confirmation_tag);
  s->secret_tree = SecretTree(s->secrets.encryption_secret, s->tree.n_leaves());

  // An ordinary key package is used up; its private keys must not open
  // another Welcome. A last-resort one is what adders get once the others
  // are gone, and stays until its owner replaces it.
  if (!is_last_resort(kp->key_package)) storage.erase(storage_key(StorageKind::kKeyPackage, mine->new_member));
  return JoinedGroup{Group(std::move(s)), gi.signer};
}

}  // namespace orv::mls
