// The call commands of the page: starting, joining and leaving a call,
// telling the others how this device's voice is, and asking which call
// this device is in and who else is in it.
//
// A `room` argument is 32 hex digits of either case; anything else is
// InvalidInput "room" before any other check. Locks are taken in the order
// configuration, engine handle, call-server settings, session, call state,
// and the call-state lock is never held across a wait. start_call and
// join_call hold the session lock until the room token is in hand and
// release it before joining the call server, and once the call is this
// device's they bump the state's pass_wanted, which ends the sync loop's
// pause so that its passes follow the call at once; leave_call and
// set_voice_state hold it to their end. current_call and call_participants
// take only the call-state lock, so they answer at once and need no
// unlocked engine.
//
// Thread contract: any thread; the first four block for their relay and
// call-server exchanges.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// start_call: " Starts a call in `room` on the configured SFU and joins it."
// The saved configuration must name a call server (not_configured
// otherwise, "no SFU is configured, so calls are off" when it is null) that
// passes the configuration checks and is byte for byte the engine's
// (InvalidInput "sfu"). With the session unlocked and no other call being
// set up or held ("invalid call"), the room must allow a call; an Invite is
// posted, the room token fetched, and the call joined. A failure after the
// claim releases it; an Invite already posted stays posted.
Result<void, AppError> start_call(DesktopState& state, const std::string& room);

// join_call: " Joins the call someone invited this device to in `room`."
// Runs on the engine's own call server (none: InvalidInput "sfu", before
// anything else is looked at) and needs an invite for the room accepted at
// most 3,600,000 ms ago by the engine clock (an invite stamped ahead of the
// clock is 0 ms old), else "invalid call".
Result<void, AppError> join_call(DesktopState& state, const std::string& room);

// leave_call: " Leaves the call in `room`." A call still being set up in
// the room is cancelled with nothing posted; an active call in the room
// posts Leave and ends on this device whatever the post gave; anything
// else is "invalid call".
Result<void, AppError> leave_call(DesktopState& state, const std::string& room);

// leave_call_on_close ends this device's call for a program that is
// closing: the active call's Leave is posted as at the end of a session
// (bounded, so a silent relay does not hold the close up; a failure is not
// told), a call being set up is cancelled, and the call state is dropped
// with nothing told to the page, which is gone. Does nothing without an
// engine; without an unlocked session it only drops the state.
void leave_call_on_close(DesktopState& state);

// set_voice_state: " Tells the others in the call how this device's voice
// is." Only in the active call's room ("invalid call" otherwise); posts
// Voice and changes nothing here.
Result<void, AppError> set_voice_state(DesktopState& state, const std::string& room, bool muted,
                                       bool deafened, bool speaking);

// current_call: " The room of the call this device is in, or `null`." A
// call still being set up does not count. Lower-case hex.
Result<std::optional<std::string>, AppError> current_call(DesktopState& state);

// call_participants: " Who is in this device's call, apart from this
// device." Each identity once, ascending, 64 lower-case hex digits; empty
// with no active call.
Result<std::vector<std::string>, AppError> call_participants(DesktopState& state);

}  // namespace orv::desktop
