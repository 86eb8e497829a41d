#include "core/engine/conversations/calls/call_flush.h"

#include <array>
#include <optional>

#include "core/engine/hub/engine.h"

namespace orv::engine {

namespace {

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
    // A failed frame does not stop the others: a connection that broke
    // reports it through its closed watch, which ends the call.
    for (records::MediaKind kind : kMediaKinds) {
      if (const auto* added = std::get_if<call_action::SubscribeSlot>(&action)) {
        (void)taken->connection->subscribe(added->slot, kind);
      } else {
        (void)taken->connection->unsubscribe(std::get<call_action::UnsubscribeSlot>(action).slot,
                                             kind);
      }
    }
  }
}

}  // namespace orv::engine
