#include "core/engine/direct/befriending/kept_friend_steps.h"

#include <algorithm>

#include "core/engine/direct/befriending/own_friend_notes.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/room_logic/ids.h"
#include "core/records/compact.h"

namespace orv::engine {

using records::EngineError;
using records::EngineErrorKind;
using records::Key32;
using records::RelayErrorCode;
namespace payload = envelope::payload;

namespace kept_step {

ORV_FIELD_CODEC(Accept)
ORV_FIELD_CODEC(Request)
ORV_FIELD_CODEC(Remove)

}  // namespace kept_step

namespace {

void wipe(Key32& k) { secure_wipe(k.data(), k.size()); }
void wipe(std::optional<Key32>& k) {
  if (k) wipe(*k);
}

}  // namespace

KeptFriendStep::~KeptFriendStep() {
  if (auto* a = std::get_if<kept_step::Accept>(&what)) wipe(a->token);
  if (auto* q = std::get_if<kept_step::Request>(&what)) wipe(q->token);
  if (auto* m = std::get_if<kept_step::Remove>(&what)) {
    wipe(m->removed.token_a);
    wipe(m->removed.token_b);
  }
}

ORV_FIELD_CODEC(KeptFriendStep)

KeptFriendStep new_kept_step(KeptStepWhat what, uint64_t now_ms) {
  KeptFriendStep row;
  row.what = std::move(what);
  row.kept_at_ms = now_ms;
  row.next_try_ms = now_ms;
  return row;
}

uint64_t kept_step_wait(uint32_t tries) {
  const uint32_t shift = std::min<uint32_t>(tries == 0 ? 0 : tries - 1, 16);
  return std::min(kKeptStepFirstWaitMs << shift, kKeptStepLongestWaitMs);
}

bool step_refused_for_good(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::kRelay:
      return error.relay_code() != RelayErrorCode::kInternal && error.relay_code() != RelayErrorCode::kRateLimited;
    case EngineErrorKind::kInvalidInput:
    case EngineErrorKind::kCrypto:
    case EngineErrorKind::kNoDeviceToReach:
    case EngineErrorKind::kNotPermitted:
      return true;
    default:
      return false;
  }
}

EngineResult<std::optional<KeptFriendStep>> load_friend_step(storage::Store& store, const Key32& identity) {
  auto held = store.kv_get(kKeptFriendStepsNs, identity);
  // A damaged row (counted by the read) is as none: the step it held is
  // lost, and the command asking now writes its own in the row's place.
  if (!held && held.error() == storage::StoreError::kCorrupt) return std::optional<KeptFriendStep>();
  if (!held) return Err(storage::store_engine_error(held.error()));
  if (!held->has_value()) return std::optional<KeptFriendStep>();
  auto read = KeptFriendStep::from_versioned((*held)->span());
  if (!read) {
    // Counted once: the row goes, as a row that does not open would at
    // the next pass.
    store.note_damage();
    store.note_lost(storage::LostKind::kUnsentStep);
    (void)store.kv_delete(kKeptFriendStepsNs, identity);
    return std::optional<KeptFriendStep>();
  }
  return std::optional<KeptFriendStep>(std::move(read).value());
}

EngineResult<void> keep_friend_step(storage::Store& store, const Key32& identity, const KeptFriendStep& row) {
  Bytes value = records::encode_versioned_exact(row);
  const bool put = store.kv_put(kKeptFriendStepsNs, identity, value).has_value();
  secure_wipe(value.data(), value.size());
  if (!put) return Err(EngineError::storage());
  return Ok();
}

void forget_friend_step(storage::Store& store, const Key32& identity) {
  (void)store.kv_delete(kKeptFriendStepsNs, identity);
}

void restore_friend_step(storage::Store& store, const Key32& identity, const std::optional<KeptFriendStep>& earlier) {
  if (!earlier || !keep_friend_step(store, identity, *earlier)) forget_friend_step(store, identity);
}

namespace {

StepTry ended(StepTry::Kind kind, std::optional<EngineError> error = std::nullopt) {
  StepTry out;
  out.kind = kind;
  out.error = std::move(error);
  return out;
}

// delivered is how a delivery that was started ended.
StepTry delivered(const EngineResult<void>& sent) {
  if (sent) return ended(StepTry::Kind::kTaken);
  return ended(step_refused_for_good(sent.error()) ? StepTry::Kind::kRefused : StepTry::Kind::kOpen, sent.error());
}

// mark_maybe_sent writes that a delivery is about to leave: from here on
// the other side may hold the step, and a restart must not undo it on the
// strength of a later refusal.
EngineResult<void> mark_maybe_sent(storage::Store& store, const Key32& identity, KeptFriendStep& row) {
  if (row.maybe_sent) return Ok();
  row.maybe_sent = true;
  if (auto kept = keep_friend_step(store, identity, row); !kept) {
    row.maybe_sent = false;
    return Err(kept.error());
  }
  return Ok();
}

// removal_target is the entry a removal notice goes to: the removed entry
// as it stood, with the X25519 key a decline lacks taken from the
// requester's own record. A failed lookup is kUnsent (or kRefused, for
// good); a record naming someone else is refused, as nobody can be sealed
// to.
Result<FriendEntry, StepTry> removal_target(Engine& engine, const Key32& identity, const records::FriendEntry& removed,
                                            std::stop_token stop) {
  FriendEntry to = from_stored_entry(identity, removed);
  if (!to.send_token || to.x25519_key) return to;
  auto user = resolve_username(engine, to.username, stop);
  if (!user) {
    return Err(ended(step_refused_for_good(user.error()) ? StepTry::Kind::kRefused : StepTry::Kind::kUnsent,
                     user.error()));
  }
  if (user->identity_key != identity) return Err(ended(StepTry::Kind::kRefused, EngineError::relay_untrusted()));
  to.x25519_key = user->x25519_key;
  return to;
}

}  // namespace

StepTry try_friend_step(Engine& engine, UnlockedSession& session, const Key32& identity,
                        const std::optional<FriendEntry>& entry, KeptFriendStep& row, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  const uint64_t sent_ms = row.kept_at_ms;

  if (auto* m = std::get_if<kept_step::Remove>(&row.what)) {
    auto target = removal_target(engine, identity, m->removed, stop);
    if (!target) return target.error();
    if (!target->send_token && !target->x25519_key) {
      return ended(StepTry::Kind::kRefused, EngineError::invalid_input("friend"));
    }
    if (auto marked = mark_maybe_sent(store, identity, row); !marked) {
      return ended(StepTry::Kind::kUnsent, marked.error());
    }
    if (target->send_token) {
      return delivered(deliver_to_friend(engine, session, *target, payload::FriendRemove{}, stop, sent_ms));
    }
    return delivered(
        deliver_to_mailbox(engine, session, identity, *target->x25519_key, payload::FriendRemove{}, stop, sent_ms));
  }

  if (!entry) return ended(StepTry::Kind::kRefused, EngineError::invalid_input("friend"));
  // The other side presents the token as soon as it holds it.
  if (auto published = publish_mailbox_tokens(engine, session, stop); !published) {
    return ended(StepTry::Kind::kUnsent, published.error());
  }
  if (auto* a = std::get_if<kept_step::Accept>(&row.what)) {
    if (auto marked = mark_maybe_sent(store, identity, row); !marked) {
      return ended(StepTry::Kind::kUnsent, marked.error());
    }
    payload::FriendAccept acc{a->token};
    auto sent = deliver_to_friend(engine, session, *entry, acc, stop, sent_ms);
    wipe(acc.token);
    return delivered(sent);
  }
  const auto& q = std::get<kept_step::Request>(row.what);
  auto own = identity::own_username(session.identity().account.state);
  if (!own) return ended(StepTry::Kind::kRefused, own.error());
  if (!entry->x25519_key) return ended(StepTry::Kind::kRefused, EngineError::invalid_input("friend"));
  if (auto marked = mark_maybe_sent(store, identity, row); !marked) {
    return ended(StepTry::Kind::kUnsent, marked.error());
  }
  payload::FriendRequest req{own->str(), q.token};
  auto sent = deliver_to_mailbox(engine, session, identity, *entry->x25519_key, req, stop, sent_ms);
  wipe(req.token);
  return delivered(sent);
}

void note_open_try(storage::Store& store, const Key32& identity, KeptFriendStep& row, uint64_t now_ms) {
  if (row.tries < UINT32_MAX) ++row.tries;
  row.next_try_ms = now_ms + kept_step_wait(row.tries);
  (void)keep_friend_step(store, identity, row);
}

void note_unreached_try(storage::Store& store, const Key32& identity, KeptFriendStep& row, uint64_t now_ms) {
  row.next_try_ms = now_ms + kept_step_wait(row.tries == 0 ? 1 : row.tries);
  (void)keep_friend_step(store, identity, row);
}

bool kept_step_given_up(const KeptFriendStep& row, uint64_t now_ms) {
  return row.tries >= kKeptStepFewestTries && now_ms > row.kept_at_ms && now_ms - row.kept_at_ms > kKeptStepGiveUpMs;
}

namespace {

// still_wanted: whether the friend's entry (or its absence) is the one the
// row's step made, so that sending it again is still this side's word.
bool still_wanted(const KeptFriendStep& row, const std::optional<FriendEntry>& entry) {
  if (std::holds_alternative<kept_step::Remove>(row.what)) return !entry.has_value();
  if (!entry) return false;
  if (const auto* a = std::get_if<kept_step::Accept>(&row.what)) {
    return entry->state == FriendState::kFriends && entry->receive_token == records::derive_bearer_token(a->token);
  }
  const auto& q = std::get<kept_step::Request>(row.what);
  return entry->state == FriendState::kOutgoing && entry->receive_token == records::derive_bearer_token(q.token);
}

// undo takes back a step nobody else can hold: an acceptance makes the
// friend's entry the waiting request it was before (the token it handed
// over withdrawn); a request leaves no entry. The other own devices and the
// page are told. A removal is never undone.
void undo(Engine& engine, UnlockedSession& session, const KeptFriendStep& row, const FriendEntry& made,
          std::vector<EngineEvent>& events, std::stop_token stop) {
  if (std::holds_alternative<kept_step::Accept>(row.what)) {
    FriendEntry waiting = made;
    waiting.state = FriendState::kIncoming;
    waiting.x25519_key.reset();
    waiting.receive_token.reset();
    store_friend_and_publish(engine, session, waiting.identity, waiting, stop);
    share_friend_change(engine, session, waiting.identity, waiting, stop);
    engine.room_transports().announce_transport_changes(engine, session);
    events.push_back(event::FriendRequest{waiting.identity, waiting.username});
  } else if (std::holds_alternative<kept_step::Request>(row.what)) {
    store_friend_and_publish(engine, session, made.identity, std::nullopt, stop);
    share_friend_change(engine, session, made.identity, std::nullopt, stop);
    events.push_back(event::FriendRemoved{made.identity, FriendRemover::kThisAccount});
  }
}

// tell_given_up tells the page of a step given up: which step, for whom,
// and whether it was taken back here (undone) or may have reached them.
void tell_given_up(UnlockedSession& session, const Key32& identity, const KeptFriendStep& row,
                   const std::optional<FriendEntry>& entry, bool undone, std::vector<EngineEvent>& events) {
  event::StepGivenUp told;
  told.identity = identity;
  told.room = rooms::dm_room_id(session.identity().keys.identity_key(), identity);
  told.undone = undone;
  if (const auto* m = std::get_if<kept_step::Remove>(&row.what)) {
    told.step = GivenUpStep::kRemoval;
    told.username = m->removed.username;
  } else {
    told.step = std::holds_alternative<kept_step::Accept>(row.what) ? GivenUpStep::kAcceptance : GivenUpStep::kRequest;
    if (entry) told.username = entry->username;
  }
  events.push_back(std::move(told));
}

// give_up ends a row given up: a request or an acceptance nobody else can
// hold is undone, and the page is told either way.
void give_up(Engine& engine, UnlockedSession& session, const Key32& identity, const KeptFriendStep& row,
             const std::optional<FriendEntry>& entry, bool may_have_arrived, std::vector<EngineEvent>& events,
             std::stop_token stop) {
  const bool removal = std::holds_alternative<kept_step::Remove>(row.what);
  const bool undone = !may_have_arrived && !removal;
  if (undone) undo(engine, session, row, *entry, events, stop);
  forget_friend_step(*session.identity().store, identity);
  tell_given_up(session, identity, row, entry, undone, events);
}

}  // namespace

void finish_kept_friend_steps(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                              std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  // A row that does not open names no step to send either: counted and
  // dropped once.
  auto listed = store.kv_list_dropping_damaged(kKeptFriendStepsNs, storage::LostKind::kUnsentStep);
  if (!listed || listed->empty()) return;
  const uint64_t mark = relay_counter(engine);
  for (const storage::KvEntry& kv : *listed) {
    if (stop.stop_requested()) return;
    Key32 identity{};
    auto read = KeptFriendStep::from_versioned(kv.value.span());
    if (!read || kv.key.size() != identity.size()) {
      // A row that does not read names no step to send; the entry stands
      // as it is. It opened, so it is damaged: counted, and told.
      store.note_damage();
      store.note_lost(storage::LostKind::kUnsentStep);
      (void)store.kv_delete(kKeptFriendStepsNs, kv.key.span());
      continue;
    }
    std::copy(kv.key.span().begin(), kv.key.span().end(), identity.begin());
    KeptFriendStep row = std::move(read).value();
    auto loaded = load_friend(store, identity);
    // An entry that cannot be read now is tried at the next pass.
    if (!loaded) continue;
    const std::optional<FriendEntry>& entry = *loaded;
    // An overtaken step goes at once, due or not: nothing is left to wait
    // for.
    if (!still_wanted(row, entry)) {
      forget_friend_step(store, identity);
      continue;
    }
    const uint64_t now = engine.now_ms();
    if (row.next_try_ms > now) continue;
    const bool removal = std::holds_alternative<kept_step::Remove>(row.what);
    // The age of a row gives nothing up by itself: a device closed for a
    // week (a relay that failed at the moment of the step, then a holiday)
    // would otherwise drop at its first pass a step the healthy relay
    // would take now, leaving the two sides apart for good. So every row
    // is tried first, and only tries the relay answered count toward
    // giving up.
    const bool may_have_arrived = row.maybe_sent;
    const uint64_t before_try = relay_counter(engine);
    const StepTry tried = try_friend_step(engine, session, identity, entry, row, stop);
    switch (tried.kind) {
      case StepTry::Kind::kTaken:
        forget_friend_step(store, identity);
        // The command that kept it may have ended before it told the other
        // own devices (a process killed on the way); a note they hold
        // already changes nothing there. A removal queued its note before
        // anything left.
        if (!removal) share_friend_change(engine, session, identity, *entry, stop);
        break;
      case StepTry::Kind::kRefused:
        // A removal the relay refuses for good went to a mailbox that no
        // longer takes this side's token: the friend ended it there
        // already, and there is nothing to tell.
        if (removal) {
          forget_friend_step(store, identity);
        } else {
          give_up(engine, session, identity, row, entry, may_have_arrived, events, stop);
        }
        break;
      case StepTry::Kind::kUnsent:
      case StepTry::Kind::kOpen: {
        const uint64_t after = engine.now_ms();
        // A transport failure, or an answer that is not the relay's own (a
        // gateway's 502, say), never reached the relay: the try says
        // nothing about the step.
        const bool unreached = relay_counter_moved(engine, before_try) ||
                               (tried.error && tried.error->kind() == EngineErrorKind::kRelayUnreachable);
        if (unreached) {
          note_unreached_try(store, identity, row, after);
          break;
        }
        note_open_try(store, identity, row, after);
        if (kept_step_given_up(row, after)) give_up(engine, session, identity, row, entry, may_have_arrived, events, stop);
        break;
      }
    }
    if (relay_counter_moved(engine, mark)) return;
  }
}

}  // namespace orv::engine
