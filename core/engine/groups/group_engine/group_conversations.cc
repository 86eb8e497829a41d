/*
 * Starts group conversations and adds friends to existing ones. A creation checks its arguments
 * locally, claims key packages, registers a stream for a group that holds only this device, and
 * then commits the claimed packages. A later add checks, claims and commits in the same order, so
 * both go through commit_group_change with add_packages_change. The session lock has to be held
 * throughout, because state is loaded from the store, changed and written back. An add leaves its
 * Welcomes in the outbox and its events with the caller, while a creation flushes and emits them
 * itself.
 */
#include "core/engine/groups/group_engine/group_conversations.h"

#include <algorithm>
#include <utility>

#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/incoming.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/groups/group_engine/welcome.h"
#include "core/engine/hub/relay_session/relay_session.h"

namespace orv::engine {

Result<GroupRecord, records::EngineError> register_group(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, const std::string& name,
                                                         const records::GroupKind& kind, storage::WriteBatch batch,
                                                         std::stop_token stop) {
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  auto group = mls::Group::create(room, context.device.signer, context.device.credential,
                                  creator_leaf_lifetime(engine.now_ms() / 1000), group_config());
  if (!group) return Err(EngineError::crypto());
  auto keys = group_epoch_keys(*group);
  if (!keys) return Err(EngineError::crypto());
  const records::GroupTokens tokens{records::derive_bearer_token(keys->post.span()),
                                    records::derive_bearer_token(keys->read.span())};
  const identity::IdentityContext& id = session.identity();
  // The lambda may run twice with different session tokens but posts the same `tokens` each time,
  // because the group and its epoch keys were made once, above.
  auto stream = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id,
                                 [&](relay::KeyRef token) { return engine.relay().post_group(stop, token, tokens); });
  if (!stream) return Err(engine_error_from_relay(stream.error()));

  GroupRecord record;
  record.room = room;
  record.relay_group = *stream;
  record.kind = kind;
  record.name = name;
  // The group is saved into the context's storage first, since save_mls_state puts that storage
  // into the batch. Nothing is durable until commit_batch writes it together with the record and
  // the caller's entries.
  if (!group->save(*context.storage)) return Err(EngineError::crypto());
  ORV_TRY(save_mls_state(engine, context, batch));
  put_group_record(record, batch);
  if (!id.store->commit_batch(batch)) return Err(EngineError::storage());
  return record;
}

namespace {

// forget_new_group removes what a creation whose commit failed left on
// this device: the record, then the group's MLS state and its pending
// Welcome in one write. The relay's stream stays.
void forget_new_group(Engine& engine, UnlockedSession& session, const records::Id16& room) {
  // Deleted on its own and first, so the record is gone even when the MLS state cannot be loaded
  // or saved and the function returns early.
  storage::Store& store = *session.identity().store;
  (void)store.kv_delete(kGroupRecordsNs, room);
  auto context = load_mls_context(engine, session);
  if (!context) return;
  mls::Group::erase(*context->storage, room);
  storage::WriteBatch batch;
  if (!save_mls_state(engine, *context, batch)) return;
  // An empty value stands for no Welcome waiting; the row itself stays.
  batch.add_put(kPendingWelcomeNs, room, Bytes{});
  (void)store.commit_batch(batch);
}

}  // namespace

Result<records::Id16, records::EngineError> create_group(Engine& engine, std::vector<records::Key32> members,
                                                         const std::string& name, std::stop_token stop,
                                                         std::vector<records::Key32>* unreachable) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  if (name.size() > kMaxGroupNameBytes) return Err(EngineError::invalid_input("name"));
  // Removing duplicates first makes the limit count distinct members: {b, b} is one. The sorted
  // order is also what the binary_search below depends on.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  if (members.empty() || members.size() > kMaxGroupMembers) return Err(EngineError::invalid_input("members"));
  const records::Key32 self = session.identity().keys.identity_key();
  if (std::binary_search(members.begin(), members.end(), self)) return Err(EngineError::invalid_input("members"));
  for (const records::Key32& m : members) ORV_TRY(require_friend_member(engine, session, m));

  MemberClaims claimed = ORV_TRY(claim_reachable_members(engine, session, members, stop));
  // The account's other devices come in with the members, so that nothing
  // posted before the next own-device upkeep passes them by; their Welcome
  // goes out with the members'.
  const std::vector<ClaimedPackage> own = own_device_packages(engine, session, stop);
  // Recipients are identities, not devices, so this identity is added once however many own
  // devices were claimed. Members that could not be reached get no Welcome.
  std::vector<records::Key32> recipients = claimed.reached;
  if (!own.empty()) recipients.push_back(self);
  claimed.packages.insert(claimed.packages.end(), own.begin(), own.end());
  auto room = crypto::random_array<16>();
  if (!room) return Err(EngineError::crypto());
  // A failure here returns at once without forget_new_group, as register_group stores nothing
  // unless all its steps succeed.
  ORV_TRY(register_group(engine, session, *room, name, records::group_kind::Kind0{}, storage::WriteBatch{}, stop));

  std::vector<EngineEvent> events;
  auto committed = commit_group_change(engine, session, *room, events, recipients, kCommitAttempts,
                                       add_packages_change(engine, claimed.packages), stop);
  if (!committed) {
    forget_new_group(engine, session, *room);
    return Err(committed.error());
  }
  note_own_devices_added(engine, session, *room, own);
  (void)flush_group_outbox(engine, session, stop);
  engine.room_transports().announce_transport_changes(engine, session);
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  if (unreachable) *unreachable = claimed.unreachable;
  return *room;
}

Result<void, records::EngineError> add_group_members(Engine& engine, UnlockedSession& session,
                                                     const records::Id16& room,
                                                     const std::vector<records::Key32>& identities,
                                                     std::vector<EngineEvent>& events, std::stop_token stop,
                                                     std::vector<records::Key32>* unreachable) {
  for (const records::Key32& identity : identities) ORV_TRY(require_friend_member(engine, session, identity));
  const MemberClaims claimed = ORV_TRY(claim_reachable_members(engine, session, identities, stop));
  // Each commit attempt runs the change step again on the same claimed packages, so a retry claims
  // nothing new and drops devices that have got into the group meanwhile.
  ORV_TRY(commit_group_change(engine, session, room, events, claimed.reached, kCommitAttempts,
                              add_packages_change(engine, claimed.packages), stop));
  if (unreachable) *unreachable = claimed.unreachable;
  return Ok();
}

}  // namespace orv::engine
