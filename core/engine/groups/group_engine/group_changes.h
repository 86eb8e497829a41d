// Bringing a group room up to date with its stream on the relay, and
// changing its membership through commits the relay accepted.
//
// Functions here run with the engine's session lock held by their caller,
// relay requests included.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/relay/records_groups.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// A catch-up reads at most this many pages, and confirms at most this many
// spans; a group further behind is brought level over several calls.
inline constexpr int kCatchUpCycles = 64;
// Membership changes of group conversations try their commit this often.
inline constexpr int kCommitAttempts = 4;

// catch_up_group releases the room's held ops and retries its held channel
// posts, then reads the stream one page per cycle (the read secret itself
// as the bearer), each page sorted by position with the read ones dropped,
// and writes each cycle's effects in one transaction. The relay's numbers
// only say where to read: each page worked is kept as a span (kv
// "mls-scan") until a later read from its start serves the same items at
// the same positions; an answer that differs drops every span and the
// stream is worked again from the agreed position, where what was taken
// before does not open twice; a damaged row of spans, which loses where the
// reads agreed, has the stream worked again from its start the same way,
// and a damaged row of the room's stretches is read as none (both counted,
// both replaced). Items that do not open are worked once like
// the rest, so no length of them holds the stream. At most kCatchUpCycles
// confirmations and kCatchUpCycles pages (re-reads included) per call; a
// removal deletes the group's MLS state before its cycle is written. A
// commit held for device lists has them fetched one by one, and one held
// for the server's state has a channel's server group caught up first
// (once per call; a nested catch-up does not nest again); either way
// nothing of that cycle is written and the same page is read again.
// Success when there is no record, the room is left or its group
// inactive, a page brings nothing new, or the reads run out. A commit
// that cannot be merged, or a hold that nothing more can settle, ends with
// Crypto after its cycle is written, so what came before it stays and the
// commit is read again next time. This device's pending commit, an earlier
// change's (this read is no commit attempt's), that another member's
// commit of its epoch replaces is told as not made. A catch-up that leaves
// the group active then sends the tail note this device owes, if any
// (send_owed_tail_note in group_changes.cc): sealed and stored first, sent,
// then marked taken; a send that fails leaves it for the next pass and the
// catch-up's answer as it was. Events are appended to `events`.
Result<void, records::EngineError> catch_up_group(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                                  std::vector<EngineEvent>& events, std::stop_token stop = {});

// agreed_stream_position is the position up to which two reads of room's
// stream agreed: the start of its first span waiting for a second read,
// else the record's cursor. Storage when the spans cannot be read.
Result<uint64_t, records::EngineError> agreed_stream_position(UnlockedSession& session, const GroupRecord& record);

// OwnCommitRead: whether this device's pending commit came back in the
// stream and was merged, and whether the read reached the stream's end (a
// page that brought nothing new), so that a commit not seen is not there.
// `landed` is the MLSMessage of the own commit merged, pending or kept.
struct OwnCommitRead {
  bool seen = false;
  bool at_end = false;
  Bytes landed;
};
// With `earlier_change` the pending commit is an earlier change's, not
// the reading attempt's: one that another member's commit of its epoch
// replaces is told as not made, as catch_up_group tells it.
Result<OwnCommitRead, records::EngineError> read_for_own_commit(Engine& engine, UnlockedSession& session,
                                                                const records::Id16& room,
                                                                std::vector<EngineEvent>& events,
                                                                std::stop_token stop = {},
                                                                bool earlier_change = false);

// catch_up_to_own_commit is catch_up_group, telling whether this device's
// pending commit, or one of its kept ones, came back in the stream and was
// merged (its MLSMessage then in *landed, when given); `earlier_change` as
// for read_for_own_commit.
Result<bool, records::EngineError> catch_up_to_own_commit(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room, std::vector<EngineEvent>& events,
                                                          std::stop_token stop = {}, bool earlier_change = false,
                                                          Bytes* landed = nullptr);

// new_stream_items sorts a page by position (stable) and drops the items at
// or below the cursor.
std::vector<relay::GroupStreamItem> new_stream_items(std::vector<relay::GroupStreamItem> page, uint64_t cursor);

// commit_group_change runs up to `attempts` commit attempts, each after a
// catch-up: Welcome for `recipients` stored pending before the post, merged
// and released to the outbox once the commit comes back in the stream. A
// commit still pending (an earlier operation's whose answer left its
// outcome open, or this operation's) is never dropped for the stream not
// serving it, as the relay may hold it and serve it to the other members
// only: each attempt first settles it (settle_pending_commit: sent again,
// never made anew), after which an earlier operation's landing is told by
// the members it changed, and its replacement by another member's commit
// of its epoch as not made. A refusal as Unauthorized or Conflict, or an
// accepted commit the stream does not serve back, starts the next attempt,
// which is done when this operation's commit comes back; after the last
// the refusal is returned. Any other failure ends the routine with the
// pending commit left for the stream's echo or the next change. A change
// answered as failed leaves nothing that can land: while this operation's
// commit is still pending (the relay may hold it), a refusal is answered
// as RelayUnreachable, its outcome unclear, and told by name once the
// stream or the relay settles it.
Result<void, records::EngineError> commit_group_change(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, std::vector<EngineEvent>& events,
                                                       const std::vector<records::Key32>& recipients, int attempts,
                                                       const MakeCommit& change, std::stop_token stop = {});

// add_packages_change is the change step of an add: the claimed packages
// minus those whose (identity, device) already holds a leaf or came earlier
// in the list, in one commit_add_members. None left is InvalidInput
// "nothing to do"; a package that no longer validates at the engine clock
// or binds another identity than it was claimed for is Crypto.
MakeCommit add_packages_change(Engine& engine, const std::vector<ClaimedPackage>& packages);

}  // namespace orv::engine
