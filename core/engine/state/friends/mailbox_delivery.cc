/*
 * Turns stored friend, pending-join and own-device state into one token list for the relay, and
 * payloads into sealed envelopes posted to a mailbox. A delivery seals once through seal_for and
 * then posts those bytes, so a second attempt carries the same envelope. The withdrawn list and
 * the out-of-date flag in the store link one publication to the next: both outlive a failed send
 * and are cleared after an accepted one. The two username lookups share checked_card, so a record
 * is used only once its signed card agrees with it and with the name asked for.
 */
#include "core/engine/state/friends/mailbox_delivery.h"

#include <algorithm>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/state/friends/own_device_token.h"
#include "core/records/signing.h"

namespace orv::engine {

using records::EngineError;
using records::Key32;

namespace {

// Equal length is settled first, so the loop can index b with a's positions. Only A to Z are
// folded: "Bob" matches "bOB", while bytes outside that range must be identical.
bool same_name_ascii_case_aside(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// checked_card verifies the record's card as both lookups do: signed by the
// record's identity, naming it, and naming `asked`.
Result<const records::ProfileCard*, EngineError> checked_card(const relay::PublicUser& user,
                                                              std::string_view asked) {
  // A valid signature alone does not show that the card speaks for this identity, so the key
  // inside the card is compared as well. Callers keep `user` alive while they read the returned
  // pointer.
  auto verified = records::verify_profile(user.profile, user.identity_key);
  if (!verified) return Err(EngineError::relay_untrusted());
  const records::ProfileCard* card = *verified;
  if (card->identity_key != user.identity_key) return Err(EngineError::relay_untrusted());
  if (!same_name_ascii_case_aside(card->username.str(), asked))
    return Err(EngineError::relay_untrusted());
  return card;
}

// The payload is consumed here, so a caller that may post twice keeps the sealed bytes instead of
// sealing again. Without sent_ms the envelope is stamped with the engine clock.
EngineResult<Bytes> seal_for(Engine& engine, UnlockedSession& session, const Key32& recipient,
                             const Key32& recipient_x25519, envelope::EnvelopePayload payload,
                             std::optional<uint64_t> sent_ms = std::nullopt) {
  const identity::IdentityContext& id = session.identity();
  auto sealed = envelope::seal_envelope(id.keys.signing(), id.device_id, recipient, recipient_x25519,
                                        sent_ms.value_or(engine.now_ms()), std::move(payload));
  if (!sealed) return Err(EngineError::crypto());
  return std::move(sealed).value();
}

// std::unique drops only neighbouring repeats, so the sort has to come first.
void sort_unique(std::vector<Key32>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// For example, tokens {c0, a0, c0} with withdrawn {f0, a0, 10} become tokens {a0, c0} and
// withdrawn {10, f0}.
relay::MailboxTokens mailbox_tokens_request(std::vector<Key32> tokens,
                                            std::vector<Key32> withdrawn) {
  // The binary search below relies on this order.
  sort_unique(tokens);
  // A token both withdrawn and in use again is published, not withdrawn.
  withdrawn.erase(std::remove_if(withdrawn.begin(), withdrawn.end(),
                                 [&](const Key32& t) {
                                   return std::binary_search(tokens.begin(), tokens.end(), t);
                                 }),
                  withdrawn.end());
  sort_unique(withdrawn);
  relay::MailboxTokens req;
  req.tokens = std::move(tokens);
  req.withdrawn = std::move(withdrawn);
  return req;
}

EngineResult<void> publish_mailbox_tokens(Engine& engine, UnlockedSession& session,
                                          std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  std::vector<Key32> tokens;
  {
    // The inner scope drops the friend entries before the relay request starts; only the gathered
    // tokens live on.
    std::vector<FriendEntry> entries = ORV_TRY(list_friend_entries(store));
    for (const FriendEntry& e : entries) {
      if (e.receive_token) tokens.push_back(*e.receive_token);
    }
  }
  std::vector<Key32> joins = ORV_TRY(pending_join_tokens(session));
  tokens.insert(tokens.end(), joins.begin(), joins.end());
  if (std::optional<Key32> own = own_device_bearer_token(session)) tokens.push_back(*own);
  std::vector<Key32> withdrawn = ORV_TRY(withdrawn_mailbox_tokens(store));
  const relay::MailboxTokens request =
      mailbox_tokens_request(std::move(tokens), std::move(withdrawn));

  const identity::IdentityContext& id = session.identity();
  // The callback can run twice, so it captures the finished request by reference and both attempts
  // send the same body.
  auto sent = with_token_retry(
      engine.session_cache(), stop, id.keys, id.device_id,
      [&](relay::KeyRef token) { return engine.relay().put_mailbox_tokens(stop, token, request); });
  if (!sent) {
    // The caller is told of the relay failure, whatever becomes of the flag's own write.
    static constexpr uint8_t kSet[] = {0x01};
    (void)store.kv_put(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey), kSet);
    return Err(engine_error_from_relay(sent.error()));
  }
  // The relay holds the new list; a record left behind here only makes the
  // next publication send the same withdrawals again.
  if (!store.kv_delete(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey)))
    return Err(EngineError::storage());
  // The flag goes last: if the delete above fails, or the process stops between the two, a flag
  // that was set stays set and the list is published again.
  if (!store.kv_delete(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey)))
    return Err(EngineError::storage());
  return Ok();
}

// The publication reads the friend list back from the store, so the entry must be written or
// deleted before it. It runs whatever the outcome of that write and sends what the store then
// holds. `identity` matters only when no entry is given.
void store_friend_and_publish(Engine& engine, UnlockedSession& session, const Key32& identity,
                              const std::optional<FriendEntry>& entry, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  if (entry) {
    (void)save_friend(store, *entry);
  } else {
    (void)delete_friend(store, identity);
  }
  (void)publish_mailbox_tokens(engine, session, stop);
}

// The send token came from the friend, so renewing this device's relay session would not help a
// refusal; hence no with_token_retry here.
EngineResult<void> deliver_to_friend(Engine& engine, UnlockedSession& session,
                                     const FriendEntry& entry, envelope::EnvelopePayload payload,
                                     std::stop_token stop, std::optional<uint64_t> sent_ms) {
  if (!entry.send_token || !entry.x25519_key) return Err(EngineError::invalid_input("friend"));
  Bytes sealed =
      ORV_TRY(seal_for(engine, session, entry.identity, *entry.x25519_key, std::move(payload), sent_ms));
  auto posted = engine.relay().post_mailbox_delivery(stop, entry.identity,
                                                     relay::KeyRef(*entry.send_token), sealed);
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  return Ok();
}

// The kind is tested first, so the relay code is read only from a relay error.
EngineError delivery_refusal_for_user(const EngineError& error) {
  if (error.kind() == records::EngineErrorKind::kRelay && error.relay_code() == records::RelayErrorCode::kUnauthorized) {
    return EngineError::no_device_to_reach();
  }
  return error;
}

// Sealing happens outside the callback, so the retry after a renewed session posts identical
// bytes.
EngineResult<void> deliver_to_mailbox(Engine& engine, UnlockedSession& session,
                                      const Key32& recipient, const Key32& recipient_x25519,
                                      envelope::EnvelopePayload payload, std::stop_token stop,
                                      std::optional<uint64_t> sent_ms) {
  Bytes sealed =
      ORV_TRY(seal_for(engine, session, recipient, recipient_x25519, std::move(payload), sent_ms));
  const identity::IdentityContext& id = session.identity();
  auto posted = with_token_retry(
      engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
        return engine.relay().post_mailbox_request(stop, token, recipient, sealed);
      });
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  return Ok();
}

// The first post is made without checking the marker, so an account whose token is already
// published needs one request. Any failure of that post, not just a refusal, leads to the
// publish-and-repeat path.
EngineResult<void> deliver_to_own_devices(Engine& engine, UnlockedSession& session,
                                          envelope::EnvelopePayload payload, std::stop_token stop) {
  const Key32 self = session.identity().keys.identity_key();
  const Bytes sealed =
      ORV_TRY(seal_for(engine, session, self, session.identity().keys.x25519_public_key(), std::move(payload)));
  const SecretArray<32> token = own_device_token_key(session);
  auto posted = engine.relay().post_mailbox_delivery(stop, self, relay::KeyRef(token.span()), sealed);
  if (!posted) {
    static constexpr uint8_t kInUse[] = {0x01};
    // The marker must be stored before publishing, because own_device_bearer_token adds the token
    // to the list only when it finds the marker.
    if (!session.identity().store->kv_put(kOwnDeviceTokenNamespace, as_bytes(kOwnDeviceTokenInUseKey), kInUse)) {
      return Err(EngineError::storage());
    }
    ORV_TRY(publish_mailbox_tokens(engine, session, stop));
    posted = engine.relay().post_mailbox_delivery(stop, self, relay::KeyRef(token.span()), sealed);
    if (!posted) return Err(engine_error_from_relay(posted.error()));
  }
  return Ok();
}

EngineResult<relay::PublicUser> resolve_username(Engine& engine, std::string_view username,
                                                 std::stop_token stop) {
  auto got = engine.relay().get_user_by_username(stop, username);
  if (!got) return Err(engine_error_from_relay(got.error()));
  // The outer result says whether the request worked; the inner optional says whether the relay
  // knows the name.
  if (!got->has_value()) return Err(EngineError::relay(records::RelayErrorCode::kNotFound));
  // The record is moved into its final local before the card is taken, so the card pointer refers
  // to the record being returned.
  relay::PublicUser user = std::move(**got);
  const records::ProfileCard* card =
      ORV_TRY(checked_card(user, records::trim_white_space(username)));
  // Senders seal to the record's X25519 key, so it has to match the one in the signed card; a card
  // without such a key is refused too.
  if (!card->x25519_key || *card->x25519_key != user.x25519_key)
    return Err(EngineError::relay_untrusted());
  return user;
}

EngineResult<std::optional<records::ProfileCard>> lookup_user(Engine& engine,
                                                              std::string_view typed,
                                                              std::stop_token stop) {
  records::Username name = ORV_TRY(identity::checked_username(typed));
  auto got = engine.relay().get_user_by_username(stop, name.str());
  if (!got) return Err(engine_error_from_relay(got.error()));
  if (!got->has_value()) return std::optional<records::ProfileCard>();
  const records::ProfileCard* card = ORV_TRY(checked_card(**got, name.str()));
  // The card is copied out because the relay's record ends with this function.
  return std::optional<records::ProfileCard>(*card);
}

}  // namespace orv::engine
