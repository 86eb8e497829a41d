// Membership of a server's MLS groups as the server's rules decide it:
// additions checked once a commit is merged (owed removals for additions
// without standing, releases for proper ones), the members a device with
// the rights for it should take out, and the judgement of another member's
// removals before its commit is merged.
//
// Every function runs with the engine's session lock held by its caller;
// none takes a lock or touches the network.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/hub/seams/commit_vetting.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/mls/group.h"
#include "core/records/engine_error.h"
#include "core/records/server_records.h"
#include "core/servers/group_leaves.h"
#include "core/storage/store.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// check_server_group_commit looks at a merged commit of a server's own
// room. Nothing while the record has no state or nothing was added. Each
// added identity that was not a member before (another device of a member
// is not judged) goes to `effects.release` when the committer is in
// standing (named, not banned, holding 0x20) and the identity is not
// banned, and to `effects.owed` otherwise; each identity once.
void check_server_group_commit(const records::ServerRecord& record, std::span<const records::Key32> members_before,
                               const std::optional<records::Key32>& committer,
                               std::span<const storage::LeafBinding> added, ServerEffects& effects);

// check_channel_group_commit looks at a merged commit of a private
// channel's room: unless the committer is in standing there (named, not
// banned, holding 0x08 server-wide), every added identity that was not a
// member before goes to `channel_owed`, once. Nothing while the record has
// no state or nothing was added.
void check_channel_group_commit(const records::ServerRecord& record, std::span<const records::Key32> members_before,
                                const std::optional<records::Key32>& committer,
                                std::span<const storage::LeafBinding> added, std::vector<records::Key32>& channel_owed);

// check_merged_server_commit applies these checks to a commit merged on a
// page of the stream of a server's room or private channel (record): a
// server room's go into `server`'s effects (nothing without a pass, when
// the room's record could not be read), a channel's owed removals into
// `channel_owed`; a channel whose server record cannot be read is not
// checked. Nothing when nothing was added.
void check_merged_server_commit(UnlockedSession& session, const GroupRecord& record, const CommitSummary& summary,
                                ServerPass* server, std::vector<records::Key32>& channel_owed);

// check_own_server_commit applies the same checks to a commit this device
// made itself in a server's room or private channel, once the relay
// accepted it: the owed removals go into `batch` (for a server room, in the
// server room and every active channel room of the server, as a Kick's
// do), and the answer is the identities whose owed removal in the server
// room the caller deletes once the batch is written. Nothing for a group
// conversation, no additions, or a server record that cannot be read;
// Storage when the group records cannot be listed.
Result<std::vector<records::Key32>, records::EngineError> check_own_server_commit(
    Engine& engine, UnlockedSession& session, const GroupRecord& record,
    std::span<const records::Key32> members_before, std::span<const storage::LeafBinding> added,
    storage::WriteBatch& batch);

// added_since lists the bound leaves of `group` whose identity is not in
// `members_before` (sorted): what a merged commit brought in.
std::vector<storage::LeafBinding> added_since(const mls::Group& group, std::span<const records::Key32> members_before);

// group_leaves lists the group's occupied leaves with their credential
// bytes as key (the bytes a leaf removal names) and their checked binding.
std::vector<servers::GroupLeaf> group_leaves(const mls::Group& group);

// server_group_members_check gives the keys of the members of a server
// group (room) whom the server no longer admits, in leaf order: banned
// identities in the server's own room, identities that cannot read the
// channel in a channel room. The own leaf and leaves without a verified
// identity are never named. Empty for a room without record, a group
// conversation, a server without state, when this identity lacks 0x40 and
// 0x80 (server room) or 0x08 (channel room), or when the state no longer
// has the channel. Only store failures are errors.
Result<std::vector<Bytes>, records::EngineError> server_group_members_check(
    Engine& engine, UnlockedSession& session, const records::Id16& room, std::span<const servers::GroupLeaf> leaves,
    uint32_t own_leaf);

// PassSoFar: what the page being read gathered before the commit: the
// identities owed a removal from the server and from this channel, and
// those whose owed removal is to be released. The catch-up stores a
// server page's gatherings before it judges a commit, so that it hands
// over an empty one.
struct PassSoFar {
  std::vector<records::Key32> server_owed;
  std::vector<records::Key32> channel_owed;
  std::vector<records::Key32> release;
};

// kicked_members is who the server's stored log leaves kicked (kicked and
// not admitted again since) at the head of `state`, the server's state as
// stored with that log; a log that cannot be read, or that does not reach
// the head, counts as none.
std::set<records::Key32> kicked_members(storage::Store& store, const records::ServerState& state);

// vet_commit_removals judges the removals of another member's commit to a
// server group (record) before it is merged: refused when its committer
// may not remove the members it takes out (committer_may_remove, once the
// state is known; leaves whose member proposed its own removal do not
// count, since committing a leave takes nobody out);
// in a channel's group, banned and kicked identities may be removed by any
// member (the dispatcher reads the server room first, so the operation
// that put them out is known by then);
// accepted when every removed leaf is explained (the committer's own or
// exempt leaves, leaves without identity, identities leaving of their own
// accord, the committer's other devices, identities owed a removal in the
// pass or in "server-owed" unless released, banned and kicked ones, and in a channel
// those who cannot read it). An unexplained removal of a device its
// identity's list still carries is refused; one of a revoked or unlisted
// device is accepted. Where that cannot yet be told, the commit is held:
// a channel's until `server_caught_up`, otherwise naming the identities
// without an entry in `lists` (sorted, each once), or with no list when
// only entries without a list remain. A group conversation is accepted.
// A failed "server-owed" read counts as no entry.
CommitVerdict vet_commit_removals(const GroupRecord& record, const std::optional<records::ServerState>& state,
                                  const CommitSummary& summary, const PassSoFar& pass, const DeviceListMap& lists,
                                  bool server_caught_up, storage::Store& store);

}  // namespace orv::engine
