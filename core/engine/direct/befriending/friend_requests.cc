#include "core/engine/direct/befriending/friend_requests.h"

#include "core/engine/direct/befriending/kept_friend_steps.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/incoming.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/direct/befriending/own_friend_notes.h"
#include "core/records/versioned.h"

namespace orv::engine {

using records::EngineError;
using records::Key32;
namespace payload = envelope::payload;

namespace {

EngineResult<Key32> identity_arg(std::string_view hex) {
  auto key = records::parse_hex32(hex);
  if (!key) return Err(EngineError::invalid_input("identity"));
  return *key;
}

// new_mailbox_token draws a token; the secret goes to the other side, its
// bearer derivation into the entry.
EngineResult<SecretArray<32>> new_mailbox_token() { return records::random_bytes_32(); }

Key32 plain(const SecretArray<32>& s) {
  Key32 k{};
  std::copy(s.span().begin(), s.span().end(), k.begin());
  return k;
}

}  // namespace

EngineResult<FriendEntry> send_friend_request(Engine& engine, std::string_view typed,
                                              std::stop_token stop) {
  records::Username name = ORV_TRY(identity::checked_username(typed));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session->identity().store;

  relay::PublicUser user = ORV_TRY(resolve_username(engine, name.str(), stop));
  if (user.identity_key == session->identity().keys.identity_key()) {
    return Err(EngineError::invalid_input("username"));
  }
  auto loaded = load_friend(store, user.identity_key);
  // An entry whose row is damaged (counted by the read) is as none: a new
  // request is how the user mends it.
  if (!loaded && loaded.error().kind() == records::EngineErrorKind::kStoreDamaged) {
    loaded = std::optional<FriendEntry>();
  }
  std::optional<FriendEntry> previous = ORV_TRY(std::move(loaded));
  if (previous && previous->state == FriendState::kFriends)
    return Err(EngineError::invalid_input(kAlreadyFriendsField));
  if (previous && previous->state == FriendState::kIncoming)
    return Err(EngineError::invalid_input(kRequestWaitingField));
  // The row this request replaces (an earlier request still open, or a
  // removal notice not yet taken) comes back if this one is undone.
  const std::optional<KeptFriendStep> previous_step = ORV_TRY(load_friend_step(store, user.identity_key));

  SecretArray<32> token = ORV_TRY(new_mailbox_token());
  // Read before anything is stored: an identity without a username must
  // not leave a request behind that never went out.
  (void)ORV_TRY(identity::own_username(session->identity().account.state));

  FriendEntry entry;
  entry.identity = user.identity_key;
  entry.x25519_key = user.x25519_key;
  entry.username = user.profile.body.username.str();
  entry.state = FriendState::kOutgoing;
  entry.receive_token = records::derive_bearer_token(token.span());
  entry.updated_ms = engine.now_ms();

  // The request is kept before the entry is stored and before anything
  // leaves, so that whatever answer is lost, a later pass can finish it
  // with the same token.
  KeptFriendStep kept = new_kept_step(kept_step::Request{plain(token)}, entry.updated_ms);
  ORV_TRY(keep_friend_step(store, entry.identity, kept));
  if (auto saved = save_friend(store, entry); !saved) {
    restore_friend_step(store, entry.identity, previous_step);
    return Err(saved.error());
  }

  const StepTry tried = try_friend_step(engine, *session, entry.identity, entry, kept, stop);
  switch (tried.kind) {
    case StepTry::Kind::kUnsent:
    case StepTry::Kind::kRefused:
      // Nothing left this device, or the one delivery made was refused
      // for good: nobody can hold the token, so the earlier entry (or
      // none) comes back.
      store_friend_and_publish(engine, *session, entry.identity, previous, stop);
      restore_friend_step(store, entry.identity, previous_step);
      return Err(*tried.error);
    case StepTry::Kind::kOpen:
      // The relay may hold it: the request stands and the passes send the
      // same request again until the relay answers.
      note_open_try(store, entry.identity, kept, engine.now_ms());
      break;
    case StepTry::Kind::kTaken:
      forget_friend_step(store, entry.identity);
      break;
  }
  share_friend_change(engine, *session, entry.identity, entry, stop);
  return entry;
}

EngineResult<FriendEntry> accept_friend_request(Engine& engine, std::string_view identity_hex,
                                                std::stop_token stop) {
  const Key32 identity = ORV_TRY(identity_arg(identity_hex));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session->identity().store;

  std::optional<FriendEntry> waiting = ORV_TRY(load_friend(store, identity));
  if (!waiting || waiting->state != FriendState::kIncoming)
    return Err(EngineError::invalid_input(kFriendRequestField));
  relay::PublicUser user = ORV_TRY(resolve_username(engine, waiting->username, stop));
  if (user.identity_key != identity) return Err(EngineError::relay_untrusted());

  SecretArray<32> token = ORV_TRY(new_mailbox_token());
  // The token answers this request only (incoming.h).
  if (waiting->send_token) bind_acceptance_token(token.span(), records::derive_bearer_token(*waiting->send_token));
  FriendEntry entry = *waiting;
  entry.x25519_key = user.x25519_key;
  entry.state = FriendState::kFriends;
  entry.receive_token = records::derive_bearer_token(token.span());

  // The acceptance is kept before the friendship is stored and before
  // anything leaves, so that whatever answer is lost, a later pass can
  // finish it with the same token. A row it replaces (a removal notice
  // the request superseded) is not wanted back.
  KeptFriendStep kept = new_kept_step(kept_step::Accept{plain(token)}, engine.now_ms());
  ORV_TRY(keep_friend_step(store, identity, kept));
  if (auto saved = save_friend(store, entry); !saved) {
    forget_friend_step(store, identity);
    return Err(saved.error());
  }

  const StepTry tried = try_friend_step(engine, *session, identity, entry, kept, stop);
  switch (tried.kind) {
    case StepTry::Kind::kUnsent:
    case StepTry::Kind::kRefused:
      // Nothing left this device, or the one delivery made was refused
      // for good: the requester cannot hold the token, so the request
      // goes back as it was.
      store_friend_and_publish(engine, *session, identity, waiting, stop);
      forget_friend_step(store, identity);
      return Err(tried.kind == StepTry::Kind::kUnsent ? *tried.error : delivery_refusal_for_user(*tried.error));
    case StepTry::Kind::kOpen:
      // The relay may hold it: the friendship stands and the passes send
      // the same acceptance again until the relay answers.
      note_open_try(store, identity, kept, engine.now_ms());
      break;
    case StepTry::Kind::kTaken:
      forget_friend_step(store, identity);
      break;
  }
  share_friend_change(engine, *session, identity, entry, stop);
  engine.room_transports().announce_transport_changes(engine, *session);
  return entry;
}

EngineResult<void> remove_friend(Engine& engine, std::string_view identity_hex,
                                 std::stop_token stop) {
  const Key32 identity = ORV_TRY(identity_arg(identity_hex));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session->identity().store;

  std::optional<FriendEntry> gone = ORV_TRY(load_friend(store, identity));
  if (!gone) return Ok();
  const std::optional<KeptFriendStep> previous_step = ORV_TRY(load_friend_step(store, identity));
  // The notice is kept before the entry goes, replacing a request or an
  // acceptance still open (the friend is removed, so neither is sent
  // again); it carries the removal's own time, as does the mark the entry
  // leaves.
  const uint64_t removed_at = engine.now_ms();
  KeptFriendStep kept = new_kept_step(kept_step::Remove{to_stored_entry(*gone)}, removed_at);
  ORV_TRY(keep_friend_step(store, identity, kept));
  if (auto deleted = delete_friend(store, identity, removed_at); !deleted) {
    restore_friend_step(store, identity, previous_step);
    return Err(deleted.error());
  }
  // The other own devices' note is queued before anything leaves, so a
  // process ended on the way still tells them at its next pass.
  share_friend_change(engine, *session, identity, std::nullopt, stop);
  engine.room_transports().announce_transport_changes(engine, *session);
  // The removal is made once the entry is gone, whatever the relay answers
  // now: a publication that failed (or whose reply was lost) leaves the
  // tokens marked out of date, and a later mailbox pass publishes them.
  if (!publish_mailbox_tokens(engine, *session, stop)) (void)mark_mailbox_tokens_out_of_date(store);

  const StepTry tried = try_friend_step(engine, *session, identity, std::nullopt, kept, stop);
  switch (tried.kind) {
    case StepTry::Kind::kTaken:
    case StepTry::Kind::kRefused:
      forget_friend_step(store, identity);
      break;
    case StepTry::Kind::kUnsent:
    case StepTry::Kind::kOpen:
      note_open_try(store, identity, kept, engine.now_ms());
      break;
  }
  return Ok();
}

}  // namespace orv::engine
