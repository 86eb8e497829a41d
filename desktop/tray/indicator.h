// IndicatorTrayHost: the tray icon as an Ayatana AppIndicator with a GTK
// menu. The indicator takes its picture as a file and caches it by name, so
// every picture is written as a PNG of a new name into a private folder
// ($XDG_RUNTIME_DIR, else the user's cache folder, + "app.orvane.desktop"),
// and only the last two are kept. Without a StatusNotifier host the
// indicator exists but shows nowhere.
//
// Thread contract: main thread only (GTK).
#pragma once

#include <memory>
#include <string>

#include "desktop/tray/tray.h"

namespace orv::desktop {

std::unique_ptr<TrayHost> make_indicator_tray_host();

}  // namespace orv::desktop
