// The updater's plugins as the window wires them: one updater over the
// built-in settings, its records sent to the page through the window's
// channels.
//
// Thread contract: main thread only, during set-up.
#pragma once

#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/concurrency/task_pool.h"
#include "desktop/shell/invoke.h"
#include "desktop/state/state.h"
#include "desktop/updater/restart.h"
#include "desktop/webview/page_channels.h"

namespace orv::desktop {

// add_updater_plugins registers "updater" and "resources" over one updater
// whose packages are kept in the data folder's "updates" beside the
// engine's and which replaces the program at its start-up path; with that
// path known (`startup`), also "process", whose restart locks `state`
// first. Their work runs on `tasks`.
void add_updater_plugins(PluginRegistry& registry, const Result<updater::StartupInfo, std::string>& startup,
                         const SharedState& state, const std::shared_ptr<conc::TaskPool>& tasks,
                         const std::shared_ptr<WebViewChannels>& channels);

}  // namespace orv::desktop
