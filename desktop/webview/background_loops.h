// The account's background work as the window starts and ends it: the sync
// and the accept loop while a session is open, and everything that runs
// for the account stopped when the program ends.
//
// Thread contract: the bridge calls SyncLoops::start on a command's
// thread; stop_background runs on the main thread once the loop has
// ended.
#pragma once

#include "desktop/bridge/bridge.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// SyncLoops starts the account's background sync and accept loop once a
// session opens.
class SyncLoops final : public bridge::BackgroundLoops {
 public:
  void start(DesktopState& state) override;
};

// stop_background ends the account's work for a program that is ending:
// the loops, the page's event task, the commands' relay calls and the
// transfers are told to stop, and the loops are joined. Commands still
// running end on their stop token soon after; the pool joins them. Then an
// active call posts its Leave, within its bound, so that the others' devices
// do not keep inviting to a call nobody is in. A null state has nothing to
// stop.
void stop_background(const SharedState& state);

}  // namespace orv::desktop
