// Invites to a server and asking to join by one.
//
// An invite is made on the device of a member holding the invite right and
// stored nowhere: it lives in its token, a signed record naming the server
// and the issuer's relay. The joiner checks the token, keeps a pending join
// for the server (whose reply token lets the issuer reach its mailbox
// without being a friend) and sends the issuer a join request through the
// relay's request door. The issuer's mailbox pass answers it (admit.h).
//
// Both take the engine's session lock themselves; join_server holds it
// across its relay exchanges. Any thread, never with that lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;

// create_invite makes an invite to `server` valid until expires_at_ms
// (inclusive) for at most max_uses admissions (none: no limit), and answers
// its token text (padded standard Base64). An expiry not after the engine
// clock or a limit of 0 is InvalidInput "invite", before the lock is taken;
// no state for the server is InvalidInput "server"; an identity that is
// banned or lacks the invite right is NotPermitted. A token over the
// 1,024 bytes any reader takes (a very long relay URL) is InvalidInput
// "invite". Nothing is stored or sent.
Result<std::string, records::EngineError> create_invite(Engine& engine, const records::Id16& server,
                                                        uint64_t expires_at_ms, std::optional<uint32_t> max_uses);

// kUsedInvite is the InvalidInput field text of an invite that cannot let
// this identity in again.
inline constexpr std::string_view kUsedInvite = "used invite";

// join_server asks the issuer of the invite token `token` (the text as
// given, not trimmed) to admit this identity. Every fault of the invite
// (not strict Base64, not a token, bad signature, another relay, expired,
// one's own, too long, a server room this device is still in) is
// InvalidInput "invite"; a server this device was taken out of, whose
// last state it holds names this identity banned, is NotPermitted; one
// whose last state shows this identity admitted with the invite before, or
// every use of the invite taken, is InvalidInput kUsedInvite. None of
// these stores or sends anything.
// Otherwise it stores the pending join (replacing an
// earlier one for the server), publishes the mailbox tokens with its reply
// token and delivers the request, and answers the server the invite names;
// when either of those fails the pending join is forgotten again, the
// tokens published once more and the failure returned.
Result<records::Id16, records::EngineError> join_server(Engine& engine, std::string_view token,
                                                        std::stop_token stop = {});

}  // namespace orv::engine
