/*
 * Takes the queued Welcomes one by one, picks a way to reach each recipient, and removes an entry
 * once its Welcome is delivered or has nobody to go to. The pass lists the queue, splits each key
 * into room and recipient, reads the group record, and then sends to the own devices or, for
 * another identity, through the server, a join grant or a friendship. Errors of single items are
 * remembered, the first one winning, while the pass goes on. A failed deletion, a failed read of
 * the group record or a relay that stopped answering ends it at once.
 */
#include "core/engine/groups/group_engine/group_outbox.h"

#include <algorithm>
#include <optional>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/join_records.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/friends/own_device_token.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/group.h"

namespace orv::engine {

namespace {

// 16 bytes of room id and 32 of recipient identity: 16 + 32 = 48. The copies in flush_group_outbox
// read bytes 0 to 15 and 16 to 47, and stay in bounds because other sizes are skipped first.
constexpr size_t kOutboxKeySize = 48;

// Serves the grant route, where no friend entry supplies the recipient's keys: x25519 is then the
// grant's envelope_key. The envelope is signed by this identity and carries this device's id.
Result<Bytes, records::EngineError> seal_welcome(Engine& engine, UnlockedSession& session,
                                                 const records::Key32& recipient, const records::Key32& x25519,
                                                 const records::OutboxItem& item) {
  const identity::IdentityContext& id = session.identity();
  auto sealed = envelope::seal_envelope(id.keys.signing(), id.device_id, recipient, x25519, engine.now_ms(),
                                        envelope::payload::Welcome{item});
  if (!sealed) return Err(EngineError::crypto());
  return std::move(sealed).value();
}

// deliver_item_to_own_devices posts the item into this identity's own
// mailbox (a channel's through the server's own route).
Result<void, records::EngineError> deliver_item_to_own_devices(Engine& engine, UnlockedSession& session,
                                                          const GroupRecord& group, const records::OutboxItem& item,
                                                          std::stop_token stop) {
  const records::Key32 self = session.identity().keys.identity_key();
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&group.kind)) {
    return engine.server_steps().send_channel_welcome(engine, session, self, channel->server, group.room, item, stop);
  }
  ORV_TRY(deliver_to_own_devices(engine, session, envelope::payload::Welcome{item}, stop));
  // Reached only once the Welcome has gone out, since ORV_TRY returns on failure. The log's own
  // result is ignored, so a failed log does not keep a delivered Welcome in the queue.
  if (group.kind_index() == GroupKindIndex::kServer) {
    (void)engine.server_steps().send_server_log(engine, session, group.room, self, stop);
  }
  return Ok();
}

// kDrop is also the starting value in deliver_to_other, so a recipient that matches no rule loses
// the entry instead of keeping it queued for good.
enum class Route { kDrop, kServerMessage, kGrant, kFriend };

// ItemResult: the item's own outcome, or an error that ends the pass.
struct ItemResult {
  // Set when MLS state, friend or grant could not be read, so no route was chosen. The caller then
  // keeps the entry and moves on to the next one.
  std::optional<records::EngineError> fatal;
  // Starts as success, so it has a meaning only when fatal is empty and dropped is false.
  Result<void, records::EngineError> delivered = Ok();
  bool delete_grant = false;
  bool dropped = false;
};

ItemResult deliver_to_other(Engine& engine, UnlockedSession& session, const GroupRecord& group,
                            const records::Key32& recipient, const records::OutboxItem& item, std::stop_token stop) {
  ItemResult out;
  out.delete_grant = true;
  auto context = load_mls_context(engine, session);
  if (!context) return ItemResult{context.error()};
  auto loaded = load_mls_group(*context, group.room);
  if (!loaded) return ItemResult{loaded.error()};
  const std::vector<records::Key32> members = group_member_identities(*loaded);
  // Membership is read at sending time, so an identity removed since the item was queued gets
  // nothing. The search needs the identities in ascending order; out of order, a real member could
  // be missed and its Welcome dropped.
  const bool member = std::binary_search(members.begin(), members.end(), recipient);

  auto friend_read = load_friend(*session.identity().store, recipient);
  if (!friend_read) return ItemResult{friend_read.error()};
  std::optional<FriendEntry> friend_entry;
  if (*friend_read && (*friend_read)->state == FriendState::kFriends) friend_entry = std::move(**friend_read);

  std::optional<JoinGrant> grant;
  const GroupKindIndex kind = group.kind_index();
  // A grant is looked up only where no friendship serves, so the two are never both set. Outside
  // server groups and channels, friendship is the one route left.
  if (!friend_entry && kind == GroupKindIndex::kServer) {
    auto read = get_join_grant(session, group.room, recipient);
    if (!read) return ItemResult{read.error()};
    grant = std::move(*read);
  }

  Route route = Route::kDrop;
  if (kind == GroupKindIndex::kChannel) {
    route = member ? Route::kServerMessage : Route::kDrop;
  } else if (!member) {
    route = Route::kDrop;
  } else if (grant) {
    route = Route::kGrant;
  } else if (friend_entry) {
    route = Route::kFriend;
  }

  switch (route) {
    case Route::kDrop:
      out.dropped = true;
      return out;
    case Route::kServerMessage: {
      const auto& channel = std::get<records::group_kind::Channel>(group.kind);
      out.delivered =
          engine.server_steps().send_channel_welcome(engine, session, recipient, channel.server, group.room, item, stop);
      return out;
    }
    case Route::kFriend:
      out.delivered = deliver_to_friend(engine, session, *friend_entry, envelope::payload::Welcome{item}, stop);
      break;
    case Route::kGrant: {
      // The grant supplies both things a stranger lacks: a key to seal to, and the reply secret
      // under which the mailbox accepts the post.
      auto sealed = seal_welcome(engine, session, recipient, grant->envelope_key, item);
      if (!sealed) {
        out.delivered = Err(sealed.error());
        return out;
      }
      auto posted =
          engine.relay().post_mailbox_delivery(stop, recipient, relay::KeyRef(grant->reply_secret.span()), *sealed);
      if (!posted) out.delivered = Err(engine_error_from_relay(posted.error()));
      break;
    }
  }
  // The Welcome is out whatever becomes of the log: a newcomer still
  // without it asks the members itself later.
  if (out.delivered && kind == GroupKindIndex::kServer) {
    (void)engine.server_steps().send_server_log(engine, session, group.room, recipient, stop);
  }
  return out;
}

}  // namespace

Result<void, records::EngineError> flush_group_outbox(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  // Taken before the first request, so that a later failure can be told apart: a moved count means
  // the relay failed during this pass, an unmoved one that the trouble lies with the item.
  const uint64_t mark = relay_counter(engine);
  std::optional<records::EngineError> first_error;
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list_dropping_damaged(kOutboxNs);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  const records::Key32 self = session.identity().keys.identity_key();

  for (const storage::KvEntry& entry : *listed) {
    // Entries not yet taken stay queued. A stopped pass can still answer success, so success does
    // not mean that the outbox is empty.
    if (stop.stop_requested()) break;
    if (entry.key.size() != kOutboxKeySize) continue;
    records::Id16 room{};
    records::Key32 recipient{};
    std::copy_n(entry.key.span().begin(), room.size(), room.begin());
    std::copy_n(entry.key.span().begin() + room.size(), recipient.size(), recipient.begin());
    auto item = records::OutboxItem::from_versioned(entry.value.span());
    if (!item) {
      // An item that does not read can never go out; kept, it would be met
      // again on every pass. It goes, and its room is told once. It
      // opened, so it is damaged: counted, and told as such.
      store.note_damage();
      if (!store.kv_delete(kOutboxNs, entry.key.span())) return Err(EngineError::storage());
      emit_engine_event(engine, event::RoomChanged{room});
      if (!first_error) first_error = EngineError::store_damaged();
      continue;
    }

    std::optional<GroupRecord> group = ORV_TRY(get_group_record(engine, session, room));
    if (!group || group->state == GroupState::kLeft) {
      if (!store.kv_delete(kOutboxNs, entry.key.span())) return Err(EngineError::storage());
      continue;
    }

    Result<void, records::EngineError> delivered = Ok();
    bool other = false;
    if (recipient == self) {
      delivered = deliver_item_to_own_devices(engine, session, *group, *item, stop);
    } else {
      ItemResult r = deliver_to_other(engine, session, *group, recipient, *item, stop);
      if (r.fatal) {
        // This group's state cannot be read: its items wait, the others go.
        if (!first_error) first_error = *r.fatal;
        continue;
      }
      if (r.dropped) {
        // Dropping is no error. The grant goes after the entry, and a failure to delete it is
        // ignored.
        if (!store.kv_delete(kOutboxNs, entry.key.span())) return Err(EngineError::storage());
        (void)delete_join_grant(session, room, recipient);
        continue;
      }
      delivered = std::move(r.delivered);
      other = true;
    }

    if (delivered) {
      // Deletion follows delivery: a stop between the two sends the Welcome again on a later pass
      // instead of losing it.
      if (!store.kv_delete(kOutboxNs, entry.key.span())) return Err(EngineError::storage());
      if (other) (void)delete_join_grant(session, room, recipient);
      continue;
    }
    if (!first_error) first_error = delivered.error();
    // Further posts would likely fail the same way, so the remaining entries wait, and
    // RelayUnreachable replaces the item's own error.
    if (relay_counter_moved(engine, mark)) return Err(EngineError::relay_unreachable());
  }
  if (first_error) return Err(*first_error);
  return Ok();
}

}  // namespace orv::engine
