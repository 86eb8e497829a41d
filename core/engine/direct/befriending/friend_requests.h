// The friend commands' engine steps: asking, accepting, and removing
// (ending a friendship, withdrawing a request or declining one).
//
// A friendship is also a pair of mailbox permissions: each side hands the
// other a fresh 32-byte mailbox token in its request or acceptance, keeps
// only the token's bearer derivation as the entry's receive_token, and
// publishes it before the token is sent, so the relay already accepts it
// when the other side first presents it.
//
// Each step takes the engine's session lock at its first engine step and
// holds it to its end, relay requests included, so a step never
// interleaves with the mailbox pass or another command.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"

namespace orv::engine {

// Field texts of the friend commands' input errors.
inline constexpr std::string_view kAlreadyFriendsField = "already friends";
inline constexpr std::string_view kRequestWaitingField = "a request from them is waiting";
inline constexpr std::string_view kFriendRequestField = "friend request";

// send_friend_request asks the user called `typed` (trimmed, username rule)
// and answers the new OutgoingPending entry. Refused: one's own name
// (InvalidInput "username"), a friend ("already friends"), someone whose
// request waits ("a request from them is waiting"). The request is kept on
// the device before it is sent (kept_friend_steps.h): a failed
// publication, or a delivery refused for good, puts the earlier entry (or
// none) back and is the answer; a delivery whose answer leaves open
// whether the relay took it answers the entry, OutgoingPending, and the
// mailbox passes send the same request again.
EngineResult<FriendEntry> send_friend_request(Engine& engine, std::string_view typed,
                                              std::stop_token stop = {});

// accept_friend_request accepts the waiting request of the identity (64 hex
// digits; InvalidInput "identity") and answers the entry, now Friends. No
// waiting request is InvalidInput "friend request"; a username that now
// names another identity is RelayUntrusted. The acceptance is kept on the
// device before it is sent (kept_friend_steps.h): a failed publication, or a
// delivery refused for good, puts the request back and is the answer; a
// delivery whose answer leaves open whether the relay took it answers the
// entry, Friends, and the mailbox passes send the same acceptance again.
EngineResult<FriendEntry> accept_friend_request(Engine& engine, std::string_view identity_hex,
                                                std::stop_token stop = {});

// remove_friend deletes the identity's entry, leaving its removal mark
// (friend_store.h), and tells the other side. The notice is kept on the
// device before the entry goes (kept_friend_steps.h), replacing a request
// or an acceptance still open; an answer that leaves open whether the
// relay took it leaves the mailbox passes to send it again, until it is
// taken or refused for good, or the two are friends again. The outcome of
// the notice is not reported, nor that of the mailbox tokens' publication:
// one that fails leaves the tokens marked out of date for the mailbox
// passes. An identity with no entry is success with nothing done; a failure
// before the entry goes is the answer, and the entry stays.
//
// Declining an incoming request: the entry holds the requester's token but
// no X25519 key, so the requester's username is looked up first; only when
// the record names the requester is the notice sealed to the key found.
EngineResult<void> remove_friend(Engine& engine, std::string_view identity_hex,
                                 std::stop_token stop = {});

}  // namespace orv::engine
