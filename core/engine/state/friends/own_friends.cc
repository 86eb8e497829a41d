#include "core/engine/state/friends/own_friends.h"

#include <algorithm>

#include "core/engine/hub/unlocked_session.h"
#include "core/records/compact.h"

namespace orv::engine {

using records::Key32;

namespace {

bool is_damage(const records::EngineError& e) { return e.kind() == records::EngineErrorKind::kStoreDamaged; }

std::optional<EngineEvent> event_for(const FriendEntry& entry) {
  switch (entry.state) {
    case FriendState::kFriends:
      return event::FriendAccepted{entry.identity};
    case FriendState::kIncoming:
      return event::FriendRequest{entry.identity, entry.username};
    case FriendState::kOutgoing:
      return std::nullopt;
  }
  return std::nullopt;
}

void write_note(records::CompactWriter& w, const OwnFriendsNote& note) {
  w.fixed(as_bytes(kOwnFriendsNoteLabel));
  w.u8(0);
  records::write_sequence(w, note.entries, [](records::CompactWriter& out, const records::FriendRecord& f) {
    f.encode(out);
  });
  records::write_sequence(w, note.removed, [](records::CompactWriter& out, const Key32& k) { out.fixed(k); });
}

}  // namespace

SecretBuffer encode_own_friends_note(const OwnFriendsNote& note) {
  // The note carries mailbox tokens: it is written once into a buffer of
  // its final size, so no partial copy is left behind.
  records::CompactWriter measure = records::CompactWriter::measuring();
  write_note(measure, note);
  Bytes out;
  out.reserve(measure.size());
  records::CompactWriter w(std::move(out));
  write_note(w, note);
  Bytes written = std::move(w).take();
  SecretBuffer secret(written);
  secure_wipe(written.data(), written.size());
  return secret;
}

std::optional<OwnFriendsNote> decode_own_friends_note(ByteView bytes) {
  const ByteView label = as_bytes(kOwnFriendsNoteLabel);
  if (bytes.size() < label.size() + 1 || !std::equal(label.begin(), label.end(), bytes.begin()) ||
      bytes[label.size()] != 0) {
    return std::nullopt;
  }
  records::CompactReader r(bytes.subspan(label.size() + 1));
  OwnFriendsNote note;
  auto entries = records::read_sequence(r, [](records::CompactReader& in) { return records::FriendRecord::decode(in); });
  if (!entries) return std::nullopt;
  note.entries = std::move(entries).value();
  auto removed = records::read_sequence(r, [](records::CompactReader& in) { return in.fixed_array<32>(); });
  if (!removed) return std::nullopt;
  note.removed = std::move(removed).value();
  if (!r.at_end()) return std::nullopt;
  return note;
}

ORV_FIELD_CODEC(OwnFriendNoteRow)

ORV_FIELD_CODEC(OwnFriendsWhole)

ORV_FIELD_CODEC(OwnFriendsAsked)

bool asks_for_whole_list(const OwnFriendsNote& note) { return note.entries.empty() && note.removed.empty(); }

Result<void, records::EngineError> forget_whole_list_sent(storage::Store& store, const Id16& device) {
  auto held = store.kv_get(kOwnFriendsWholeNs, as_bytes(kOwnFriendsWholeKey));
  // A mark that does not read (counted when damaged) sends the list to
  // every device once more, the asker among them.
  if (!held || !held->has_value()) return Ok();
  auto whole = OwnFriendsWhole::from_versioned((*held)->span());
  if (!whole) return Ok();
  auto at = std::find(whole->devices.begin(), whole->devices.end(), device);
  if (at == whole->devices.end()) return Ok();
  whole->devices.erase(at);
  if (!store.kv_put(kOwnFriendsWholeNs, as_bytes(kOwnFriendsWholeKey), whole->to_versioned())) {
    return Err(records::EngineError::storage());
  }
  return Ok();
}

EngineResult<OwnFriendsApplied> apply_own_friends_note(UnlockedSession& session, const OwnFriendsNote& note,
                                                       uint64_t sent_ms) {
  storage::Store& store = *session.identity().store;
  const Key32& own = session.identity().keys.identity_key();
  OwnFriendsApplied out;
  for (const records::FriendRecord& record : note.entries) {
    if (record.identity_key == own) continue;
    FriendEntry entry = from_stored_entry(record.identity_key, record.entry);
    auto loaded = load_friend(store, entry.identity);
    if (!loaded && is_damage(loaded.error())) {
      // The entry's row here is damaged (the read counted it): the copy is
      // written in its place as it comes. The receive token the damaged
      // row held cannot be read to withdraw; the copy holds the account's
      // newest one.
      ORV_TRY(put_friend(store, entry));
      out.tokens_changed = true;
      if (auto e = event_for(entry)) out.events.push_back(*e);
      continue;
    }
    std::optional<FriendEntry> stored = ORV_TRY(std::move(loaded));
    if (stored && (stored->updated_ms > entry.updated_ms || *stored == entry)) continue;
    // A copy the other device made before it heard of a removal here (its
    // whole list on its way as the friend was removed) is no newer than the
    // removal's mark and does not bring the friend back. An entry held here
    // came after the removal and is weighed against the copy by itself.
    if (!stored && removed_after(ORV_TRY(friend_removal_time(store, entry.identity)), entry.updated_ms)) continue;
    ORV_TRY(save_friend(store, entry));
    if (!stored || stored->receive_token != entry.receive_token) out.tokens_changed = true;
    if (auto e = event_for(entry); e && (!stored || stored->state != entry.state)) out.events.push_back(*e);
  }
  for (const Key32& identity : note.removed) {
    auto loaded = load_friend(store, identity);
    if (!loaded && is_damage(loaded.error())) {
      // A damaged row of a friend the account removed goes with its mark.
      ORV_TRY(note_friend_removal(store, identity, sent_ms));
      if (!store.kv_delete(kFriendsNamespace, identity)) return Err(records::EngineError::storage());
      out.tokens_changed = true;
      out.events.push_back(event::FriendRemoved{identity, FriendRemover::kThisAccount});
      continue;
    }
    std::optional<FriendEntry> stored = ORV_TRY(std::move(loaded));
    // The removal is kept even when there is nothing to delete yet: the
    // entry may still be on its way here from a third own device.
    if (!stored || stored->updated_ms > sent_ms) {
      ORV_TRY(note_friend_removal(store, identity, sent_ms));
      continue;
    }
    ORV_TRY(delete_friend(store, identity, sent_ms));
    if (stored->receive_token) out.tokens_changed = true;
    out.events.push_back(event::FriendRemoved{identity, FriendRemover::kThisAccount});
  }
  return out;
}

}  // namespace orv::engine
