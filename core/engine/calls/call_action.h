// CallAction: one network action the active call has queued (a call signal
// to post into the call's room, or the call server told that a sender
// number came into or went out of use), carried out by flush_call_actions.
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
struct SenderAdded {
  uint64_t sender = 0;
  bool operator==(const SenderAdded&) const = default;
};
struct SenderReleased {
  uint64_t sender = 0;
  bool operator==(const SenderReleased&) const = default;
};
}  // namespace call_action

using CallAction =
    std::variant<call_action::Signal, call_action::SenderAdded, call_action::SenderReleased>;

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
