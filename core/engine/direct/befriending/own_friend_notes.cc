#include "core/engine/direct/befriending/own_friend_notes.h"

#include <algorithm>

#include "core/engine/direct/dms/own_copies.h"
#include "core/engine/state/sealing/seal.h"
#include "core/engine/hub/unlocked_session.h"

namespace orv::engine {

using records::Key32;

namespace {

// send_friend_note sends identity's entry (none: its removal) to the
// identity's other devices.
OwnCopySent send_friend_note(Engine& engine, UnlockedSession& session, const Key32& identity,
                             const std::optional<FriendEntry>& entry, std::stop_token stop) {
  OwnFriendsNote note;
  if (entry) {
    note.entries.push_back(records::FriendRecord{identity, to_stored_entry(*entry)});
  } else {
    note.removed.push_back(identity);
  }
  const SecretBuffer plaintext = encode_own_friends_note(note);
  return send_to_own_devices(engine, session, plaintext.span(), stop);
}

// queue_friend_note keeps identity for another try and starts the queue's
// wait when it was not waiting already. A friend queued already keeps its
// first time, so that a friend changed again and again still ends. A
// failed write is dropped: the other devices then learn of the friend from
// its later items or the next change, as before there was a queue.
void queue_friend_note(Engine& engine, storage::Store& store, const Key32& identity) {
  const uint64_t now = engine.now_ms();
  auto held = store.kv_get(kOwnFriendNotesNs, identity);
  bool kept = held && held->has_value();
  if (!kept) kept = store.kv_put(kOwnFriendNotesNs, identity, OwnFriendNoteRow{now}.to_versioned()).has_value();
  if (kept && !read_own_queue_wait(store, kOwnFriendNotesWaitNs)) {
    note_own_queue_failure(store, kOwnFriendNotesWaitNs, now);
  }
}

// readable_entries lists every entry of the friend list that reads, in
// store order; an entry that does not read costs only itself. None when
// the list cannot be had at all.
std::optional<std::vector<records::FriendRecord>> readable_entries(storage::Store& store) {
  auto listed = store.kv_list(kFriendsNamespace);
  if (!listed) return std::nullopt;
  std::vector<records::FriendRecord> out;
  for (const storage::KvEntry& row : *listed) {
    Key32 identity{};
    if (row.key.size() != identity.size()) continue;
    std::copy(row.key.span().begin(), row.key.span().end(), identity.begin());
    auto entry = load_friend(store, identity);
    if (!entry || !*entry) continue;
    out.push_back(records::FriendRecord{identity, to_stored_entry(**entry)});
  }
  return out;
}

// send_whole_list sends the whole friend list under the kept own device
// list when that list holds a valid device the mark does not name, and
// adds the list's valid devices to the mark. False when a note could not
// be sent (or the list not read), with the mark left as it was.
bool send_whole_list(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  const std::optional<records::DeviceList> kept = kept_own_device_list(session);
  // No list kept yet: the pass that keeps one sends.
  if (!kept) return true;
  auto held = store.kv_get(kOwnFriendsWholeNs, as_bytes(kOwnFriendsWholeKey));
  // A damaged mark (counted by the read) is as none: the list goes once
  // more, and the mark is written in the row's place.
  if (!held && held.error() == storage::StoreError::kCorrupt) held = std::optional<SecretBuffer>();
  if (!held) return false;
  OwnFriendsWhole whole;
  if (held->has_value()) {
    // A mark that does not read is taken as none: the list goes once more.
    if (auto read = OwnFriendsWhole::from_versioned((*held)->span())) whole = std::move(read).value();
  }
  const Id16& self = session.identity().device_id;
  bool unseen = false;
  for (const Id16& d : kept->active) {
    const bool marked = std::find(whole.devices.begin(), whole.devices.end(), d) != whole.devices.end();
    if (d == self || marked || !kept->is_valid_device(d)) continue;
    whole.devices.push_back(d);
    unseen = true;
  }
  if (!unseen) return true;

  std::optional<std::vector<records::FriendRecord>> entries = readable_entries(store);
  if (!entries) return false;
  for (size_t at = 0; at < entries->size(); at += kOwnFriendsWholeNoteEntries) {
    const size_t end = std::min(entries->size(), at + kOwnFriendsWholeNoteEntries);
    OwnFriendsNote note;
    note.entries.assign(entries->begin() + static_cast<std::ptrdiff_t>(at),
                        entries->begin() + static_cast<std::ptrdiff_t>(end));
    const SecretBuffer plaintext = encode_own_friends_note(note);
    const OwnCopySent sent = send_to_own_devices_under(engine, session, *kept, std::nullopt, plaintext.span(), stop);
    if (sent == OwnCopySent::kFailed) return false;
    if (sent == OwnCopySent::kNoOtherDevice) break;
  }
  // A mark not written sends the list once more, which costs notes only.
  (void)store.kv_put(kOwnFriendsWholeNs, as_bytes(kOwnFriendsWholeKey), whole.to_versioned());
  return true;
}

// ask_when_damaged asks the identity's other devices for their whole
// lists when a friend row of this device does not read, at most once in
// kOwnFriendsAskEveryMs: their lists hold the friend, and the entry taken
// from them is written in the damaged row's place. Only a store that has
// met damage lists the friends for it. A failed send, or a mark not
// written, asks again at a later pass.
void ask_when_damaged(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  if (store.damage_met() == 0) return;
  const uint64_t now = engine.now_ms();
  auto asked = store.kv_get(kOwnFriendsWholeNs, as_bytes(kOwnFriendsAskedKey));
  if (!asked && asked.error() != storage::StoreError::kCorrupt) return;
  if (asked && asked->has_value()) {
    auto read = OwnFriendsAsked::from_versioned((*asked)->span());
    if (!read) {
      store.note_damage();
    } else if (now >= read->asked_at_ms && now - read->asked_at_ms < kOwnFriendsAskEveryMs) {
      return;
    }
  }
  size_t damaged = 0;
  auto listed = store.kv_list(kFriendsNamespace, &damaged);
  if (!listed) return;
  for (const storage::KvEntry& row : *listed) {
    Key32 identity{};
    if (row.key.size() != identity.size()) continue;
    std::copy(row.key.span().begin(), row.key.span().end(), identity.begin());
    auto entry = load_friend(store, identity);
    if (!entry && entry.error().kind() == records::EngineErrorKind::kStoreDamaged) ++damaged;
  }
  if (damaged == 0) return;
  const SecretBuffer ask = encode_own_friends_note(OwnFriendsNote{});
  if (send_to_own_devices(engine, session, ask.span(), stop) == OwnCopySent::kFailed) return;
  // Sent, or no other device to ask: the next ask waits its time.
  (void)store.kv_put(kOwnFriendsWholeNs, as_bytes(kOwnFriendsAskedKey), OwnFriendsAsked{now}.to_versioned());
}

}  // namespace

void share_friend_change(Engine& engine, UnlockedSession& session, const Key32& identity,
                         const std::optional<FriendEntry>& entry, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  // The friend is queued before the note leaves: a process that ends on the
  // way leaves it queued, and the next pass (whose queue is not waiting)
  // sends the note. A failed write only loses that, as before the queue.
  if (auto held = store.kv_get(kOwnFriendNotesNs, identity); held && !held->has_value()) {
    (void)store.kv_put(kOwnFriendNotesNs, identity, OwnFriendNoteRow{engine.now_ms()}.to_versioned());
  }
  switch (send_friend_note(engine, session, identity, entry, stop)) {
    case OwnCopySent::kFailed:
      queue_friend_note(engine, store, identity);
      return;
    case OwnCopySent::kSent:
    case OwnCopySent::kNoOtherDevice:
      // What went out (or nobody to take it) supersedes a queued note.
      (void)store.kv_delete(kOwnFriendNotesNs, identity);
      return;
  }
}

void retry_own_friend_notes(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  ask_when_damaged(engine, session, stop);
  const std::optional<OwnDeviceRetry> wait = read_own_queue_wait(store, kOwnFriendNotesWaitNs);
  if (wait && wait->next_at_ms > engine.now_ms()) return;
  auto listed = store.kv_list_dropping_damaged(kOwnFriendNotesNs, storage::LostKind::kOwnDevices);
  if (!listed) return;
  const uint64_t mark = relay_counter(engine);
  for (const storage::KvEntry& row : *listed) {
    if (stop.stop_requested()) return;
    auto read = OwnFriendNoteRow::from_versioned(row.value.span());
    Key32 identity{};
    if (!read || row.key.size() != identity.size()) {
      // A row that does not read names no friend to send.
      (void)store.kv_delete(kOwnFriendNotesNs, row.key.span());
      continue;
    }
    std::copy(row.key.span().begin(), row.key.span().end(), identity.begin());
    auto entry = load_friend(store, identity);
    // An entry that cannot be read now is tried with the next wait; the
    // store's failure says nothing about the note's way.
    if (!entry) {
      wait_own_queue_unreached(store, kOwnFriendNotesWaitNs, engine.now_ms());
      return;
    }
    // Every note is tried before its age is looked at, as the own-copy
    // queue does: only failures the relay answered count toward giving a
    // note up.
    const uint64_t before_try = relay_counter(engine);
    if (send_friend_note(engine, session, identity, *entry, stop) == OwnCopySent::kFailed) {
      const uint64_t now = engine.now_ms();
      if (relay_counter_moved(engine, before_try)) {
        wait_own_queue_unreached(store, kOwnFriendNotesWaitNs, now);
        return;
      }
      const std::optional<OwnDeviceRetry> failed = read_own_queue_wait(store, kOwnFriendNotesWaitNs);
      const uint32_t failures = (failed ? failed->attempts : 0) + 1;
      const bool too_old = now > read->queued_at_ms && now - read->queued_at_ms > kOwnCopyKeepMs;
      if (!too_old || failures < kOwnCopyFewestTries) {
        note_own_queue_failure(store, kOwnFriendNotesWaitNs, now);
        return;
      }
    }
    if (!store.kv_delete(kOwnFriendNotesNs, identity)) return;
    if (relay_counter_moved(engine, mark)) {
      note_own_queue_failure(store, kOwnFriendNotesWaitNs, engine.now_ms());
      return;
    }
  }
  if (stop.stop_requested()) return;
  if (!send_whole_list(engine, session, stop) || relay_counter_moved(engine, mark)) {
    note_own_queue_failure(store, kOwnFriendNotesWaitNs, engine.now_ms());
    return;
  }
  if (wait) end_own_queue_wait(store, kOwnFriendNotesWaitNs);
}

}  // namespace orv::engine
