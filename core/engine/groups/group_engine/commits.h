// Commits this device makes in a group: the four commit operations and the
// outcome they share, the two secrets of an epoch with which the relay
// authorises a group's traffic, the Welcome held until the relay accepted
// its commit, and the commit protocol every membership change follows.
//
// Functions here run with the engine's session lock held by their caller;
// only settle_pending_commit and run_group_commit touch the network.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/engine/hub/events.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kPendingWelcomeNs = "mls-pending";
inline constexpr std::string_view kOutboxNs = "mls-outbox";
inline constexpr std::string_view kGroupPostLabel = "orvane/v1/group-post";
inline constexpr std::string_view kGroupReadLabel = "orvane/v1/group-read";

// EpochSecrets: the post secret authorises posting to the group's stream,
// the read secret fetching it; the relay knows only their bearer tokens.
struct EpochSecrets {
  SecretArray<32> post;
  SecretArray<32> read;
};

// CommitOutcome is one staged commit: its MLSMessage, the Welcome when it
// adds members, and the secrets of the epoch it leads to.
struct CommitOutcome {
  Bytes commit;
  std::optional<Bytes> welcome;
  EpochSecrets next;
};

// CommitError: kNoLeafMatched only when no leaf matched a leaf removal (the
// caller reports InvalidInput "nothing to do"); kFailed for everything else
// (the caller reports Crypto).
enum class CommitError { kNoLeafMatched, kFailed };
records::EngineError commit_error_to_engine(CommitError e);

// ClaimedPackage is a key package with the identity it was claimed for.
struct ClaimedPackage {
  records::Key32 identity{};
  Bytes key_package;
};

// group_epoch_keys gives the current epoch's secrets; kFailed once this
// device is no longer a member.
Result<EpochSecrets, CommitError> group_epoch_keys(const mls::Group& group);

// commit_add_members adds the packages in one commit. Each must parse whole,
// validate, carry a leaf credential that checks out for its own signature
// key and bind the identity it was claimed for; the first that does not
// fails the whole add before anything is staged. An empty list, a pending
// commit or an inactive group is kFailed.
Result<CommitOutcome, CommitError> commit_add_members(mls::Group& group, const MlsDevice& device,
                                                      const std::vector<ClaimedPackage>& packages,
                                                      uint64_t now_seconds);

// commit_remove_members removes every leaf (this device's excepted) whose
// checked credential binds one of the identities; none is kFailed.
Result<CommitOutcome, CommitError> commit_remove_members(mls::Group& group, const MlsDevice& device,
                                                         const std::vector<records::Key32>& identities);

// commit_leaf_removal removes every leaf (this device's excepted) whose
// credential bytes equal one of the given ones; none is kNothingToDo.
Result<CommitOutcome, CommitError> commit_leaf_removal(mls::Group& group, const MlsDevice& device,
                                                       const std::vector<Bytes>& credentials);

// commit_replace_device_leaves removes every leaf (this device's excepted)
// whose checked credential binds identity and one of `devices`, and adds
// those of the packages that validate at now_seconds and bind identity and
// one of `devices`, in one commit. No leaf to remove is kNoLeafMatched; no
// package to add, or a commit without a Welcome, kFailed.
Result<CommitOutcome, CommitError> commit_replace_device_leaves(mls::Group& group, const MlsDevice& device,
                                                                const records::Key32& identity,
                                                                const std::vector<records::Id16>& devices,
                                                                const std::vector<ClaimedPackage>& packages,
                                                                uint64_t now_seconds);

// commit_pending_changes commits the proposals the group holds (with none,
// a commit carrying only the update path).
Result<CommitOutcome, CommitError> commit_pending_changes(mls::Group& group, const MlsDevice& device);

// finish_commit takes the secrets of the staged epoch; kFailed when the
// group holds no pending commit or the staged state is not a member's.
Result<CommitOutcome, CommitError> finish_commit(const mls::Group& group, mls::CommitOutput output);

// The Welcome of this device's newest own commit of the group's epoch (the
// pending one, else the newest kept) waits in kv "mls-pending"[room]; that
// of each older kept commit in kv "mls-pending"[room | BLAKE3(commit)]
// (kept_welcome_key), moved there in the write that stores the commit
// made after it. A record of the one-slot form (one commit, pending or
// kept) is the same: its Welcome is at [room].
Bytes kept_welcome_key(const records::Id16& room, ByteView commit);
// own_welcome_key is the kv "mls-pending" key of the Welcome of `commit`,
// one of group's own commits (pending or kept).
Bytes own_welcome_key(const records::Id16& room, const mls::Group& group, ByteView commit);
// own_welcome_keys are the kv "mls-pending" keys of every own commit group
// holds, pending and kept, but `except`.
std::vector<Bytes> own_welcome_keys(const records::Id16& room, const mls::Group& group, ByteView except = {});
// drop_welcome_rows empties (the room's own row) or deletes (an older kept
// commit's) the kv "mls-pending" rows `keys` of room in `batch`.
void drop_welcome_rows(const records::Id16& room, const std::vector<Bytes>& keys, storage::WriteBatch& batch);

// release_pending_to_outbox moves the room's pending Welcome (at `row`,
// kv "mls-pending"[room] when empty) into kv "mls-outbox"[room | recipient],
// one entry per recipient not in `withheld` (whose Welcome is dropped),
// and empties the row, all in the caller's batch. No entry or an empty
// one adds nothing; a row that does not open or decode is damage: counted,
// emptied in the batch, and nothing is released (the rest of the batch
// stands). Storage when the store cannot be read.
Result<void, records::EngineError> release_pending_to_outbox(UnlockedSession& session, const GroupRecord& record,
                                                             uint64_t cursor, storage::WriteBatch& batch,
                                                             std::span<const records::Key32> withheld = {},
                                                             ByteView row = {});

// MakeCommit makes one commit on the opened group.
using MakeCommit = std::function<Result<CommitOutcome, CommitError>(GroupHandle& handle)>;

// settle_pending_commit settles a commit an earlier attempt left pending
// (its post accepted but not yet served back, or its answer lost), which
// is never dropped unseen: the relay may hold it and serve it late, and a
// device that dropped it could not merge it then. With one pending, the
// stream is read first (catch_up_to_own_commit, its events appended to
// `events`); still pending, the same commit is posted again under the same
// epoch's key and read for once more. True when it came back and was
// merged; false when none is pending (none was, or another member's commit
// of its epoch took its place). The relay refusing the copy as
// Unauthorized gives it up (the relay says it took nothing under that key)
// and returns the refusal. Conflict (the relay's group is past
// its epoch, by this commit or another the stream is yet to serve) and an
// accepted copy the stream does not serve back (Conflict) have the relay
// asked, by one read under the read secret of the epoch the commit leads
// to, whether it holds that epoch: refused as Unauthorized, it took no
// such commit (another took the epoch, or none did and this one was never
// stored), so the commit is given up (false; an earlier change's is told
// as not made by name). A commit given up on, here or below, is never sent
// again but is kept aside with its Welcome, beside any kept before it at
// the same epoch, until a commit merges: its echo, should a relay that
// said otherwise serve it after all, merges it as this device's own and
// tells the change as made (take_own in group_stream.cc), and the other
// own commits of the epoch go; with only such commits kept, the stream is
// read once, true when one of their echoes came. Any other
// answer keeps it for a later catch-up or attempt. Any other failure has
// the stream read once, true when the copy came back, the commit kept
// pending otherwise. With
// `earlier_change` the pending commit is an earlier operation's, not the
// caller's: its reads tell it as not made when another member's commit of
// its epoch replaces it (catch_up_to_own_commit). The MLSMessage of the own
// commit that landed (pending or kept) goes to *landed, when given.
Result<bool, records::EngineError> settle_pending_commit(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, std::vector<EngineEvent>& events,
                                                         std::stop_token stop = {}, bool earlier_change = false,
                                                         Bytes* landed = nullptr);

// run_group_commit is one attempt of the commit protocol: open the room
// (after settle_pending_commit has settled a pending commit of an earlier
// attempt; while it cannot, its failure is returned; Conflict, with
// nothing made, while mls::kMaxKeptCommits commits given up on are kept),
// make the commit,
// store the state with the pending commit and the pending Welcome for
// `recipients`, then post it under the current epoch's post secret.
// Accepted: the stream is read (catch_up_to_own_commit, its events
// appended to `events`) until the commit comes back, which merges it,
// raises commit_count and moves the Welcome to the outbox at the commit's
// stream position; a stream that does not serve it back is Conflict, with
// the pending commit and Welcome kept for a later echo or the next attempt,
// and so is one that serves a kept commit of the epoch first, which lands
// in its place (its MLSMessage then in *landed, when given: the caller
// tells whether it made this change).
// Refused as Unauthorized (the relay knows no such post key, so it stored
// nothing), or as Conflict by a relay whose answer to a read under the
// read secret of the commit's epoch says it holds no such epoch: the
// pending commit is given up (kept aside with its Welcome, landing only by
// its echo) and the refusal returned. Any
// other failure but Conflict says nothing of what the relay
// kept, so the stream is read at once: the commit served back is the
// change made (success); read to its end without it after a reply from
// the relay, it is sent again as it was (settle_pending_commit), never
// dropped for not being read, since a relay may keep a commit and leave it
// out of this device's reads alone: the copy taken and served back is the
// change made (success), a copy refused as Unauthorized gives it up and
// is returned, a relay that says it holds no epoch made by it has it given up
// and the failure is returned, and otherwise
// it stays pending and the failure is returned. Any other Conflict (the
// relay's group past this epoch, by another member's commit or, from a
// relay that stored this one and said otherwise, by this very commit) and
// a failure with no reply (the post may still be on its way) leave both
// stored and are returned: the next catch-up merges the commit when it is
// served back, or drops it when another member's commit of its epoch is,
// and the next attempt sends it again while neither came. When the commit an earlier
// attempt left has just come back and `make` then finds nothing to do
// (kNoLeafMatched), that commit made this change: success.
Result<void, records::EngineError> run_group_commit(Engine& engine, UnlockedSession& session,
                                                    const records::Id16& room,
                                                    const std::vector<records::Key32>& recipients,
                                                    const MakeCommit& make, std::vector<EngineEvent>& events,
                                                    std::stop_token stop = {}, Bytes* landed = nullptr);
// The same, with the catch-up's events dropped.
Result<void, records::EngineError> run_group_commit(Engine& engine, UnlockedSession& session,
                                                    const records::Id16& room,
                                                    const std::vector<records::Key32>& recipients,
                                                    const MakeCommit& make, std::stop_token stop = {});

// saturating_increment adds one, staying at the largest value.
inline uint64_t saturating_increment(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace orv::engine
