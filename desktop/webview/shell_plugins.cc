/*
 * Registers the shell's plugins by name, giving the file dialogs a callback that reaches the shell
 * only through a weak pointer.
 */
#include "desktop/webview/shell_plugins.h"

#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/dialogs.h"
#include "desktop/shell/opener.h"
#include "desktop/webview/platform.h"

namespace orv::desktop {

void add_shell_plugins(PluginRegistry& registry) {
  for (std::string_view name : kPluginNames) {
    registry.add(std::string(name), nullptr);
  }
  registry.add("opener", opener_plugin(std::make_shared<GioUrlLauncher>()));
}

void add_dialog_plugin(PluginRegistry& registry, GtkWindow* parent, std::weak_ptr<Shell> shell) {
  registry.add("dialog", dialog_plugin(std::make_shared<GtkFileDialogs>(parent),
                                       [weak = std::move(shell)](PathGrant kind, const std::vector<std::string>& paths) {
                                         // The locked pointer keeps the shell alive for the whole
                                         // grant; if the shell has gone, or has no state yet, the
                                         // chosen paths are granted nothing.
                                         auto owner = weak.lock();
                                         if (owner && owner->state) grant_dialog_paths(*owner->state, kind, paths);
                                       }));
}

}  // namespace orv::desktop
