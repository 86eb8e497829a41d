#include "desktop/webview/updater_wiring.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "core/fs/fs.h"
#include "desktop/bridge/bridge.h"
#include "desktop/commands/args/reader.h"
#include "desktop/config/updater_settings.h"
#include "desktop/shell/paths.h"
#include "desktop/updater/plugin.h"
#include "desktop/updater/updater.h"

namespace orv::desktop {

namespace {

// page_channels opens the page's {"__orvaneChannel": id} (or the bare id)
// through the window's channels, so the updater's records reach the page
// as data and in order, like every other channel's.
updater::ChannelOpener page_channels(std::shared_ptr<WebViewChannels> channels) {
  return [channels](const json::Value& v) -> std::optional<updater::ChannelSend> {
    bridge::ChannelRef ref;
    if (!bridge::args::read(v, ref).has_value()) return std::nullopt;
    std::shared_ptr<bridge::PageChannel> channel = channels->resolve(ref);
    if (!channel) return std::nullopt;
    // A send to a page that is gone fails; the download goes on regardless.
    return updater::ChannelSend([channel](std::string_view json) { (void)channel->send(std::string(json)); });
  };
}

// updater_options: the built-in settings, packages kept in the data
// folder's "updates" beside the engine's, the program at its start-up path.
updater::UpdaterOptions updater_options(const std::string& program) {
  updater::UpdaterOptions o;
  o.settings = built_in_updater_settings();
  o.program = program;
  auto paths = config_paths([](const char* name) -> const char* { return std::getenv(name); });
  if (paths.has_value()) {
    o.download_dir = fs::parent_dir(paths.value().engine_dir) + "/updates";
  }
  return o;
}

}  // namespace

void add_updater_plugins(PluginRegistry& registry, const Result<updater::StartupInfo, std::string>& startup,
                         const SharedState& state, const std::shared_ptr<conc::TaskPool>& tasks,
                         const std::shared_ptr<WebViewChannels>& channels) {
  auto updates = std::make_shared<updater::Updater>(
      updater_options(startup.has_value() ? startup.value().program : std::string()));
  registry.add("updater", updater::updater_plugin(updates, tasks, page_channels(channels)));
  registry.add("resources", updater::resources_plugin(updates));
  if (startup.has_value()) {
    updater::RestartSeams restart;
    restart.lock = [state] { (void)bridge::lock_app(*state); };
    registry.add("process", updater::process_plugin(startup.value(), std::move(restart), tasks, updates));
  }
}

}  // namespace orv::desktop
