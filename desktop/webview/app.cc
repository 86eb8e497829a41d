#include "desktop/webview/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/concurrency/task_pool.h"
#include "desktop/bridge/bridge.h"
#include "desktop/config/pinned_relay.h"
#include "desktop/shell/context.h"
#include "desktop/shell/instance.h"
#include "desktop/shell/invoke.h"
#include "desktop/shell/setup.h"
#include "desktop/updater/restart.h"
#include "desktop/webview/background_loops.h"
#include "desktop/webview/bridge_handler.h"
#include "desktop/webview/main_thread.h"
#include "desktop/webview/page_address.h"
#include "desktop/webview/page_channels.h"
#include "desktop/webview/platform.h"
#include "desktop/webview/shell.h"
#include "desktop/webview/shell_plugins.h"
#include "desktop/webview/single_instance.h"
#include "desktop/webview/startup_trace.h"
#include "desktop/webview/updater_wiring.h"
#include "desktop/webview/window.h"

namespace orv::desktop {

namespace {

// make_context builds the fixed context on the context thread, as run
// promises; a context that cannot be built, or a thread that cannot be
// started for it, ends the process with exit code 101.
std::optional<AppContext> make_context(const RunSeams& seams) {
  std::optional<AppContext> context;
  auto job = [&context, &seams] {
    try {
      if (seams.build) {
        context.emplace(seams.build());
      } else {
        context.emplace(build_context(AssetService(PageAssets()), AssetService(IconAssets())));
      }
    } catch (...) {
      std::fprintf(stderr, "Orvane: the generated application context failed during creation\n");
      std::_Exit(101);
    }
  };
  auto started = seams.context_thread ? seams.context_thread(job) : run_on_context_thread(job);
  if (!started.has_value()) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
    std::_Exit(101);
  }
  return context;
}

// pass_lock_on_restart: a restart after an update hands the profile's lock
// to the program it starts.
void pass_lock_on_restart(Result<updater::StartupInfo, std::string>& startup, const ProfileHold& profile) {
  if (startup.has_value() && profile.lock) {
    startup.value().handed_fd = profile.lock->fd();
    startup.value().handed_fd_variable = kInstanceFdVariable;
  }
}

// open_channels makes the window's channels over its view, for the
// bridge's route and for the shell's page calls.
std::shared_ptr<WebViewChannels> open_channels(Shell& shell, const ChannelsSlot& slot) {
  auto channels = std::make_shared<WebViewChannels>(shell.view);
  *slot = channels;
  shell.channels = channels;
  return channels;
}

// shut_down ends the program in order once the loop has ended and the
// window and its view are gone.
void shut_down(std::optional<Raiser>& raiser, Shell& shell, const BridgeSlot& bridge_slot,
               std::shared_ptr<conc::TaskPool>& tasks) {
  // No loop answers on the bus any more: the name goes at once, so that a
  // launch from now on waits for the lock rather than for an answer.
  raiser.reset();
  // From here on no answer reaches the page, and nothing more is handed
  // to it.
  stop_background(shell.state);
  // Commands still running end here: the pool joins its tasks (their relay
  // calls abort on the commands' stop, the loops' on theirs) before the
  // bridge and state go.
  bridge_slot->reset();
  tasks.reset();
  // What the joined tasks left for the main thread (their replies, a tray
  // update) runs now, here: the loop that would have run it has ended, and
  // no worker may run it in the loop's place.
  main_queue().run_queued();
  shell.tray.reset();
  main_queue().run_queued();
}

}  // namespace

Result<void, std::string> run(const RunOptions& options) { return run(options, RunSeams{}); }

Result<void, std::string> run(const RunOptions& options, const RunSeams& seams) {
  startup_mark("run");
  main_queue().bind();
  // Read before anything can replace the program file: afterwards
  // /proc/self/exe would name the replaced one.
  auto startup = updater::read_startup_info();
  auto bridge_slot = std::make_shared<std::unique_ptr<bridge::Bridge>>();
  auto channels_slot = std::make_shared<std::shared_ptr<WebViewChannels>>();
  PluginRegistry registry(bridge_handler(bridge_slot, channels_slot));
  add_shell_plugins(registry);
  std::optional<AppContext> context = make_context(seams);
  startup_mark("context");

  if (!gtk_init_check(nullptr, nullptr)) {
    return Err(std::string("the window system is not available (no display)"));
  }
  startup_mark("gtk");

  // One program per profile: a second launch shows the first one's window
  // and ends. A profile whose folders cannot be found fails in set-up, with
  // its own message.
  auto profile = hold_profile();
  if (!profile.has_value()) {
    return Err(profile.error());
  }
  if (profile.value().shown_instead) {
    return {};
  }
  pass_lock_on_restart(startup, profile.value());

  auto tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{});
  // The shell also answers the bridge's application calls (the version and
  // the tray's state), so the bridge shares it.
  auto shell_owner = std::make_shared<Shell>(*context, registry, *tasks);
  Shell& shell = *shell_owner;
  // Named on the bus from the moment the profile is held, so that a launch
  // that finds the lock taken finds this program too; its call is answered
  // once the loop runs.
  std::optional<Raiser> raiser;
  if (!profile.value().bus_name.empty()) raiser.emplace(profile.value().bus_name, shell);

  build_window(shell, options.automation);
  watch_first_screen(shell.view);
  startup_mark("window");
  // The page starts loading now, so that its web process starts while the
  // rest of set-up runs. Nothing of it reaches this process before the
  // main loop runs below: its asset requests and its calls are signals of
  // that loop, so the bridge and the plugins are all in place by then.
  webkit_web_view_load_uri(shell.view, kStartUri);
  auto channels = open_channels(shell, channels_slot);
  auto boxes = std::make_unique<GtkMessageBoxes>(GTK_WINDOW(shell.window));
  connect_script_dialogs(shell.view, boxes.get());
  add_dialog_plugin(registry, GTK_WINDOW(shell.window), shell_owner);

  // The state's background work (locking an engine that a new
  // configuration replaced) runs on a pool of its own, so save_config
  // answers without waiting for it. Those tasks hold engines, never the
  // state, so whichever thread lets the state go may join that pool.
  DesktopDeps deps;
  deps.tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{1, 0});
  auto set_up = setup_app(shell, built_in_pinned_relay(), deps);
  if (!set_up.has_value()) {
    gtk_widget_destroy(shell.window);
    return Err(setup_failure_text(set_up.error()));
  }
  startup_mark("setup");
  *bridge_slot = std::make_unique<bridge::Bridge>(shell.state, tasks, shell_owner, channels,
                                                  std::make_shared<SyncLoops>());
  add_updater_plugins(registry, startup, shell.state, tasks, channels);

  gtk_widget_show_all(shell.window);
  startup_mark("shown");
  gtk_main();
  shut_down(raiser, shell, bridge_slot, tasks);
  return {};
}

}  // namespace orv::desktop
