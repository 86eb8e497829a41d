// Shell: the window's side of the application, as set-up, the tray and the
// command bridge see it. It holds what the window's handlers share: the
// launch's invoke key, the desktop state once set-up has made it, the
// window, its view, the page's channels and the tray.
//
// Thread contract: made, used and let go on the main thread, but for spawn
// and refresh_tray_icon, which any thread may call.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/concurrency/task_pool.h"
#include "desktop/bridge/bridge.h"
#include "desktop/shell/context.h"
#include "desktop/shell/invoke.h"
#include "desktop/shell/setup.h"
#include "desktop/tray/tray.h"
#include "desktop/webview/page_channels.h"

namespace orv::desktop {

class Shell : public ShellHooks, public TrayApp, public bridge::AppHandle {
 public:
  // The pool must be let go (and its tasks joined) before the shell: the
  // tray's lock action refers to the shell.
  Shell(AppContext& context, PluginRegistry& registry, conc::TaskPool& tasks)
      : context_(context), registry_(registry), tasks_(tasks) {}

  void register_page_events() override {}
  Result<AppPaths, std::string> resolve_paths() override;
  void manage(SharedState s) override { state = std::move(s); }
  bool build_tray() override;
  void warn(std::string_view line) override;

  // TrayApp and AppHandle: what the tray and the synchronous commands ask
  // of the application. Called on the main thread, but for spawn and
  // refresh_tray_icon, which any thread may call.
  void show_main_window() override;
  SharedState managed_state() override { return state; }
  void spawn(std::function<void()> job) override { (void)tasks_.submit(std::move(job)); }
  // exit: closing the window ends the loop, and run then returns in order.
  void exit(int) override;
  void refresh_tray_icon(bool unread, bool locked) override;
  std::string package_version() const override;

  const AppContext& context() const { return context_; }
  const PluginRegistry& registry() const { return registry_; }

  // key: this launch's invoke key, random per launch; only the page's top
  // frame is given it (bridge_script.h).
  std::string key = random_key_hex();
  SharedState state;
  GtkWidget* window = nullptr;
  // view is null once the view is destroyed.
  WebKitWebView* view = nullptr;
  // channels: the page's channels and the way back for its calls, made
  // before the main loop first runs.
  std::shared_ptr<WebViewChannels> channels;
  std::unique_ptr<Tray> tray;

 private:
  // random_key_hex: 16 bytes of the system's random source in hex; a
  // process without one ends with exit code 101.
  static std::string random_key_hex();

  AppContext& context_;
  PluginRegistry& registry_;
  conc::TaskPool& tasks_;
};

}  // namespace orv::desktop
