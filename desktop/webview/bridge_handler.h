// The route from the page's calls to the command bridge.
//
// Thread contract: the slots are filled on the main thread before the page
// loads and read only there afterwards (the page's calls arrive on the main
// thread).
#pragma once

#include <memory>

#include "desktop/bridge/bridge.h"
#include "desktop/shell/invoke.h"
#include "desktop/webview/page_channels.h"

namespace orv::desktop {

// BridgeSlot holds the command bridge once set-up has made the desktop
// state.
using BridgeSlot = std::shared_ptr<std::unique_ptr<bridge::Bridge>>;
// ChannelsSlot holds the window's channels in the same way.
using ChannelsSlot = std::shared_ptr<std::shared_ptr<WebViewChannels>>;

// bridge_handler routes the page's calls to the command bridge; before the
// bridge exists, or for a name that is no command, the call is answered as
// the unwired shell answers it.
//
// A call's channels belong to the page that made it, which is the page
// showing now: the call arrives on the main thread, in the signal of the
// page's message.
InvokeHandler bridge_handler(BridgeSlot slot, ChannelsSlot channels);

}  // namespace orv::desktop
