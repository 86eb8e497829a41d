#include "core/engine/friend_changes/friend_requests.h"

#include "core/engine/friend_changes/kept_acceptances.h"
#include "core/engine/friends/incoming.h"
#include "core/engine/friends/mailbox_delivery.h"
#include "core/engine/friend_changes/own_friend_notes.h"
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
  std::optional<FriendEntry> previous = ORV_TRY(load_friend(store, user.identity_key));
  if (previous && previous->state == FriendState::kFriends)
    return Err(EngineError::invalid_input(kAlreadyFriendsField));
  if (previous && previous->state == FriendState::kIncoming)
    return Err(EngineError::invalid_input(kRequestWaitingField));

  SecretArray<32> token = ORV_TRY(new_mailbox_token());
  // Read before anything is stored: an identity without a username must
  // not leave a request behind that never went out.
  records::Username own = ORV_TRY(identity::own_username(session->identity().account.state));

  FriendEntry entry;
  entry.identity = user.identity_key;
  entry.x25519_key = user.x25519_key;
  entry.username = user.profile.body.username.str();
  entry.state = FriendState::kOutgoing;
  entry.receive_token = records::derive_bearer_token(token.span());
  entry.updated_ms = engine.now_ms();
  ORV_TRY(save_friend(store, entry));

  auto published = publish_mailbox_tokens(engine, *session, stop);
  EngineResult<void> delivered = Ok();
  if (published) {
    payload::FriendRequest req{own.str(), plain(token)};
    delivered = deliver_to_mailbox(engine, *session, user.identity_key, user.x25519_key, req, stop);
    secure_wipe(req.token.data(), req.token.size());
  }
  if (!published || !delivered) {
    store_friend_and_publish(engine, *session, user.identity_key, previous, stop);
    return Err(!published ? published.error() : delivered.error());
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
  FriendEntry entry = *waiting;
  entry.x25519_key = user.x25519_key;
  entry.state = FriendState::kFriends;
  entry.receive_token = records::derive_bearer_token(token.span());

  // The acceptance is kept before the friendship is stored and before
  // anything leaves, so that whatever answer is lost, a later pass can
  // finish it with the same token.
  KeptAcceptance kept;
  kept.token = plain(token);
  kept.kept_at_ms = engine.now_ms();
  kept.next_try_ms = kept.kept_at_ms;
  ORV_TRY(keep_acceptance(store, identity, kept));
  if (auto saved = save_friend(store, entry); !saved) {
    forget_acceptance(store, identity);
    return Err(saved.error());
  }

  const AcceptanceTry tried = try_acceptance(engine, *session, entry, kept, stop);
  switch (tried.kind) {
    case AcceptanceTry::Kind::kUnsent:
    case AcceptanceTry::Kind::kRefused:
      // Nothing left this device, or the one delivery made was refused
      // for good: the requester cannot hold the token, so the request
      // goes back as it was.
      store_friend_and_publish(engine, *session, identity, waiting, stop);
      forget_acceptance(store, identity);
      return Err(tried.kind == AcceptanceTry::Kind::kUnsent ? *tried.error
                                                             : delivery_refusal_for_user(*tried.error));
    case AcceptanceTry::Kind::kOpen:
      // The relay may hold it: the friendship stands and the passes send
      // the same acceptance again until the relay answers.
      note_open_try(store, identity, kept, engine.now_ms());
      break;
    case AcceptanceTry::Kind::kTaken:
      forget_acceptance(store, identity);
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
  ORV_TRY(delete_friend(store, identity, engine.now_ms()));
  forget_acceptance(store, identity);
  engine.room_transports().announce_transport_changes(engine, *session);
  auto published = publish_mailbox_tokens(engine, *session, stop);
  share_friend_change(engine, *session, identity, std::nullopt, stop);

  if (gone->send_token && gone->state == FriendState::kIncoming && !gone->x25519_key) {
    // A decline: the key to seal to comes from the requester's own record.
    if (auto user = resolve_username(engine, gone->username, stop);
        user && user->identity_key == identity) {
      FriendEntry to = *gone;
      to.x25519_key = user->x25519_key;
      (void)deliver_to_friend(engine, *session, to, payload::FriendRemove{}, stop);
    }
  } else if (gone->send_token) {
    (void)deliver_to_friend(engine, *session, *gone, payload::FriendRemove{}, stop);
  } else if (gone->x25519_key) {
    (void)deliver_to_mailbox(engine, *session, identity, *gone->x25519_key, payload::FriendRemove{},
                             stop);
  }
  return published;
}

}  // namespace orv::engine
