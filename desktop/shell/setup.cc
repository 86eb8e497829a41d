/*
 * Runs the start-up steps against the shell in a fixed order. Only unresolved paths end it early;
 * a configuration that fails to load leads to a warning and an empty state, so the shell still
 * receives one.
 */
#include "desktop/shell/setup.h"

namespace orv::desktop {

Result<void, std::string> setup_app(ShellHooks& shell, const std::optional<PinnedRelay>& pinned,
                                    const DesktopDeps& deps) {
  shell.register_page_events();
  auto paths = shell.resolve_paths();
  if (!paths.has_value()) {
    return Err(paths.error());
  }
  SharedState state;
  auto loaded = load_desktop_state(paths.value().config_file, paths.value().engine_dir, pinned, deps);
  if (loaded.has_value()) {
    state = std::move(loaded.value());
  } else {
    shell.warn("Orvane: ignoring the saved configuration: " + loaded.error().to_string());
    // Both paths and the pin are kept, so only the configuration and the engine are missing.
    state = new_desktop_state(paths.value().config_file, paths.value().engine_dir, pinned, std::nullopt, nullptr,
                              deps);
  }
  shell.manage(std::move(state));
  (void)shell.build_tray();
  return {};
}

std::string setup_failure_text(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

}  // namespace orv::desktop
