// AppContext: the fixed settings the window is built from, made once at
// start-up on a thread of its own and read-only afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/shell/assets.h"

namespace orv::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Orvane";
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 640;
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig window;
  std::string csp;
  // icon_png: the window icon's PNG bytes; empty when it cannot be had, and
  // the window then has none.
  std::vector<uint8_t> icon_png;
  AssetService assets;
};

// build_context moves the asset service in and fills the rest from
// constants; the icon comes from `icons` ("/128x128.png").
AppContext build_context(AssetService assets, const AssetService& icons);

// The stack the context thread is given.
inline constexpr size_t kContextStackBytes = 8388608;

// run_on_context_thread runs `job` on a new thread with an 8 MiB stack and
// waits for it at once. The thread failing to start answers the system's
// error text; `job` itself reports its own failures.
Result<void, std::string> run_on_context_thread(std::function<void()> job);

}  // namespace orv::desktop
