// flush_call_actions carries out the network actions the active call has
// queued. The dispatcher runs it as its last step and the call's media
// session runs it too.
#pragma once

#include <stop_token>

namespace orv::engine {

class Engine;
class UnlockedSession;

// flush_call_actions takes the call's whole queue out under the call-state
// mutex (with the room id and a handle to the connection) and then, with
// the mutex released, carries the actions out one at a time in queue
// order: a Signal is posted into the call's room; SubscribeSlot n sends
// Subscribe {n, k, 0} and UnsubscribeSlot n sends Unsubscribe {n, k}, for
// media kinds k = 0, 1, 2 in that order. A failed send is dropped and the
// next one follows; nothing is queued again. Actions queued meanwhile wait
// for the next flush, and two flushes at once each carry out only what
// they took, so every action goes out once. Nothing happens with no call.
//
// Runs with the engine's session lock held by its caller (the signals go
// through the session's rooms).
void flush_call_actions(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

}  // namespace orv::engine
