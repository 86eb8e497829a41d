#include "core/engine/state/friends/incoming.h"

#include <algorithm>

#include "core/base/secret.h"
#include "core/crypto/blake3.h"
#include "core/engine/state/friends/mailbox_delivery.h"

namespace orv::engine {

using records::EngineError;
using records::Key32;
namespace payload = envelope::payload;

namespace {

uint64_t with_allowance(uint64_t sent_ms) {
  return sent_ms > UINT64_MAX - kFriendClockAllowanceMs ? UINT64_MAX
                                                        : sent_ms + kFriendClockAllowanceMs;
}

FriendChange keep() { return FriendChange{}; }

FriendChange save(FriendEntry entry, EngineEvent event) {
  FriendChange c;
  c.kind = FriendChange::Kind::kSave;
  c.entry = std::move(entry);
  c.event = std::move(event);
  return c;
}

FriendChange remove(const Key32& sender) {
  FriendChange c;
  c.kind = FriendChange::Kind::kDelete;
  c.event = event::FriendRemoved{sender, FriendRemover::kThem};
  return c;
}

FriendChange new_incoming(const Key32& sender, uint64_t sent_ms,
                          const payload::FriendRequest& req) {
  FriendEntry e;
  e.identity = sender;
  e.username = req.username;
  e.state = FriendState::kIncoming;
  e.send_token = req.token;
  e.updated_ms = sent_ms;
  return save(std::move(e), event::FriendRequest{sender, req.username});
}

FriendChange now_friends(const FriendEntry& stored, uint64_t sent_ms, const Key32& token) {
  FriendEntry e = stored;
  if (e.send_token) secure_wipe(e.send_token->data(), e.send_token->size());
  e.send_token = token;
  e.state = FriendState::kFriends;
  e.updated_ms = sent_ms;
  return save(std::move(e), event::FriendAccepted{stored.identity});
}

// new_send_token keeps a friendship with the token a later acceptance
// carries; nothing the page shows changes, so no event.
FriendChange new_send_token(const FriendEntry& stored, uint64_t sent_ms, const Key32& token) {
  FriendChange c;
  c.kind = FriendChange::Kind::kSave;
  c.entry = stored;
  if (c.entry->send_token) secure_wipe(c.entry->send_token->data(), c.entry->send_token->size());
  c.entry->send_token = token;
  c.entry->updated_ms = sent_ms;
  return c;
}

bool tokens_differ(const std::optional<Key32>& a, const std::optional<Key32>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a.has_value() && *a != *b;
}

// claim_holds asks the relay who holds the username a request claims. True:
// the record names the sender; false: it names someone else, or nobody.
EngineResult<bool> claim_holds(Engine& engine, const Key32& sender, std::string_view username,
                               std::stop_token stop) {
  auto user = resolve_username(engine, username, stop);
  if (user) return user->identity_key == sender;
  const EngineError& e = user.error();
  if (e.kind() == records::EngineErrorKind::kRelayUntrusted) return false;
  if (e.kind() == records::EngineErrorKind::kRelay &&
      (e.relay_code() == records::RelayErrorCode::kNotFound ||
       e.relay_code() == records::RelayErrorCode::kInvalidRequest)) {
    return false;
  }
  return Err(e);
}

constexpr std::string_view kAnswerContext = "orvane/v1/friend-acceptance-answers";

Key32 answer_of(const Key32& request_bearer) {
  Key32 out{};
  crypto::blake3_derive_key(kAnswerContext, ByteView(request_bearer), out);
  return out;
}

}  // namespace

void bind_acceptance_token(std::span<uint8_t, 32> token, const Key32& request_bearer) {
  const Key32 answer = answer_of(request_bearer);
  std::copy_n(answer.begin(), kAnswerBytes, token.begin());
}

bool acceptance_answers(const Key32& token, const Key32& request_bearer) {
  const Key32 answer = answer_of(request_bearer);
  return constant_time_equal(ByteView(token).first(kAnswerBytes), ByteView(answer).first(kAnswerBytes));
}

FriendChange next_friend_entry(const std::optional<FriendEntry>& stored, const Key32& sender,
                               uint64_t sent_ms, const envelope::EnvelopePayload& p,
                               std::optional<uint64_t> closed_ms, std::optional<uint64_t> removed_ms) {
  const auto* request = std::get_if<payload::FriendRequest>(&p);
  const auto* accept = std::get_if<payload::FriendAccept>(&p);
  const bool removal = std::holds_alternative<payload::FriendRemove>(p);
  if (request == nullptr && accept == nullptr && !removal) return keep();

  if (!stored) {
    // A request the relay serves again after it was declined, or after the
    // friendship it began ended, is not a new one.
    if (request == nullptr || (closed_ms && sent_ms <= *closed_ms)) return keep();
    return new_incoming(sender, sent_ms, *request);
  }

  switch (stored->state) {
    case FriendState::kOutgoing: {
      const bool answers =
          accept != nullptr && stored->receive_token && acceptance_answers(accept->token, *stored->receive_token);
      if (!answers) {
        // The entry holds this device's clock, the message the sender's.
        if (with_allowance(sent_ms) < stored->updated_ms) return keep();
        // A removal of this request is taken as before; an acceptance or a
        // request from before the last removal answered an earlier one.
        if (!removal && removed_ms && sent_ms <= *removed_ms) return keep();
      }
      if (removal) return remove(sender);
      // A crossing request counts as an acceptance; its username is not
      // taken, the one from this side's lookup stays.
      return now_friends(*stored, sent_ms, request != nullptr ? request->token : accept->token);
    }
    case FriendState::kIncoming:
    case FriendState::kFriends: {
      if (request != nullptr) {
        // A request sent again (the same person asked twice, within the
        // same millisecond too) carries the token the sender now publishes;
        // the one before it was withdrawn. A replay carries the same token
        // and changes nothing.
        const bool newer = sent_ms > stored->updated_ms ||
                           (stored->state == FriendState::kIncoming && sent_ms == stored->updated_ms &&
                            stored->send_token != request->token);
        return newer ? new_incoming(sender, sent_ms, *request) : keep();
      }
      if (removal) return sent_ms >= stored->updated_ms ? remove(sender) : keep();
      // An acceptance that reaches a friend already accepted carries the
      // token the accepting side now publishes: it sent its acceptance
      // again, or (a build that took back an acceptance whose reply was
      // lost) accepted anew with another token and withdrew the first.
      // Keeping the first would leave every delivery to it refused. The
      // envelope is signed by the friend's device, so only the friend can
      // move the token; an older acceptance, or one carrying the token held,
      // changes nothing.
      if (accept != nullptr && stored->state == FriendState::kFriends && sent_ms > stored->updated_ms &&
          stored->send_token != accept->token) {
        return new_send_token(*stored, sent_ms, accept->token);
      }
      return keep();
    }
  }
  return keep();
}

EngineResult<void> receive_friend_payload(Engine& engine, UnlockedSession& session,
                                          FriendPass& pass, envelope::EnvelopeBody body,
                                          std::stop_token stop) {
  const size_t tag = body.payload.index();
  if (tag >= 3) return Ok();
  storage::Store& store = *session.identity().store;
  std::optional<FriendEntry> stored = ORV_TRY(load_friend(store, body.sender));
  std::optional<uint64_t> closed;
  std::optional<uint64_t> removed;
  if (!stored) closed = ORV_TRY(closed_request_time(store, body.sender));
  if (stored && stored->state == FriendState::kOutgoing) removed = ORV_TRY(friend_removal_time(store, body.sender));
  FriendChange change = next_friend_entry(stored, body.sender, body.sent_ms, body.payload, closed, removed);

  switch (change.kind) {
    case FriendChange::Kind::kKeep:
      // A removal of a friend this device holds no entry for yet is kept
      // as the friend's removal mark: the entry may still reach this device
      // from another own device, as it stood before the removal.
      if (!stored && std::holds_alternative<payload::FriendRemove>(body.payload)) {
        ORV_TRY(note_friend_removal(store, body.sender, body.sent_ms));
      }
      return Ok();
    case FriendChange::Kind::kSave: {
      // Anyone may claim any name in a request: before a new incoming
      // request is listed, the relay's record of that name must name the
      // sender.
      if (change.entry->state == FriendState::kIncoming) {
        if (!ORV_TRY(claim_holds(engine, body.sender, change.entry->username, stop))) return Ok();
      }
      ORV_TRY(save_friend(store, *change.entry));
      const std::optional<Key32> none;
      if (tokens_differ(stored ? stored->receive_token : none, change.entry->receive_token)) {
        pass.tokens_changed = true;
      }
      break;
    }
    case FriendChange::Kind::kDelete:
      ORV_TRY(delete_friend(store, body.sender, body.sent_ms));
      if (stored && stored->receive_token) pass.tokens_changed = true;
      break;
  }
  if (change.event) pass.events.push_back(std::move(*change.event));
  return Ok();
}

}  // namespace orv::engine
