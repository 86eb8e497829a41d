// The relay owner's administration: the relay's counts, the suspended
// accounts, suspending an account or lifting its suspension, and the
// announcement every app shows.
//
// The relay alone decides who its owner is: these operations send their
// request for any unlocked account and hand whatever the relay answers
// back, a refusal included, as the engine error of the relay client's one
// table. They keep nothing: no reply is cached, stored or emitted, and the
// only state a call can change here is the relay session's cached token.
//
// Each takes the engine's session lock before it looks at the session and
// holds it across the whole exchange: the token, the request and, after an
// Unauthorized refusal, one forced renewal and one repeat whose outcome is
// final. So administration requests run one at a time with every other
// operation on the account, and the lock is given up on every path.
//
// Thread contract: any thread; the operations block the caller for the
// exchange.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/records/names.h"
#include "core/relay/records_groups.h"
#include "core/relay/records_info.h"

namespace orv::engine {

// relay_stats is the relay's statistics reply, unchanged.
EngineResult<relay::AdminStats> relay_stats(Engine& engine, std::stop_token stop = {});

// suspended_accounts is the relay's list of suspended accounts, in its order.
EngineResult<std::vector<relay::SuspendedAccount>> suspended_accounts(Engine& engine, std::stop_token stop = {});

// set_account_suspended suspends the account holding username (true) or
// lifts its suspension (false). The username is one the caller checked
// with the username rule; it is sent as it stands.
EngineResult<void> set_account_suspended(Engine& engine, const records::Username& username, bool suspended,
                                         std::stop_token stop = {});

// set_announcement replaces the announcement with text at level and gives
// the announcement as the relay now shows it, with the relay's id and time.
// The text is sent as it stands: the caller trims and checks it.
EngineResult<relay::Announcement> set_announcement(Engine& engine, std::string text, relay::AnnouncementLevel level,
                                                   std::stop_token stop = {});

// clear_announcement removes the announcement.
EngineResult<void> clear_announcement(Engine& engine, std::stop_token stop = {});

}  // namespace orv::engine
