/*
 * Creates channels on a server and brings the members who may read a private channel into its MLS
 * group. create_channel draws a random seed and hands over to create_channel_locked, which for a
 * private channel tries the operation, registers the group, posts, and then fills the group
 * through fill_channel_group and add_channel_readers. The steps share the session's store, from
 * which the server state is read again after each exchange that may have moved it, and one events
 * vector. The seed ties the order together: the room id derives from it, so a group can be
 * registered under that id before the log knows the channel.
 */
#include "core/engine/conversations/servers/channels.h"

#include <utility>

#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/seams/seams.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/state_machine.h"

namespace orv::engine {

using records::EngineError;

namespace {

// Compares the whole error, so an InvalidInput with another text still counts as a failure.
bool is_nothing_to_do(const EngineError& e) { return e == EngineError::invalid_input(kNothingToDo); }

void emit_all(Engine& engine, std::vector<EngineEvent>& events) {
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  events.clear();
}

// op_never_landed: the error of sign_and_post_server_op says for certain
// that its operation is not in the log: the trial refused it, the server
// had no state, or the last post was refused after every accepted one had
// been read back without effect.
bool op_never_landed(const EngineError& e) {
  // A refusal by the rules is matched by kind alone, the other cases by their exact value.
  if (e.kind() == records::EngineErrorKind::kNotPermitted) return true;
  if (e == EngineError::invalid_input("request") || e == EngineError::invalid_input("server")) return true;
  // Any other relay code answers false, and the caller then keeps the group: the operation may
  // have landed after all.
  return e == EngineError::relay(records::RelayErrorCode::kUnauthorized);
}

// drop_channel_group removes the group record and the MLS group of a
// channel whose operation never took effect, in one batch.
Result<void, EngineError> drop_channel_group(Engine& engine, UnlockedSession& session, const records::Id16& room) {
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  // The erase reaches the store through save_mls_state, which puts it into the same batch as the
  // record's delete, so a record is not left behind without its MLS group.
  mls::Group::erase(*context.storage, room);
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, context, batch));
  batch.add_delete(kGroupRecordsNs, room);
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return Ok();
}

// Turns an absent state into InvalidInput "server", so a caller past ORV_TRY holds a real state. A
// failed read passes through with its own error.
Result<records::ServerState, EngineError> ready_state(UnlockedSession& session, const records::Id16& server) {
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return Err(EngineError::invalid_input("server"));
  return std::move(*state);
}

// Runs under the session lock taken by create_channel. The events may already hold entries when an
// error is returned, because catching up and posting both append to them.
Result<records::Id16, EngineError> create_channel_locked(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& server,
                                                         const records::server_op::CreateChannel& op,
                                                         std::vector<EngineEvent>& events, std::stop_token stop) {
  const records::Id16 room = servers::channel_room_id(server, op.seed);
  if (op.is_private) {
    // The rules are asked before anything is made: a channel they refuse
    // gets no group and no registration.
    ORV_TRY(catch_up_group(engine, session, server, events, stop));
    // Read after the catch-up, so that the trial is judged on top of the newest head known here.
    records::ServerState state = ORV_TRY(ready_state(session, server));
    records::ServerOp trial_op;
    trial_op.server = server;
    trial_op.prev_head = state.head;
    trial_op.kind = op;
    // Signed because check_server_op takes a signed operation. This copy is not posted:
    // sign_and_post_server_op gets the bare op and signs its own.
    const records::SignedServerOp trial_signed =
        records::sign_server_op(std::move(trial_op), session.identity().keys.signing());
    const servers::Verdict trial = servers::check_server_op(state, trial_signed);
    if (!trial) return Err(server_op_refusal(trial.error().code));
    ORV_TRY(register_group(engine, session, room, op.name, records::group_kind::Channel{server}, storage::WriteBatch{},
                           stop));
  }
  // The result is held instead of returned at once, since a failed post may require undoing the
  // group, and that depends on the state afterwards.
  auto posted = sign_and_post_server_op(engine, session, server, op, events, stop);
  records::ServerState state = ORV_TRY(ready_state(session, server));
  const records::ServerChannel* channel = servers::find_channel(state, room);
  if (!posted) {
    // All three must hold: a group was made, the state lacks the channel, and the error rules out
    // a landed operation. With kUnauthorized the group goes; with kInternal it stays, since
    // dropping it could leave a landed channel without its group.
    if (op.is_private && channel == nullptr && op_never_landed(posted.error())) {
      ORV_TRY(drop_channel_group(engine, session, room));
    }
    return Err(posted.error());
  }
  // A post that succeeded without its channel showing in the state is answered with an error, not
  // with an id the state does not know.
  if (channel == nullptr) return Err(EngineError::not_permitted());
  if (!op.is_private) return room;
  // The account's other devices come in with the first readers, so that
  // nothing posted before the next own-device upkeep passes them by.
  ORV_TRY(fill_channel_group(engine, session, events, room, stop, own_device_packages(engine, session, stop)));
  return room;
}

}  // namespace

// Works out who is in the server's group but not in the channel's, keeps those who may read, and
// claims key packages for each. With a server group of self, B and C, a channel group of self, and
// reading open to B alone, noted becomes {B}. The early Ok returns leave reached_commit false.
Result<void, EngineError> add_channel_readers(Engine& engine, UnlockedSession& session,
                                              std::vector<EngineEvent>& events, const records::Id16& room,
                                              std::stop_token stop, ReadersOutcome* outcome,
                                              const std::vector<ClaimedPackage>& own_devices) {
  if (outcome != nullptr) outcome->reached_commit = false;
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  // The kind is checked before std::get below, which throws when the variant holds another kind.
  if (!record || record->kind_index() != GroupKindIndex::kChannel) return Ok();
  const records::Id16 server = std::get<records::group_kind::Channel>(record->kind).server;
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return Ok();
  const records::Key32 self = session.identity().keys.identity_key();
  if ((servers::server_permissions(*state, self) & servers::perm::kManageChannels) == 0) return Ok();
  const records::ServerChannel* channel = servers::find_channel(*state, room);
  if (channel == nullptr || !channel->is_private) return Ok();
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  // The server's own group is recorded under the server id. Its member list is the source of
  // candidates, so a missing or left group ends the work here.
  std::optional<GroupRecord> server_record = ORV_TRY(get_group_record(engine, session, server));
  if (!server_record || server_record->state == GroupState::kLeft) return Ok();
  const std::vector<records::Key32> server_members = group_member_identities(ORV_TRY(load_mls_group(context, server)));
  // The binary_search below needs these identities in ascending order.
  const std::vector<records::Key32> channel_members = group_member_identities(ORV_TRY(load_mls_group(context, room)));
  std::vector<ClaimedPackage> claimed;
  std::vector<records::Key32> noted;
  for (const records::Key32& member : server_members) {
    // This account's other devices come in through own_devices instead.
    if (member == self) continue;
    if (std::binary_search(channel_members.begin(), channel_members.end(), member)) continue;
    if (!servers::can_read_channel(*state, member, room)) continue;
    auto packages = claim_member_key_packages(engine, session, member, stop);
    // A failed claim skips this one member and not the whole run. The member stays outside the
    // channel's group, so a later run finds them again.
    if (!packages || packages->empty()) continue;
    for (Bytes& p : *packages) claimed.push_back(ClaimedPackage{member, std::move(p)});
    noted.push_back(member);
  }
  if (!own_devices.empty()) {
    // Self is noted although the loop passed it over, so own devices alone are enough to get past
    // the empty check and reach the commit.
    noted.push_back(self);
    claimed.insert(claimed.end(), own_devices.begin(), own_devices.end());
  }
  if (noted.empty()) return Ok();
  // Set before the commit is tried, so it stays true when the commit fails or finds nothing to do.
  if (outcome != nullptr) outcome->reached_commit = true;
  ORV_TRY(commit_group_change(engine, session, room, events, noted, kCommitAttempts,
                              add_packages_change(engine, claimed), stop));
  // Reached after an accepted commit; on an error ORV_TRY has already returned and no device is
  // noted as added.
  note_own_devices_added(engine, session, room, own_devices);
  return Ok();
}

Result<void, EngineError> fill_channel_group(Engine& engine, UnlockedSession& session,
                                             std::vector<EngineEvent>& events, const records::Id16& room,
                                             std::stop_token stop, const std::vector<ClaimedPackage>& own_devices) {
  ReadersOutcome outcome;
  auto added = add_channel_readers(engine, session, events, room, stop, &outcome, own_devices);
  if (!added && !is_nothing_to_do(added.error())) return added;
  if (outcome.reached_commit) (void)flush_group_outbox(engine, session, stop);
  return Ok();
}

Result<records::Id16, EngineError> create_channel(Engine& engine, const records::Id16& server, const std::string& name,
                                                  const std::optional<records::Id16>& parent,
                                                  records::ChannelKind kind, bool is_private, std::stop_token stop) {
  // The guard is a named local, so the lock lasts until the function returns, the emitting of
  // events included.
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  // Fresh random bytes give two channels of the same name on one server different room ids.
  auto seed = crypto::random_array<16>();
  if (!seed) return Err(EngineError::crypto());
  records::server_op::CreateChannel op;
  op.seed = *seed;
  op.parent = parent;
  op.name = name;
  op.kind = kind;
  op.is_private = is_private;
  std::vector<EngineEvent> events;
  // Not wrapped in ORV_TRY, since an early return would lose the events gathered before a failure.
  auto made = create_channel_locked(engine, session, server, op, events, stop);
  emit_all(engine, events);
  return made;
}

}  // namespace orv::engine
