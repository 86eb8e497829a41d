// An MLS group as one member holds it: creation, joining from a Welcome,
// commits (add, remove, pending proposals, path only), staging, merging,
// application messages, proposals and the exporter, with the whole state
// saved into and loaded from Storage.
//
// A Group is a value owned by one caller at a time and is not thread-safe.
// Operations that would change the epoch never do so in place: a commit is
// staged (StagedCommit holds the next epoch's whole state) and only merge()
// moves the group forward, so a failure leaves the group as it was.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/crypto/ed25519.h"
#include "core/mls/framing.h"
#include "core/mls/key_package.h"
#include "core/mls/key_schedule.h"
#include "core/mls/messages.h"
#include "core/mls/secret_tree.h"
#include "core/mls/storage.h"
#include "core/mls/tree.h"
#include "core/mls/treekem.h"

namespace orv::mls {

struct GroupConfig {
  RatchetConfig ratchet;           // out-of-order tolerance and forward distance
  uint32_t padding_block = 128;    // PrivateMessage content padded to this
  uint32_t past_epochs = 1;        // epochs whose application keys are kept
  uint32_t resumption_psks = 0;    // past epochs whose resumption PSK is kept
  bool ratchet_tree_extension = true;  // Welcomes carry the tree
  // public_handshake also sends and accepts proposals and commits as
  // PublicMessage; off, only PrivateMessage is sent or accepted.
  bool public_handshake = false;
  bool operator==(const GroupConfig& o) const;
};

struct GroupState;  // the whole state of one epoch (group.cc)

// StagedCommit is a commit that has been checked and computed but not yet
// applied: the group's next epoch, with what it changes.
class StagedCommit {
 public:
  StagedCommit();
  ~StagedCommit();
  StagedCommit(StagedCommit&&) noexcept;
  StagedCommit& operator=(StagedCommit&&) noexcept;

  uint64_t epoch() const;
  LeafIndex committer() const { return committer_; }
  const std::vector<LeafIndex>& added_leaves() const { return added_; }
  // added_members are the added leaves with their leaf nodes, so that the
  // newcomers' credentials can be judged before the commit is merged.
  const std::vector<std::pair<LeafIndex, LeafNode>>& added_members() const { return added_members_; }
  // removed_leaves with the leaf nodes they held before the commit.
  const std::vector<std::pair<LeafIndex, LeafNode>>& removed_leaves() const { return removed_; }
  bool removes_self() const { return removes_self_; }
  // export_secret is the exporter of the staged epoch; kState when the commit
  // removes this member.
  Result<SecretBuffer, Error> export_secret(std::string_view label, ByteView context, size_t length) const;
  const Bytes& message() const { return message_; }

 private:
  friend class Group;
  std::unique_ptr<GroupState> next_;
  LeafIndex committer_ = 0;
  std::vector<LeafIndex> added_;
  std::vector<std::pair<LeafIndex, LeafNode>> added_members_;
  std::vector<std::pair<LeafIndex, LeafNode>> removed_;
  bool removes_self_ = false;
  Bytes message_;  // the commit's MLSMessage, for one's own commits
};

// PendingProposal is a proposal received or made in this epoch, kept until a
// commit covers it.
struct PendingProposal {
  Bytes ref;
  Proposal proposal;
  Sender sender;
};

struct CommitOutput {
  Bytes commit;                  // MLSMessage
  std::optional<Bytes> welcome;  // MLSMessage, when members were added
};

struct CommitOptions {
  std::vector<KeyPackage> adds;     // validated key packages
  std::vector<LeafIndex> removes;   // leaves to remove
  bool include_pending = true;      // also cover the pending proposals
};

// Received is what process() found in one message.
struct Received {
  enum class Kind { kApplication, kProposal, kCommit, kOwn };
  Kind kind = Kind::kApplication;
  LeafIndex sender = 0;
  // sender_leaf is the sender's leaf node in the message's own epoch: a
  // message of a past epoch may come from a leaf that has since been removed
  // or handed to another member, so the current tree cannot name its sender.
  // Absent for kOwn.
  std::optional<LeafNode> sender_leaf;
  uint64_t epoch = 0;
  Bytes application_data;                 // kApplication
  // kApplication: the sender's generation in the message's epoch, and the
  // one after the highest of the sender's generations this member had
  // opened before it. A generation above unseen_from means the ones
  // between were never opened here (sent, but not delivered so far); one
  // below it is such a generation arriving late.
  uint32_t generation = 0;
  uint32_t unseen_from = 0;
  std::optional<PendingProposal> proposal;  // kProposal: keep it with store_proposal
  std::optional<StagedCommit> commit;     // kCommit: merge it with merge()
  ContentType own_content = ContentType::kApplication;  // kOwn
  bool own_pending_commit = false;        // kOwn: it is the staged own commit
  bool own_kept_commit = false;           // kOwn: it is the kept own commit
};

struct JoinedGroup;

// kMaxKeptCommits is how many own commits of one epoch a group keeps set
// aside (Group::keep_pending_commit).
inline constexpr size_t kMaxKeptCommits = 8;

// kTreePieceNodes is the number of tree nodes in one saved piece.
inline constexpr uint32_t kTreePieceNodes = 32;

class Group {
 public:
  Group();
  ~Group();
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // create makes a one-member group at epoch 0.
  static Result<Group, Error> create(ByteView group_id, const crypto::Ed25519KeyPair& signer,
                                     const Credential& credential, const Lifetime& lifetime,
                                     const GroupConfig& config);
  // join opens a Welcome (an MLSMessage) with a key package whose private
  // keys are in storage; the tree comes from the Welcome's ratchet_tree
  // extension, or from external_tree. With now_seconds, every leaf's lifetime
  // must cover it. The used key package's private keys are erased. With a
  // pool, a large tree's leaf signatures are checked on its workers in
  // parallel (see RatchetTree::verify_leaves); the outcome is the same.
  static Result<JoinedGroup, Error> join(Storage& storage, ByteView welcome, const GroupConfig& config,
                                         std::optional<uint64_t> now_seconds,
                                         const NodeList* external_tree = nullptr,
                                         conc::TaskPool* pool = nullptr);
  // load finds a saved group; nullopt when none is stored under the id. It
  // reads what save writes and also a group saved whole, as serialize()
  // gives it (the form of earlier versions). A piece it names that is not
  // in storage is kMalformed.
  static Result<std::optional<Group>, Error> load(const Storage& storage, ByteView group_id);
  // save writes the whole state, pending commit and proposals included:
  // one entry with everything but the trees, which it names by the hashes
  // of their pieces (runs of kTreePieceNodes nodes), and one kTreeChunk
  // entry per piece, shared by every tree of the group that holds it (the
  // current epoch's, the past epochs', the pending commit's). Pieces
  // already stored are left alone and pieces no tree names any more are
  // erased, so a commit changes the entries of the pieces its path and its
  // adds touch, not every tree of the group.
  Result<void, Error> save(Storage& storage) const;
  // erase removes the group and its pieces.
  static void erase(Storage& storage, ByteView group_id);
  // serialize is the whole state as one value; deserialize reads it back.
  Result<Bytes, Error> serialize() const;
  static Result<Group, Error> deserialize(ByteView bytes);

  const Bytes& group_id() const;
  uint64_t epoch() const;
  LeafIndex own_leaf() const;
  bool active() const;
  const GroupConfig& config() const;
  const RatchetTree& tree() const;
  const GroupContext& context() const;
  Bytes epoch_authenticator() const;
  Result<SecretBuffer, Error> export_secret(std::string_view label, ByteView context, size_t length) const;
  const std::vector<PendingProposal>& pending_proposals() const;
  std::vector<LeafIndex> pending_removed_leaves() const;

  // encrypt_application seals application data as a PrivateMessage.
  Result<Bytes, Error> encrypt_application(const crypto::Ed25519KeyPair& signer, ByteView plaintext);
  // own_next_generation is the generation this member's next application
  // message of the current epoch takes (0 before any).
  Result<uint32_t, Error> own_next_generation();
  // past_next_generation is, for the kept past epoch `epoch`, the generation
  // after the highest of `leaf`'s application messages opened here (0 before
  // any), when the leaf held there the same credential and signature key as
  // `as`; none otherwise (an epoch not kept, another member's leaf).
  std::optional<uint32_t> past_next_generation(uint64_t epoch, LeafIndex leaf, const LeafNode& as);
  // OpenedSender: a member's leaf in an epoch, its leaf node then, and the
  // generation after the highest of its application messages opened here
  // (0: none opened).
  struct OpenedSender {
    LeafIndex leaf = 0;
    uint32_t next = 0;
    LeafNode node;
  };
  // opened_senders lists, for the current epoch or a kept past one, every
  // occupied leaf but this member's own, whether or not any of its
  // application messages opened here, in leaf order; none for an epoch not
  // kept.
  std::optional<std::vector<OpenedSender>> opened_senders(uint64_t epoch) const;
  // propose_leave makes this member's self-Remove proposal, keeps it pending
  // and returns its MLSMessage.
  Result<Bytes, Error> propose_leave(const crypto::Ed25519KeyPair& signer);
  // add_external_psk makes an external PSK available to commits and Welcomes.
  static void add_external_psk(Storage& storage, ByteView psk_id, ByteView psk);

  // commit builds a commit (always with an update path) and stages it as
  // the pending commit, beside the kept ones; kState when one is pending
  // already or the group is inactive.
  Result<CommitOutput, Error> commit(const crypto::Ed25519KeyPair& signer, const CommitOptions& options,
                                     const Storage* psk_storage = nullptr);
  // pending_commit is the staged own commit awaiting its echo; nullptr when
  // none is pending (a kept one is not).
  const StagedCommit* pending_commit() const;
  // merge_pending_commit merges the pending commit; the kept ones go.
  Result<void, Error> merge_pending_commit();
  // clear_pending_commit drops the pending commit and every kept one.
  void clear_pending_commit();
  // keep_pending_commit sets the pending commit aside, after those kept
  // already: no longer pending, but still merged by merge_kept_commit
  // should its echo come back, as process() tells (own_kept_commit). At
  // most kMaxKeptCommits are kept; past it the oldest goes and its message
  // is returned. Any merge drops them all; they are saved with the group.
  // No-op when none is pending.
  std::optional<Bytes> keep_pending_commit();
  // kept_commit is the newest commit set aside; nullptr when none is.
  const StagedCommit* kept_commit() const;
  // kept_commits are the commits set aside, oldest first.
  const std::vector<StagedCommit>& kept_commits() const;
  // kept_commit(message) is the kept commit whose MLSMessage is `message`;
  // nullptr when none is.
  const StagedCommit* kept_commit(ByteView message) const;
  // merge_kept_commit merges the kept commit whose MLSMessage is `message`;
  // the pending commit and the other kept ones go. kState when none is.
  Result<void, Error> merge_kept_commit(ByteView message);

  // process opens one MLSMessage of this group. A commit comes back staged,
  // a proposal unstored; nothing changes until merge or store_proposal, except
  // that a consumed application or handshake generation stays consumed.
  Result<Received, Error> process(ByteView message, const Storage* psk_storage = nullptr);
  void store_proposal(PendingProposal proposal);
  // merge applies a staged commit received for the current epoch. A commit
  // that removes this member leaves the group inactive.
  Result<void, Error> merge(StagedCommit staged);

 private:
  friend struct JoinedGroup;
  explicit Group(std::unique_ptr<GroupState> state);
  Result<StagedCommit, Error> stage_commit(const AuthenticatedContent& content, const Storage* psk_storage) const;
  Result<Bytes, Error> frame(const crypto::Ed25519KeyPair& signer, AuthenticatedContent& content);
  // encode_with and decode_with are serialize and deserialize, with trees
  // given to or taken from pieces when a piece set is passed.
  struct TreePieces;
  struct PieceSource;
  Result<Bytes, Error> encode_with(uint8_t version, TreePieces* pieces) const;
  static Result<Group, Error> decode_with(ByteView bytes, const PieceSource* pieces);
  std::unique_ptr<GroupState> state_;
  std::optional<StagedCommit> pending_;
  // Own commits of this epoch given up on, oldest first, at most
  // kMaxKeptCommits: a relay may still serve any one of them.
  std::vector<StagedCommit> kept_;
};

// OpenedWelcome is a Welcome decrypted for one key package: the group
// secrets, the GroupInfo (its confirmation tag checked, its signature not yet)
// and the key schedule of the epoch it describes.
struct OpenedWelcome {
  GroupSecrets group_secrets;
  GroupInfo group_info;
  Secret joiner_secret;
  Secret psk_secret;
  EpochSecrets epoch_secrets;
};
Result<OpenedWelcome, Error> open_welcome(const Welcome& welcome, ByteView key_package_ref,
                                          const hpke::PrivateKey& init_key, const Storage* psk_storage);

struct JoinedGroup {
  Group group;
  LeafIndex signer = 0;  // the leaf that signed the GroupInfo
};

}  // namespace orv::mls
