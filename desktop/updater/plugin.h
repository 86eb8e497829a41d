// The page's platform commands for updates, as the shell's plugins:
//
//   plugin:updater|check {timeout?, headers?}
//   plugin:updater|download {onEvent, rid, headers?}
//   plugin:updater|install {updateRid, bytesRid}
//   plugin:updater|download_and_install {onEvent, rid, headers?}
//   plugin:resources|close {rid}
//   plugin:process|restart {}   (only after an install)
//
// Each call reads its arguments strictly (a member given twice is refused)
// when it arrives, and runs as one task on the pool; its answer is the
// result's JSON, or a rejection with an error text. Download events go to
// the page's channel `onEvent`, opened when the call arrives (so on the
// page that made it, whichever page shows when the task runs), as {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} and {"event":"Finished"}.
//
// Thread contract: the handlers may be called from any thread at once. They
// hold the pool weakly (a call once it is gone is refused) and keep the
// updater and the channel opener alive for the tasks they start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/concurrency/task_pool.h"
#include "desktop/json/json.h"
#include "desktop/shell/invoke.h"
#include "desktop/updater/restart.h"
#include "desktop/updater/updater.h"

namespace orv::desktop::updater {

// ChannelOpener turns the page's `onEvent` argument into the function that
// sends one JSON record on that channel, or none when it names no channel;
// it is called on the thread the call arrives on, as it arrives.
using ChannelSend = std::function<void(std::string_view json)>;
using ChannelOpener = std::function<std::optional<ChannelSend>(const json::Value& on_event)>;

PluginHandler updater_plugin(std::shared_ptr<Updater> updater, std::shared_ptr<conc::TaskPool> tasks,
                             ChannelOpener channels);

// resources_plugin closes the resources of `updater`'s table.
PluginHandler resources_plugin(std::shared_ptr<Updater> updater);

// process_plugin restarts into the program at `info`'s path once `updater`
// has installed an update in this launch. Before that a restart would only
// cut off what runs (a download leaves its temporary file, an upload or a
// send ends half done) and start the same program again, so it is refused
// with kNothingInstalledText.
PluginHandler process_plugin(StartupInfo info, RestartSeams seams, std::shared_ptr<conc::TaskPool> tasks,
                             std::shared_ptr<const Updater> updater);

inline constexpr std::string_view kNothingInstalledText =
    "no update was installed, so there is nothing to restart into";

}  // namespace orv::desktop::updater
