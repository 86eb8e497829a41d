// Checking a server invite against the server's current state.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "core/records/server_op.h"
#include "core/records/server_state.h"

namespace orv::servers {

using records::Key32;
using records::SignedServerInvite;

// InviteRefusal: why an invite must not be used.
enum class InviteRefusal : uint32_t {
  kBadSignature = 0,    // does not verify under its embedded issuer key
  kWrongServer = 1,     // another server's invite
  kWrongRelay = 2,      // another relay id, or another relay URL
  kExpired = 3,         // now is later than its expiry
  kIssuerNoStanding = 4,  // the issuer is banned or lacks 0x20
  kUsedUp = 5,          // max_uses identities were admitted with it
};

// strip_trailing_slashes drops every "/" at the end of a URL; nothing else
// is normalised. Both sides of a relay URL comparison go through it.
std::string_view strip_trailing_slashes(std::string_view url);

// check_invite checks, in order: the signature under the embedded issuer
// key, the server, the relay id and URL, the expiry (still good at exactly
// its expiry millisecond), the issuer's standing, and the use limit.
Result<void, InviteRefusal> check_invite(const SignedServerInvite& invite, const records::ServerState& state,
                                         const Key32& relay_id, std::string_view relay_url, uint64_t now_ms);

}  // namespace orv::servers
