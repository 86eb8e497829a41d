#include "core/engine/sessions/inbox/account_watch.h"

#include "core/engine/state/devices/device_ops.h"

namespace orv::engine {

void watch_account(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                   std::stop_token stop) {
  // The same rule as the account sync's, so a device that signed in with
  // the password, or one revoked elsewhere, is in the cached copy as soon
  // as any pass of this device has run.
  if (auto devices = follow_own_device_list(engine, session, stop); devices && *devices) {
    events.push_back(event::OwnDevicesChanged{});
  }

  // The relay info carries the announcement; the page fetches it again
  // through its own probe, which knows whether this relay's announcements
  // are shown at all.
  auto info = engine.relay_info(stop);
  if (!info) return;
  const auto& seen = session.seen_announcement();
  if (seen && *seen == info->announcement) return;
  session.set_seen_announcement(std::move(info->announcement));
  events.push_back(event::AnnouncementChanged{});
}

namespace {

class EngineAccountWatch final : public AccountWatch {
 public:
  void watch_account(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                     std::stop_token stop) override {
    engine::watch_account(engine, session, events, stop);
  }
};

}  // namespace

std::shared_ptr<AccountWatch> make_account_watch() { return std::make_shared<EngineAccountWatch>(); }

}  // namespace orv::engine
