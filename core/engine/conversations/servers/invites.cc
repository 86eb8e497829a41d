#include "core/engine/conversations/servers/invites.h"

#include <algorithm>
#include <utility>

#include "core/base/secret.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/join_records.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/server_op.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/invites.h"
#include "core/servers/group_leaves.h"
#include "core/servers/permissions.h"

namespace orv::engine {

using records::EngineError;

namespace {

constexpr std::string_view kInvite = "invite";

EngineError bad_invite() { return EngineError::invalid_input(kInvite); }

// invite_spent: whether the server state `left` already shows the invite
// unable to admit `self` again: admitted with it before, or every use taken.
bool invite_spent(const records::ServerState& left, const records::SignedServerInvite& invite,
                  const records::Key32& self) {
  const records::Key32 id = servers::derive_invite_id(invite);
  if (servers::admitted_with_invite(left, id, self)) return true;
  return invite.body.max_uses && servers::invite_admission_count(left, id) >= *invite.body.max_uses;
}

// undo_join forgets the pending join just stored and publishes the tokens
// again, so its reply token goes out as withdrawn; both outcomes are left
// to the next mailbox pass when they fail.
void undo_join(Engine& engine, UnlockedSession& session, const records::Id16& server, std::stop_token stop) {
  (void)forget_pending_join(session, server);
  (void)publish_mailbox_tokens(engine, session, stop);
}

}  // namespace

Result<std::string, EngineError> create_invite(Engine& engine, const records::Id16& server, uint64_t expires_at_ms,
                                               std::optional<uint32_t> max_uses) {
  if (expires_at_ms <= engine.now_ms()) return Err(bad_invite());
  if (max_uses && *max_uses == 0) return Err(bad_invite());

  records::SignedServerInvite invite;
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
    std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
    if (!state) return Err(EngineError::invalid_input("server"));
    const identity::IdentityKeys& keys = session.identity().keys;
    if (!servers::may_invite(*state, keys.identity_key())) return Err(EngineError::not_permitted());
    auto nonce = crypto::random_array<16>();
    if (!nonce) return Err(EngineError::crypto());
    records::ServerInvite body;
    body.server = server;
    body.relay_id = engine.config().relay_id;
    body.relay_url = engine.config().relay_url;
    body.expires_at_ms = expires_at_ms;
    body.max_uses = max_uses;
    body.nonce = *nonce;
    body.issuer_x25519 = keys.x25519_public_key();
    invite = records::sign_server_invite(std::move(body), keys.signing());
  }
  // A token no reader takes is refused here rather than handed out.
  if (invite.to_versioned().size() > records::kMaxInviteTokenBytes) return Err(bad_invite());
  return records::encode_invite_token(invite);
}

Result<records::Id16, EngineError> join_server(Engine& engine, std::string_view token, std::stop_token stop) {
  auto decoded = records::decode_invite_token(token);
  if (!decoded) return Err(bad_invite());
  const records::SignedServerInvite invite = std::move(decoded).value();
  const records::ServerInvite& body = invite.body;

  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  if (!records::verify_server_invite(invite, invite.signer)) return Err(bad_invite());
  const Bytes token_bytes = invite.to_versioned();
  if (body.relay_id != engine.config().relay_id) return Err(bad_invite());
  if (servers::strip_trailing_slashes(body.relay_url) != servers::strip_trailing_slashes(engine.config().relay_url)) {
    return Err(bad_invite());
  }
  const uint64_t now = engine.now_ms();
  if (body.expires_at_ms < now) return Err(bad_invite());
  const identity::IdentityKeys& keys = session.identity().keys;
  if (invite.signer == keys.identity_key()) return Err(bad_invite());
  if (token_bytes.size() > records::kMaxInviteTokenBytes) return Err(bad_invite());

  std::optional<GroupRecord> room = ORV_TRY(get_group_record(engine, session, body.server));
  if (room && room->state != GroupState::kLeft) return Err(bad_invite());
  if (room) {
    // A server this identity was banned from: every member who could let
    // it in refuses a banned identity without a word, so the request would
    // wait for ever. The state this device kept when it was taken out says
    // so; a ban lifted since, which it cannot see, needs a fresh request
    // from a member.
    std::optional<records::ServerState> left = ORV_TRY(server_state_of(*session.identity().store, body.server));
    if (left && servers::is_banned(*left, keys.identity_key())) return Err(EngineError::not_permitted());
    // An invite this identity was let in with before, or one whose uses
    // were all taken by the time it was taken out, is refused by every
    // inviter without a word (uses only ever grow), so the request would
    // wait for ever; saying so now lets the user ask for a new invite.
    if (left && invite_spent(*left, invite, keys.identity_key())) {
      return Err(EngineError::invalid_input(kUsedInvite));
    }
  }

  auto request_id = crypto::random_array<16>();
  auto reply_secret = crypto::random_secret<32>();
  if (!request_id || !reply_secret) return Err(EngineError::crypto());

  records::PendingJoin pending;
  pending.server = body.server;
  pending.identity = invite.signer;
  pending.request_id = *request_id;
  pending.reply_secret = reply_secret->clone();
  pending.created_at_ms = now;
  Bytes stored = pending.to_versioned();
  auto put = session.identity().store->kv_put(kPendingJoinsNamespace, body.server, stored);
  secure_wipe(stored);
  if (!put) return Err(EngineError::storage());

  envelope::payload::JoinRequest request;
  request.invite = token_bytes;
  request.x25519_key = keys.x25519_public_key();
  std::copy(reply_secret->span().begin(), reply_secret->span().end(), request.reply_secret.begin());
  request.request_id = *request_id;

  if (auto published = publish_mailbox_tokens(engine, session, stop); !published) {
    secure_wipe(request.reply_secret);
    undo_join(engine, session, body.server, stop);
    return Err(published.error());
  }
  auto delivered = deliver_to_mailbox(engine, session, invite.signer, body.issuer_x25519,
                                      envelope::EnvelopePayload{std::move(request)}, stop);
  if (!delivered) {
    undo_join(engine, session, body.server, stop);
    return Err(delivered.error());
  }
  return body.server;
}

}  // namespace orv::engine
