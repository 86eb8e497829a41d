/*
 * Connects the mailbox pass to the group engine: a Welcome payload goes to the free join function
 * with its sender's identity and device, and the join's result comes back as handled with its
 * events, dropped, or to be retried.
 */
#include "core/engine/groups/group_engine/group_receiver.h"

#include <utility>
#include <variant>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/groups/group_engine/welcome.h"

namespace orv::engine {
namespace {

class EngineWelcomeReceiver final : public WelcomeReceiver {
 public:
  ItemOutcome join_group_from_welcome(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                                      std::stop_token) override {
    const auto* welcome = std::get_if<envelope::payload::Welcome>(&body.payload);
    // A body with any other payload is dropped, not retried, since its payload type would be the
    // same on the next try.
    if (welcome == nullptr) return ItemOutcome::drop();
    WelcomeOutcome out = ::orv::engine::join_group_from_welcome(
        engine, session, WelcomeSender{body.sender, body.sender_device}, welcome->item);
    switch (out.kind) {
      case WelcomeOutcome::Kind::kHandled:
        return ItemOutcome::handled(std::move(out.events));
      case WelcomeOutcome::Kind::kIgnored:
        return ItemOutcome::drop();
      // Leaves the switch for the retry return below, so the function still ends in a return
      // without a default case.
      case WelcomeOutcome::Kind::kRetry:
        break;
    }
    return ItemOutcome::retry();
  }

  void expire_pending_joins(Engine& engine, UnlockedSession& session) override {
    ::orv::engine::expire_pending_joins(engine, session);
  }
};

}  // namespace

std::shared_ptr<WelcomeReceiver> make_welcome_receiver() { return std::make_shared<EngineWelcomeReceiver>(); }

}  // namespace orv::engine
