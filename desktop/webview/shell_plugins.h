// The shell's own plugins on the window's platform: the names the shell
// reserves, the URL opener and the file dialogs. The updater's are wired
// apart (updater_wiring.h).
//
// Thread contract: main thread only, during set-up.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "desktop/shell/invoke.h"
#include "desktop/webview/shell.h"

namespace orv::desktop {

// add_shell_plugins reserves every name of kPluginNames and registers the
// "opener" plugin, which hands URLs to the desktop's default handler.
void add_shell_plugins(PluginRegistry& registry);

// add_dialog_plugin registers the "dialog" plugin, its file choosers modal
// to `parent`; the paths they answer are granted on the shell's state
// while the shell lives. Dialogs answer on the main thread, which also
// sets the state up, so the grants always find the state there is.
void add_dialog_plugin(PluginRegistry& registry, GtkWindow* parent, std::weak_ptr<Shell> shell);

}  // namespace orv::desktop
