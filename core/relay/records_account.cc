#include "core/relay/records_account.h"

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

ORV_FIELD_CODEC(AuthChallengeRequest)
ORV_FIELD_CODEC(AuthChallengeReply)

// Not a plain list: the last field is untagged, present only when bytes are
// left.
void RelaySession::encode(CompactWriter& w) const {
  w.fixed(token);
  w.u64(expires_at_ms);
  if (password_version) w.u64(*password_version);
}
CompactResult<RelaySession> RelaySession::decode(CompactReader& r) {
  RelaySession v;
  v.token = ORV_TRY(r.fixed_array<32>());
  v.expires_at_ms = ORV_TRY(r.u64());
  // A relay that keeps no version ends the reply here.
  if (!r.at_end()) v.password_version = ORV_TRY(r.u64());
  return v;
}

ORV_FIELD_CODEC(PasswordStartRequest)
ORV_FIELD_CODEC(RegisterStartReply)
ORV_FIELD_CODEC(LoginStartReply)
ORV_FIELD_CODEC(LoginFinishRequest)
ORV_FIELD_CODEC(LoginFinishReply)
ORV_FIELD_CODEC(PasswordChangeRequest)
ORV_FIELD_CODEC(ResetStartReply)
ORV_FIELD_CODEC(ResetFinishRequest)
ORV_FIELD_CODEC(MeReply)

}  // namespace orv::relay
