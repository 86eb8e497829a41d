// CallAction: one network action the active call has queued, carried out by
// flush_call_actions: a call signal to post into the call's room (tags 0-4,
// the signal's kind), or the call server asked for a slot's three media
// kinds (tag 5, SubscribeSlot) or told to stop them (tag 6, UnsubscribeSlot).
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/calls/sfu_client.h"
#include "core/records/call.h"
#include "core/records/names.h"

namespace orv::engine {

namespace call_action {
struct Signal {
  records::CallSignal signal;
  bool operator==(const Signal&) const = default;
};
struct SubscribeSlot {
  uint64_t slot = 0;
  bool operator==(const SubscribeSlot&) const = default;
};
struct UnsubscribeSlot {
  uint64_t slot = 0;
  bool operator==(const UnsubscribeSlot&) const = default;
};
}  // namespace call_action

using CallAction =
    std::variant<call_action::Signal, call_action::SubscribeSlot, call_action::UnsubscribeSlot>;

// SfuConnection is the active call's connection to the call server; the
// calls area provides it. Writes to one connection are serialised by the
// connection itself.
using SfuConnection = calls::SfuClient;

// TakenCallActions is what one flush took out of the call state: the whole
// queue, in queue order, with the call's room and a handle that keeps its
// connection alive while the actions are carried out.
struct TakenCallActions {
  records::Id16 room{};
  std::shared_ptr<SfuConnection> connection;
  std::vector<CallAction> actions;
};

}  // namespace orv::engine
