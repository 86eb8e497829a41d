#include "core/engine/conversations/servers/admit.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/secret.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/join_records.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/server_op.h"
#include "core/servers/derive.h"
#include "core/servers/invites.h"
#include "core/servers/group_leaves.h"
#include "core/servers/permissions.h"

namespace orv::engine {

using records::EngineError;
using records::EngineErrorKind;
using records::Id16;
using records::Key32;

namespace {

using MemberKey = std::array<uint8_t, 48>;

EngineError bad_invite() { return EngineError::invalid_input("invite"); }

// final_ending: the pass acknowledges the request after this result.
bool final_ending(const Result<void, EngineError>& r) {
  if (r) return true;
  const EngineErrorKind kind = r.error().kind();
  return kind == EngineErrorKind::kInvalidInput || kind == EngineErrorKind::kNotPermitted;
}

// welcome_queued: whether the outbox holds a Welcome of the server room
// for the newcomer (the outbox key is the member key).
Result<bool, EngineError> welcome_queued(storage::Store& store, const MemberKey& key) {
  auto got = store.kv_get(kOutboxNs, key);
  if (!got) return Err(storage::store_engine_error(got.error()));
  return got->has_value();
}

// drop_grant_unless_owed deletes the newcomer's grant unless a queued
// Welcome still needs it; failures are left for a later ending.
void drop_grant_unless_owed(UnlockedSession& session, const Id16& server, const Key32& joiner) {
  auto queued = welcome_queued(*session.identity().store, servers::server_member_key(server, joiner));
  if (queued && !*queued) (void)delete_join_grant(session, server, joiner);
}

// put_grant stores the grant of the request for (server, joiner).
Result<void, EngineError> put_grant(UnlockedSession& session, const MemberKey& key,
                                    const envelope::payload::JoinRequest& request) {
  JoinGrant grant;
  grant.envelope_key = request.x25519_key;
  grant.reply_secret = SecretArray<32>(std::span<const uint8_t, 32>(request.reply_secret));
  Bytes value = encode_join_grant(grant);
  auto put = session.identity().store->kv_put(kJoinGrantsNamespace, key, value);
  secure_wipe(value);
  if (!put) return Err(EngineError::storage());
  return Ok();
}

// invite_holds applies the invite check with the two allowances of a
// repeat: an invite whose uses this very newcomer used up, and, for an
// admission already in progress, one that has expired since (the issuer's
// standing is still required).
bool invite_holds(Engine& engine, const records::SignedServerInvite& invite, const records::ServerState& state,
                  bool already, bool marked) {
  auto checked = servers::check_invite(invite, state, engine.config().relay_id, engine.config().relay_url,
                                       engine.now_ms());
  if (checked) return true;
  if (checked.error() == servers::InviteRefusal::kUsedUp) return already;
  if (checked.error() != servers::InviteRefusal::kExpired || !already || !marked) return false;
  return servers::may_invite(state, invite.signer);
}

// admit runs the admission once the invite is known to be this identity's
// and the sender someone else.
Result<void, EngineError> admit(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                                const Key32& joiner, const envelope::payload::JoinRequest& request,
                                const records::SignedServerInvite& invite, std::stop_token stop) {
  const Id16 server = invite.body.server;
  storage::Store& store = *session.identity().store;
  ORV_TRY(catch_up_group(engine, session, server, events, stop));
  std::optional<GroupRecord> room = ORV_TRY(get_group_record(engine, session, server));
  if (!room || room->kind_index() != GroupKindIndex::kServer || room->state != GroupState::kActive) {
    return Err(EngineError::invalid_input("server"));
  }
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(store, server));
  if (!state) return Err(EngineError::invalid_input("server"));

  const Key32 invite_id = servers::derive_invite_id(invite);
  const MemberKey key = servers::server_member_key(server, joiner);
  const bool already = servers::admitted_with_invite(*state, invite_id, joiner);
  bool marked = false;
  if (already) {
    // A damaged marker (counted by the read) goes and is taken as not set:
    // whether the admission was still in progress cannot be told, and one
    // who left or was removed since must not come back on a used invite.
    // A newcomer it stops asks for a new invite.
    auto got = store.kv_get(kAdmittingNamespace, key);
    if (!got && got.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(got.error()));
    if (!got) (void)store.kv_delete(kAdmittingNamespace, key);
    marked = got && got->has_value();
  }
  if (!invite_holds(engine, invite, *state, already, marked)) return Err(EngineError::not_permitted());
  if (servers::is_banned(*state, joiner)) return Err(EngineError::not_permitted());

  bool member = false;
  {
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, server));
    const std::vector<Key32> members = group_member_identities(group);
    member = std::binary_search(members.begin(), members.end(), joiner);
  }
  if (member) {
    if (!ORV_TRY(welcome_queued(store, key))) return Ok();
    ORV_TRY(put_grant(session, key, request));
    (void)flush_group_outbox(engine, session, stop);
    return Ok();
  }
  // Admitted with this invite before, and no admission in progress: the
  // newcomer has left or was removed since, and needs a new invite.
  if (already && !marked) return Err(EngineError::not_permitted());

  // A newcomer who could never take the log in is not let in.
  const size_t log_size = ORV_TRY(load_server_log(store, server)).size();
  if (log_size > engine.newcomer_log_cap()) return Err(EngineError::not_permitted());

  std::vector<Bytes> packages = ORV_TRY(claim_member_key_packages(engine, session, joiner, stop));
  std::vector<ClaimedPackage> claimed;
  for (Bytes& package : packages) {
    claimed.push_back(ClaimedPackage{joiner, std::move(package)});
  }
  ORV_TRY(put_grant(session, key, request));
  if (!already) {
    static constexpr uint8_t kMark[] = {0x01};
    if (!store.kv_put(kAdmittingNamespace, key, kMark)) return Err(EngineError::storage());
    ORV_TRY(sign_and_post_server_op(engine, session, server,
                                    records::server_op::Admit{invite_id, joiner, invite.body.max_uses}, events, stop));
  }
  ORV_TRY(commit_group_change(engine, session, server, events, {joiner}, kCommitAttempts,
                              add_packages_change(engine, claimed), stop));
  if (!store.kv_delete(kAdmittingNamespace, key)) return Err(EngineError::storage());
  (void)flush_group_outbox(engine, session, stop);
  return Ok();
}

// own_invite_from_other decodes the request's invite when it is this
// identity's and the sender is another identity.
std::optional<records::SignedServerInvite> own_invite_from_other(UnlockedSession& session, const Key32& sender,
                                                                 const envelope::payload::JoinRequest& request) {
  auto decoded = records::decode_invite_token_bytes(request.invite);
  if (!decoded) return std::nullopt;
  const Key32& own = session.identity().keys.identity_key();
  if (decoded->signer != own || sender == own) return std::nullopt;
  return std::move(decoded).value();
}

class ServerJoinReceiver final : public JoinRequestReceiver {
 public:
  Result<void, EngineError> handle_join_request(Engine& engine, UnlockedSession& session,
                                                std::vector<EngineEvent>& events, const envelope::EnvelopeBody& body,
                                                std::stop_token stop) override {
    const auto* request = std::get_if<envelope::payload::JoinRequest>(&body.payload);
    if (request == nullptr) return Err(EngineError::invalid_input("request"));
    return ::orv::engine::handle_join_request(engine, session, events, body.sender, *request, stop);
  }
  void abandon_join_request(Engine&, UnlockedSession& session, const envelope::EnvelopeBody& body) override {
    const auto* request = std::get_if<envelope::payload::JoinRequest>(&body.payload);
    if (request != nullptr) ::orv::engine::abandon_join_request(session, body.sender, *request);
  }
};

}  // namespace

Result<void, EngineError> handle_join_request(Engine& engine, UnlockedSession& session,
                                              std::vector<EngineEvent>& events, const Key32& sender,
                                              const envelope::payload::JoinRequest& request, std::stop_token stop) {
  std::optional<records::SignedServerInvite> invite = own_invite_from_other(session, sender, request);
  if (!invite) return Err(bad_invite());
  const Id16 server = invite->body.server;
  Result<void, EngineError> admitted = admit(engine, session, events, sender, request, *invite, stop);
  if (final_ending(admitted)) {
    (void)session.identity().store->kv_delete(kAdmittingNamespace, servers::server_member_key(server, sender));
    drop_grant_unless_owed(session, server, sender);
  }
  return admitted;
}

void abandon_join_request(UnlockedSession& session, const Key32& sender,
                          const envelope::payload::JoinRequest& request) {
  std::optional<records::SignedServerInvite> invite = own_invite_from_other(session, sender, request);
  if (invite) drop_grant_unless_owed(session, invite->body.server, sender);
}

std::shared_ptr<JoinRequestReceiver> make_join_request_receiver() { return std::make_shared<ServerJoinReceiver>(); }

}  // namespace orv::engine
