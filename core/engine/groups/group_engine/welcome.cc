#include "core/engine/groups/group_engine/welcome.h"

#include <algorithm>

#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/hub/engine.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/state/friends/join_records.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/state/own_devices/own_join_rows.h"

namespace orv::engine {

namespace {

using Kind = WelcomeOutcome::Kind;

WelcomeOutcome outcome(Kind k) { return WelcomeOutcome{k, {}}; }

// admitted answers whether the sender may bring this device into the
// payload's group; none is a storage failure.
std::optional<bool> admitted(Engine& engine, UnlockedSession& session, const WelcomeSender& sender,
                             const records::OutboxItem& payload) {
  const identity::IdentityContext& id = session.identity();
  auto entry = friend_entry_of(session, sender.identity);
  if (!entry) return std::nullopt;
  if (sender.identity == id.keys.identity_key() && sender.device != id.device_id) return true;
  if (*entry && (*entry)->state == records::FriendshipState::kFriends) return true;
  if (payload.kind.index() != static_cast<size_t>(GroupKindIndex::kServer)) return false;
  auto read = id.store->kv_get(kPendingJoinsNamespace, payload.room_id);
  if (!read) return std::nullopt;
  if (!*read) return false;
  auto join = records::PendingJoin::from_versioned((*read)->span());
  if (!join) return std::nullopt;
  const uint64_t now = engine.now_ms();
  const uint64_t age = now > join->created_at_ms ? now - join->created_at_ms : 0;
  return join->identity == sender.identity && age <= kPendingJoinLifetimeMs;
}

}  // namespace

WelcomeOutcome join_group_from_welcome(Engine& engine, UnlockedSession& session, const WelcomeSender& sender,
                                       const records::OutboxItem& payload) {
  const std::optional<bool> admit = admitted(engine, session, sender, payload);
  if (!admit) return outcome(Kind::kRetry);
  if (!*admit) return outcome(Kind::kIgnored);
  if (payload.name.size() > kMaxGroupNameBytes ||
      payload.kind.index() == static_cast<size_t>(GroupKindIndex::kChannel)) {
    return outcome(Kind::kIgnored);
  }
  const records::Id16& room = payload.room_id;
  auto existing = get_group_record(engine, session, room);
  // A record in a damaged row (counted) is as none: the Welcome's record
  // replaces it, which is how such a room comes back.
  const bool record_lost = !existing && existing.error() == EngineError::store_damaged();
  if (record_lost) existing = std::optional<GroupRecord>();
  if (!existing) return outcome(Kind::kRetry);
  // A room held and active takes a Welcome only from another device of this
  // identity: from anyone else, a Welcome to a room held could be a group of
  // their own making under the room's id, and would take this device out
  // of the real one. From an own device it is one of two things.
  //   - The repair of a leaf it took for one whose device never joined
  //     (own_joins.h): a later epoch of the group held, on its stream.
  //     Taken after the commit that removed the old leaf, the Welcome finds
  //     the room left; taken before, the group held would be removed by the
  //     commit it is about to read, and this device would then hold nothing
  //     while its new leaf stayed. So the Welcome must be to a later epoch,
  //     and a Welcome naming another stream is another group.
  //   - The real group, when the one held was taken from someone else's
  //     Welcome: anyone may make a group under a room's id and bring this
  //     device in before its own device does, at any epoch. Another device
  //     of this identity is the one to follow; its group replaces the one
  //     held, whatever the epochs.
  // Groups joined before joins were recorded have no row to tell which of
  // the two they are. The device that made a group sits on its first leaf;
  // one that joined from anyone's Welcome was added after it. So a room
  // with no row whose group this device did not make is taken as joined
  // from someone else's Welcome: its own devices' group may replace it,
  // while a friend's Welcome still never does, row or not.
  const bool own_sender = sender.identity == session.identity().keys.identity_key();
  auto context = load_mls_context(engine, session);
  if (!context) return outcome(Kind::kRetry);
  // A room held whose group was in a damaged row is held in name only: the
  // members can bring this device in again, by taking its leaf out and
  // adding it anew, and their Welcome is taken as into a room left. It
  // must name the room's stream and come from a commit at or after the
  // last one merged here, so that no Welcome served again, nor a group
  // under another stream, takes the room's place.
  bool lost = false;
  if (*existing && (*existing)->state != GroupState::kLeft) {
    auto old = load_held_group(*context, room);
    lost = !old && old.error() == EngineError::store_damaged();
    if (lost && (payload.second_id != (*existing)->relay_group || payload.counter_a < (*existing)->commit_count)) {
      return outcome(Kind::kIgnored);
    }
  }
  const bool held = *existing && (*existing)->state != GroupState::kLeft && !lost;
  if (held && ((*existing)->state != GroupState::kActive || !own_sender)) return outcome(Kind::kIgnored);
  storage::Store& store = *session.identity().store;
  bool replace_foreign = false;
  std::optional<OwnJoinedAt> joined_at;
  if (held) joined_at = read_own_joined_at(store, room);

  std::optional<uint64_t> held_epoch;
  if (held) {
    auto old = load_mls_group(*context, room);
    if (!old || !old->active()) return outcome(Kind::kIgnored);
    held_epoch = old->epoch();
    replace_foreign = joined_at ? !joined_at->from_own_device : old->own_leaf() != 0;
    if (!replace_foreign && payload.second_id != (*existing)->relay_group) return outcome(Kind::kIgnored);
  } else {
    // A Welcome to a room left, from before the commit that took this
    // device out, is an old one served again: with a last-resort package,
    // which a join does not use up, it would still open. (The Welcome of
    // that very commit, which replaced this device's leaf, counts it.)
    if (*existing && payload.counter_a < (*existing)->commit_count) return outcome(Kind::kIgnored);
    // A group left behind by an earlier removal would shadow the new one.
    mls::Group::erase(*context->storage, room);
  }

  auto joined = mls::Group::join(*context->storage, payload.message, group_config(), engine.now_ms() / 1000);
  if (!joined) {
    // A room this device was in once: the relay serving its old Welcome
    // again, whose key package is long spent. Nothing to tell the user.
    if (*existing) return outcome(Kind::kIgnored);
    WelcomeOutcome unreadable = outcome(Kind::kHandled);
    unreadable.events.push_back(event::WelcomeUnreadable{room});
    return unreadable;
  }
  const mls::Group& group = joined->group;
  if (group.group_id() != Bytes(room.begin(), room.end()) || !group.active()) return outcome(Kind::kIgnored);
  if (held_epoch && !replace_foreign && group.epoch() <= *held_epoch) return outcome(Kind::kIgnored);
  if (lost || record_lost) {
    // A room held here that damage took: anyone admitted can make a group
    // under the room's id and name the room's stream, and whichever
    // Welcome is taken first shuts out every later one from others. Only
    // the members' group reads that stream, whose read tokens the relay
    // took with the commits posted there: a Welcome whose group the relay
    // does not let read the stream it names is not the room's.
    auto keys = group_epoch_keys(group);
    if (!keys) return outcome(Kind::kIgnored);
    auto read = engine.relay().get_group_messages({}, payload.second_id, keys->read.span(), payload.counter_b);
    if (!read) {
      // Refused as not authorised (or no such stream): not the room's. Any
      // other failure says nothing of the Welcome; it is tried again.
      const relay::RelayFailure& f = read.error();
      const bool refused = f.kind == relay::RelayFailureKind::kRefused &&
                           (f.code == records::RelayErrorCode::kUnauthorized || f.code == records::RelayErrorCode::kNotFound);
      return outcome(refused ? Kind::kIgnored : Kind::kRetry);
    }
  }
  const mls::LeafNode* signer = group.tree().leaf(joined->signer);
  const std::optional<storage::LeafBinding> by = signer ? check_leaf_credential(*signer) : std::nullopt;
  if (!by || by->identity != sender.identity) return outcome(Kind::kIgnored);
  if (held) mls::Group::erase(*context->storage, room);

  GroupRecord record;
  record.room = room;
  record.relay_group = payload.second_id;
  record.kind = payload.kind;
  record.name = payload.name;
  record.commit_count = payload.counter_a;
  record.cursor = payload.counter_b;
  record.state = GroupState::kActive;

  storage::WriteBatch batch;
  if (!group.save(*context->storage)) return outcome(Kind::kRetry);
  if (!save_mls_state(engine, *context, batch)) return outcome(Kind::kRetry);
  put_group_record(record, batch);
  // The identity's other devices are told of the join by the next pass.
  forget_own_join_told(batch, room, OwnJoinedAt{group.epoch(), group.epoch_authenticator(), own_sender});
  // A server held already keeps its record (its log and its state), also
  // one whose group is joined again after damage.
  const bool server = !held && !lost && record.kind_index() == GroupKindIndex::kServer;
  if (server) record_joined_server(batch, room, sender.identity);
  if (!store.commit_batch(batch)) return outcome(Kind::kRetry);
  // The join is done: its reply token leaves the published list. A failure
  // only leaves the entry for the next expiry.
  if (server) (void)forget_pending_join(session, room);

  if (held && !replace_foreign) {
    WelcomeOutcome again = outcome(Kind::kHandled);
    again.events.push_back(event::RoomChanged{room});
    return again;
  }
  std::vector<Key32> added = group_member_identities(group);
  const Key32 self = session.identity().keys.identity_key();
  added.erase(std::remove(added.begin(), added.end(), self), added.end());
  WelcomeOutcome done = outcome(Kind::kHandled);
  done.events.push_back(event::GroupMembersChanged{room, std::move(added), {}, true});
  done.events.push_back(event::RoomChanged{room});
  return done;
}

}  // namespace orv::engine
