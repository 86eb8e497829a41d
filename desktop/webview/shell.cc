/*
 * Gives the shell its working parts on GTK: paths from the environment, the tray, showing and
 * closing the main window, and the launch's key. The window and the tray may not exist yet, so the
 * methods that use them check first. Closing goes through post_to_main, which leaves destroying
 * the window to the main loop.
 */
#include "desktop/webview/shell.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "desktop/shell/paths.h"
#include "desktop/tray/indicator.h"
#include "desktop/version.h"
#include "desktop/webview/main_thread.h"

namespace orv::desktop {

Result<AppPaths, std::string> Shell::resolve_paths() {
  return config_paths([](const char* name) -> const char* { return std::getenv(name); });
}

bool Shell::build_tray() {
  tray = std::make_unique<Tray>(make_indicator_tray_host(), post_to_main);
  // The menu handler shares ownership of this one waiter, so it outlives build_tray and serves
  // later clicks too.
  auto waiter = std::make_shared<ClockLockWaiter>();
  return tray->build([this, waiter](std::string_view item) { on_tray_menu(*this, item, waiter); });
}

void Shell::warn(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

void Shell::show_main_window() {
  if (window == nullptr) {
    return;
  }
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void Shell::exit(int) {
  post_to_main([this] {
    if (window != nullptr) {
      gtk_widget_destroy(window);
    }
  });
}

void Shell::refresh_tray_icon(bool unread, bool locked) {
  if (tray) {
    tray->refresh(unread, locked);
  }
}

std::string Shell::package_version() const { return ORVANE_VERSION; }

std::string Shell::random_key_hex() {
  std::array<uint8_t, 16> key{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from `got` until all 16
  // are in.
  while (got < key.size()) {
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Without a random key any frame could guess its way into the bridge.
      std::fprintf(stderr, "Orvane: no random source for the invoke key\n");
      std::_Exit(101);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first: 0xa7 gives "a7", so 16 bytes make 32 characters.
  for (uint8_t b : key) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace orv::desktop
