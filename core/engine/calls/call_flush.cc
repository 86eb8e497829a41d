/*
 * Takes the active call's queued actions out of the call state in one step, then carries them out
 * in queue order. Signals go to the call's room; sender changes go to the call server as one frame
 * per media kind. Send results are ignored, so one failure does not hold back later actions.
 */
#include "core/engine/calls/call_flush.h"

#include <array>
#include <optional>

#include "core/engine/engine.h"

namespace orv::engine {

namespace {

// Must name every kind: if kMediaKindCount grew, the missing entries would silently be
// zero-valued.
constexpr std::array<records::MediaKind, records::kMediaKindCount> kMediaKinds = {
    records::MediaKind::kKind0, records::MediaKind::kKind1, records::MediaKind::kKind2};

}  // namespace

void flush_call_actions(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  CallSteps& calls = engine.call_steps();
  std::optional<TakenCallActions> taken = calls.take_call_actions(engine);
  if (!taken) return;
  for (const CallAction& action : taken->actions) {
    if (const auto* signal = std::get_if<call_action::Signal>(&action)) {
      (void)calls.send_call_signal(engine, session, taken->room, signal->signal, stop);
      continue;
    }
    // Without a connection there is nowhere to send frames; the actions are
    // dropped as failed sends would be.
    if (!taken->connection) continue;
    // With three kinds, one SenderAdded becomes three Subscribe frames.
    for (records::MediaKind kind : kMediaKinds) {
      records::SfuFrame frame;
      if (const auto* added = std::get_if<call_action::SenderAdded>(&action)) {
        frame.v = records::sfu_frame::Subscribe{added->sender, kind, 0};
      } else {
        frame.v = records::sfu_frame::Unsubscribe{
            std::get<call_action::SenderReleased>(action).sender, kind};
      }
      (void)calls.send_sfu_frame(*taken->connection, frame);
    }
  }
}

}  // namespace orv::engine
