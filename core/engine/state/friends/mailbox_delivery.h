// Mailbox tokens and the two ways into another identity's relay mailbox.
//
// The published token set is the union of every friend entry's
// receive_token, the reply token of every pending join and, while it is in
// use, the own-device bearer token; it goes to the relay sorted and with
// each token once, beside the withdrawn tokens it no longer holds. A failed
// publication sets the out-of-date flag so that the mailbox pass publishes
// again; an accepted one deletes the withdrawn list and then the flag.
//
// deliver_to_friend presents the token the friend handed over ("Delivery");
// deliver_to_mailbox goes through the request door under this device's
// relay session. Both seal the payload as an envelope from the active
// identity and device at the engine clock's time, or at `sent_ms` when
// given: a step sent again carries the time it was first sent, so that the
// other side does not take the repeat for a newer step.
//
// Every function runs under the engine's session lock, relay requests
// included; `stop` aborts the request under way.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/profile.h"

namespace orv::engine {

// mailbox_tokens_request builds the publication's body from the gathered
// tokens (any order, repeats allowed) and the withdrawn list: tokens sorted
// and unique; withdrawn minus those tokens, sorted and unique.
relay::MailboxTokens mailbox_tokens_request(std::vector<Key32> tokens,
                                            std::vector<Key32> withdrawn);

// publish_mailbox_tokens sends the identity's whole token list. A friend
// list, pending join or withdrawn list that cannot be read is Storage and
// nothing is sent or flagged. Unauthorized is retried once after a forced
// authentication; any relay failure sets the out-of-date flag and is
// returned as an engine error.
EngineResult<void> publish_mailbox_tokens(Engine& engine, UnlockedSession& session,
                                          std::stop_token stop = {});

// store_friend_and_publish saves entry (or deletes identity's entry when
// none is given) and publishes, reporting nothing: a failed publication has
// left the flag set for the mailbox pass.
void store_friend_and_publish(Engine& engine, UnlockedSession& session,
                              const records::Key32& identity,
                              const std::optional<FriendEntry>& entry, std::stop_token stop = {});

// deliver_to_friend seals payload to the friend's X25519 key and posts it
// under the friend's send_token. InvalidInput "friend" and nothing sent when
// the entry holds no send_token or no X25519 key; Crypto when sealing fails;
// a relay failure as an engine error, not retried.
EngineResult<void> deliver_to_friend(Engine& engine, UnlockedSession& session,
                                     const FriendEntry& entry, envelope::EnvelopePayload payload,
                                     std::stop_token stop = {}, std::optional<uint64_t> sent_ms = std::nullopt);

// delivery_refusal_for_user is what a failed deliver_to_friend tells the
// user: the friend's relay refusing the token (Unauthorized) says nothing
// about this device's own session, so it reads as the friend's devices not
// being reachable (NoDeviceToReach); any other error is kept.
records::EngineError delivery_refusal_for_user(const records::EngineError& error);

// deliver_to_mailbox seals payload to recipient's X25519 key and posts it
// through the request door, with one retry after Unauthorized.
EngineResult<void> deliver_to_mailbox(Engine& engine, UnlockedSession& session,
                                      const records::Key32& recipient,
                                      const records::Key32& recipient_x25519,
                                      envelope::EnvelopePayload payload, std::stop_token stop = {},
                                      std::optional<uint64_t> sent_ms = std::nullopt);

// deliver_to_own_devices seals payload to this identity itself and posts it
// into the identity's own mailbox under the own-device token, where the
// account's other devices read it. After a refused or failed post the token
// is marked in use and published, and the same bytes are posted once more;
// Storage when the marker cannot be kept, the last relay failure otherwise.
EngineResult<void> deliver_to_own_devices(Engine& engine, UnlockedSession& session,
                                          envelope::EnvelopePayload payload, std::stop_token stop = {});

// resolve_username looks the user up and checks the record before anyone
// delivers to it: the card verifies under the record's identity, names that
// identity, carries the name asked for (ASCII case aside) and the record's
// X25519 key; RelayUntrusted otherwise. An unknown user is the relay
// refusal NotFound. Takes no lock and no session token.
EngineResult<relay::PublicUser> resolve_username(Engine& engine, std::string_view username,
                                                 std::stop_token stop = {});

// lookup_user is the page's lookup: the typed name must pass the username
// rule (trimmed; InvalidInput "username", nothing sent); an unknown name is
// none; the card must verify, name the record's identity and the checked
// name (ASCII case aside), else RelayUntrusted. The X25519 key is not
// compared. Needs neither an unlocked vault nor the session lock.
EngineResult<std::optional<records::ProfileCard>> lookup_user(Engine& engine,
                                                              std::string_view typed,
                                                              std::stop_token stop = {});

}  // namespace orv::engine
