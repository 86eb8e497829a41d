/*
 * Stores, sends and settles friend acceptances. The accept command and the later passes both go
 * through try_acceptance, which publishes the token list, marks the row and delivers, and each
 * then acts on the kind of ending: delete the row, push its next try back, or restore the waiting
 * request. The row in the store is the state they share, and its maybe_sent flag decides in the
 * passes whether the friendship may still be undone.
 */
#include "core/engine/friend_changes/kept_acceptances.h"

#include <algorithm>

#include "core/engine/friend_changes/own_friend_notes.h"
#include "core/engine/friends/mailbox_delivery.h"
#include "core/engine/unlocked_session.h"
#include "core/records/compact.h"

namespace orv::engine {

using records::EngineError;
using records::EngineErrorKind;
using records::Key32;
using records::RelayErrorCode;
namespace payload = envelope::payload;

KeptAcceptance::~KeptAcceptance() { secure_wipe(token.data(), token.size()); }

void KeptAcceptance::encode(records::CompactWriter& w) const {
  w.fixed(token);
  w.u64(kept_at_ms);
  w.u32(tries);
  w.u64(next_try_ms);
  w.boolean(maybe_sent);
}

// Reads the fields in the order encode writes them, which is the stored layout, so the two change
// together. The first field that does not read ends the decode, and no half-filled row comes back.
records::CompactResult<KeptAcceptance> KeptAcceptance::decode(records::CompactReader& r) {
  KeptAcceptance row;
  row.token = ORV_TRY(r.fixed_array<32>());
  row.kept_at_ms = ORV_TRY(r.u64());
  row.tries = ORV_TRY(r.u32());
  row.next_try_ms = ORV_TRY(r.u64());
  row.maybe_sent = ORV_TRY(r.boolean());
  return row;
}

uint64_t kept_acceptance_wait(uint32_t tries) {
  // One try waits 5 s, two 10 s, and eight 640 s; nine would give 1280 s and is held to 900 s.
  // Capping the shift at 16 keeps it below the width of the type and the product far from overflow
  // however large tries grows. Zero tries counts as one.
  const uint32_t shift = std::min<uint32_t>(tries == 0 ? 0 : tries - 1, 16);
  return std::min(kKeptAcceptanceFirstWaitMs << shift, kKeptAcceptanceLongestWaitMs);
}

bool acceptance_refused_for_good(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::kRelay:
      return error.relay_code() != RelayErrorCode::kInternal && error.relay_code() != RelayErrorCode::kRateLimited;
    case EngineErrorKind::kInvalidInput:
    case EngineErrorKind::kCrypto:
    case EngineErrorKind::kNoDeviceToReach:
    case EngineErrorKind::kNotPermitted:
      return true;
    // An error kind not named above counts as open, which leads to another try rather than to
    // undoing a friendship the other side may already hold.
    default:
      return false;
  }
}

EngineResult<void> keep_acceptance(storage::Store& store, const Key32& identity, const KeptAcceptance& row) {
  Bytes value = row.to_versioned();
  // The outcome is reduced to a bool first so that the encoded row, which carries the token in
  // plain, is wiped on failure as well as on success.
  const bool put = store.kv_put(kKeptAcceptancesNs, identity, value).has_value();
  secure_wipe(value.data(), value.size());
  if (!put) return Err(EngineError::storage());
  return Ok();
}

void forget_acceptance(storage::Store& store, const Key32& identity) {
  (void)store.kv_delete(kKeptAcceptancesNs, identity);
}

AcceptanceTry try_acceptance(Engine& engine, UnlockedSession& session, const FriendEntry& entry,
                             KeptAcceptance& row, std::stop_token stop) {
  // The kind starts as kUnsent, so the two early returns below report that nothing left without
  // setting it.
  AcceptanceTry out;
  if (auto published = publish_mailbox_tokens(engine, session, stop); !published) {
    out.error = published.error();
    return out;
  }
  // From here on the requester may hold the token: a restart must not take
  // the friendship back on the strength of a later refusal.
  if (!row.maybe_sent) {
    row.maybe_sent = true;
    if (auto kept = keep_acceptance(*session.identity().store, entry.identity, row); !kept) {
      // The caller may write this row again through note_open_try. Left set, the flag would then
      // record a send that never started.
      row.maybe_sent = false;
      out.error = kept.error();
      return out;
    }
  }
  payload::FriendAccept acc{row.token};
  auto delivered = deliver_to_friend(engine, session, entry, acc, stop);
  secure_wipe(acc.token.data(), acc.token.size());
  if (delivered) {
    out.kind = AcceptanceTry::Kind::kTaken;
    return out;
  }
  out.error = delivered.error();
  out.kind = acceptance_refused_for_good(delivered.error()) ? AcceptanceTry::Kind::kRefused
                                                             : AcceptanceTry::Kind::kOpen;
  return out;
}

void note_open_try(storage::Store& store, const Key32& identity, KeptAcceptance& row, uint64_t now_ms) {
  // The count stops at its maximum, since wrapping to zero would bring the shortest wait back. A
  // third open try, for example, makes the row due 20 s after now_ms.
  if (row.tries < UINT32_MAX) ++row.tries;
  row.next_try_ms = now_ms + kept_acceptance_wait(row.tries);
  (void)keep_acceptance(store, identity, row);
}

namespace {

// put_request_back makes the friend's entry the waiting request it was
// before this device accepted (the token it handed over withdrawn), tells
// the other own devices and the page.
void put_request_back(Engine& engine, UnlockedSession& session, const FriendEntry& accepted,
                      std::vector<EngineEvent>& events, std::stop_token stop) {
  FriendEntry waiting = accepted;
  // These three fields are the ones accept_friend_request changed. An incoming entry without a key
  // also makes remove_friend look the key up when the request is declined.
  waiting.state = FriendState::kIncoming;
  waiting.x25519_key.reset();
  waiting.receive_token.reset();
  store_friend_and_publish(engine, session, waiting.identity, waiting, stop);
  share_friend_change(engine, session, waiting.identity, waiting, stop);
  engine.room_transports().announce_transport_changes(engine, session);
  events.push_back(event::FriendRequest{waiting.identity, waiting.username});
}

}  // namespace

void finish_kept_acceptances(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                             std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list(kKeptAcceptancesNs);
  if (!listed || listed->empty()) return;
  // Taken once before the loop, so a transport failure during one row is seen after that row and
  // spares the rest a try over the same broken route.
  const uint64_t mark = relay_counter(engine);
  for (const storage::KvEntry& kv : *listed) {
    if (stop.stop_requested()) return;
    Key32 identity{};
    auto read = KeptAcceptance::from_versioned(kv.value.span());
    // The key length is checked before the copy below, which would otherwise run past the 32 bytes
    // of identity.
    if (!read || kv.key.size() != identity.size()) {
      // A row that does not read names no acceptance to send; the entry
      // stands as it is.
      (void)store.kv_delete(kKeptAcceptancesNs, kv.key.span());
      continue;
    }
    std::copy(kv.key.span().begin(), kv.key.span().end(), identity.begin());
    KeptAcceptance row = std::move(read).value();
    const uint64_t now = engine.now_ms();
    // The list is not sorted by due time, so a row that must wait is skipped and the later ones
    // are still looked at. A row whose time is exactly now is due.
    if (row.next_try_ms > now) continue;
    auto loaded = load_friend(store, identity);
    // An entry that cannot be read now is tried at the next pass.
    if (!loaded) continue;
    const std::optional<FriendEntry>& entry = *loaded;
    // The entry holds only the derived form, so the row's token is derived again for the
    // comparison.
    if (!entry || entry->state != FriendState::kFriends ||
        entry->receive_token != records::derive_bearer_token(row.token)) {
      forget_acceptance(store, identity);
      continue;
    }
    // The first test guards the unsigned subtraction: if the clock was set back, say now 900 and
    // kept at 1000, the difference would wrap to a huge age and give up a fresh row. A row exactly
    // at the limit is still tried.
    if (now > row.kept_at_ms && now - row.kept_at_ms > kKeptAcceptanceGiveUpMs) {
      if (!row.maybe_sent) put_request_back(engine, session, *entry, events, stop);
      forget_acceptance(store, identity);
      continue;
    }

    // Read before the try, because try_acceptance sets the flag on this same row. Read afterwards,
    // a refusal of the very first delivery would look like one that followed an earlier send.
    const bool may_have_arrived = row.maybe_sent;
    const AcceptanceTry tried = try_acceptance(engine, session, *entry, row, stop);
    switch (tried.kind) {
      case AcceptanceTry::Kind::kTaken:
        forget_acceptance(store, identity);
        // The command that kept it may have ended before it told the other
        // own devices (a process killed on the way); a note they hold
        // already changes nothing there.
        share_friend_change(engine, session, identity, *entry, stop);
        break;
      case AcceptanceTry::Kind::kRefused:
        if (!may_have_arrived) put_request_back(engine, session, *entry, events, stop);
        forget_acceptance(store, identity);
        break;
      case AcceptanceTry::Kind::kUnsent:
      case AcceptanceTry::Kind::kOpen:
        // A try that never left counts too, so failing publications back off like open deliveries.
        // The clock is read again because the wait runs from the end of the try.
        note_open_try(store, identity, row, engine.now_ms());
        break;
    }
    // Checked only after the switch, so the outcome of this row is recorded before the pass ends.
    if (relay_counter_moved(engine, mark)) return;
  }
}

}  // namespace orv::engine
