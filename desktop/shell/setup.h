// setup_app: the set-up step the window runs once, on the main thread,
// before the page loads: the data locations, the saved configuration turned
// into the desktop state, and the tray.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "desktop/shell/paths.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// ShellHooks: what set-up asks of the window shell. The real shell and the
// tests' fake each implement it; all calls come from the main thread.
class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // register_page_events makes the page's event type sendable.
  virtual void register_page_events() = 0;
  virtual Result<AppPaths, std::string> resolve_paths() = 0;
  // manage hands the state over; every command receives it from then on.
  virtual void manage(SharedState state) = 0;
  // build_tray answers whether a tray icon now shows; set-up ignores it.
  virtual bool build_tray() = 0;
  // warn writes one line (without its line break) to standard error.
  virtual void warn(std::string_view line) = 0;
};

// setup_app: in order, registers the page events, resolves the paths (its
// error is the set-up's error), loads the desktop state with the pin and,
// when that fails, warns "Orvane: ignoring the saved configuration: " and
// the error's text and starts from an empty state (the file stays as it
// is); hands the state over and builds the tray.
Result<void, std::string> setup_app(ShellHooks& shell, const std::optional<PinnedRelay>& pinned,
                                    const DesktopDeps& deps = {});

// setup_failure_text: the start-up line's text after "Orvane could not
// start: " when set-up fails.
std::string setup_failure_text(std::string_view error);

}  // namespace orv::desktop
