// Being in a call: the relay-signed room token that admits this device to a
// room's call, call signals posted into a room, and the media session that
// joins the call server with the token and installs the active call.
//
// Thread contract: fetch_room_token and post_call_signal run with the
// engine's session lock held by their caller. join_call_media takes that
// lock itself, after connecting, and must be called without it; so does
// the job that watches the call's connection, to post the Leave of a call
// whose server was lost. None of them holds the call-state lock across a
// wait.
#pragma once

#include <memory>
#include <stop_token>

#include "core/calls/sfu_client.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/engine.h"
#include "core/records/call.h"
#include "core/records/names.h"

namespace orv::engine {

// fetch_room_token asks the relay for the room's call token. The room must
// name where its keys come from (call_room_kind), and a group's keys must
// export (open_call_group; the secret is dropped). One Unauthorized
// refusal renews the session token and asks again; the second answer is
// final. The reply must be signed by the configured relay key and carry
// that key and the room asked for, else RelayUntrusted. Its slot is the
// call server's business and is not looked at.
EngineResult<records::SignedRoomToken> fetch_room_token(Engine& engine, UnlockedSession& session,
                                                        const records::Id16& room,
                                                        std::stop_token stop = {});

// post_call_signal posts `signal` into `room` through the room send path
// (its limits, the channel's call check, the stamp, encryption and
// delivery). Call signals are never stored in the room.
EngineResult<void> post_call_signal(Engine& engine, UnlockedSession& session,
                                    const records::Id16& room, records::CallSignal signal,
                                    std::stop_token stop = {});

// join_call_media joins the call in `room` on the call server `settings`
// names with `token` and makes it this device's active call.
//
// The connection is made holding no lock and gives up as soon as the
// ticket's claim is cancelled (leave_call, the end of the session). Then,
// under the session lock: the session must still be the ticket's (else
// its error), the claim still the ticket's (else InvalidInput "call"), a
// failed connection is engine_error_from_media of its failure, and the
// room must still allow a call. The frame keys come from the room's group
// or are drawn at random; the active call is installed with every member
// already known to hold a slot (those the channel no longer lets call are
// left out) and SubscribeSlot queued for each; Join (then, with random
// keys, KeyUpdate) is posted and the queued work flushed. A failed post
// takes the call out again and is the answer. The ticket is released on
// every way out; a connection not kept is dropped.
//
// While the call is active a job on the calling task pool watches its
// connection: once the call server is lost, the call is taken out (when it
// still runs on that connection), Leave is posted into the room while the
// joining session is still unlocked (its failure is not told), and `call`
// Ended {room} is emitted, then Emptied {room} when nobody else is known
// in the call (note_if_emptied).
// `engine` is the ticket's engine; the watching job keeps only a weak
// handle of it. `limits` bound the connection attempt.
EngineResult<void> join_call_media(CallTicket ticket, const records::Id16& room,
                                   records::SignedRoomToken token,
                                   const std::shared_ptr<Engine>& engine,
                                   const SfuSettings& settings,
                                   const calls::SfuLimits& limits = {});

// call_invite_fresh: the room holds an invite this device accepted at most
// kInviteMaxAgeMs before the engine clock, an invite stamped ahead of the
// clock counting as new. Takes the call-state lock.
bool call_invite_fresh(Engine& engine, const records::Id16& room);

}  // namespace orv::engine
