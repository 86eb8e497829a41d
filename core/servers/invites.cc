/*
 * Judges an invite against a server state, a relay and a clock reading. The checks run in a fixed
 * order and the first to fail decides the refusal, so an invite with several defects reports only
 * the earliest.
 */
#include "core/servers/invites.h"

#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::servers {

std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

Result<void, InviteRefusal> check_invite(const SignedServerInvite& invite, const records::ServerState& state,
                                         const Key32& relay_id, std::string_view relay_url, uint64_t now_ms) {
  if (!records::verify_server_invite(invite, invite.signer).has_value()) return Err(InviteRefusal::kBadSignature);
  const records::ServerInvite& body = invite.body;
  if (body.server != state.id) return Err(InviteRefusal::kWrongServer);
  if (body.relay_id != relay_id) return Err(InviteRefusal::kWrongRelay);
  if (strip_trailing_slashes(body.relay_url) != strip_trailing_slashes(relay_url)) {
    return Err(InviteRefusal::kWrongRelay);
  }
  if (now_ms > body.expires_at_ms) return Err(InviteRefusal::kExpired);
  // The owner skips both tests, so neither the banned set nor any role can void an invite the
  // owner signed.
  if (invite.signer != state.owner) {
    if (is_banned(state, invite.signer)) return Err(InviteRefusal::kIssuerNoStanding);
    if ((server_permissions(state, invite.signer) & perm::kInvite) == 0) {
      return Err(InviteRefusal::kIssuerNoStanding);
    }
  }
  // Without `max_uses` there is no limit and the id is not derived. A limit of 0 refuses at once,
  // since 0 >= 0.
  if (body.max_uses && invite_admission_count(state, derive_invite_id(invite)) >= *body.max_uses) {
    return Err(InviteRefusal::kUsedUp);
  }
  return Ok();
}

}  // namespace orv::servers
