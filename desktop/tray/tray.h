// The tray icon: a picture with a dot while there are unread messages and a
// dimmed look while the account is locked, and a menu that opens the
// window, locks the application or quits.
//
// The parts here need no window system: the built-in picture and its
// badge, the tray's build and refresh over a TrayHost (the AppIndicator one
// lives in indicator.h, tests use a recording one), the menu's actions and
// the lock action, whose 2 s wait goes through a LockWaiter so that tests
// decide when the time is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/watch.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// TrayPicture: pixels row by row from the top, four bytes each (red, green,
// blue, alpha).
struct TrayPicture {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const TrayPicture&) const = default;
};

// decode_tray_png decodes a PNG, expanding palettes and low bit depths and
// reducing 16-bit channels to 8 bits; anything that is not red, green, blue
// and alpha after that is refused.
Result<TrayPicture, std::string> decode_tray_png(std::span<const uint8_t> png);

// load_tray_icon decodes the built-in 64 x 64 picture.
Result<TrayPicture, std::string> load_tray_icon();

// paint_tray_badge: a copy of `picture` with, when `unread`, a white dot in
// the top right corner inside a cleared ring, and then, when `locked`,
// every alpha halved (rounded down).
TrayPicture paint_tray_badge(const TrayPicture& picture, bool unread, bool locked);

struct TrayMenuItem {
  std::string id;
  std::string label;
};

// The tray's id, title and menu.
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTitle = "Orvane";
std::vector<TrayMenuItem> tray_menu_items();

// TrayHost: the platform's tray icon. Called on the main thread only.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // create builds the icon `id` with its title, menu, picture and menu
  // handler (called on the main thread with the chosen item's id); false
  // when it cannot. It may throw, as platform code may.
  virtual bool create(std::string_view id, std::string_view title, const std::vector<TrayMenuItem>& menu,
                      const TrayPicture& picture, std::function<void(std::string_view item)> on_menu) = 0;
  // set_picture shows another picture; false when that failed.
  virtual bool set_picture(const TrayPicture& picture) = 0;
};

// Tray owns the host once built. Thread contract: build runs on the main
// thread; refresh may be called from any thread and is carried to the main
// loop through `post`.
class Tray {
 public:
  using Post = std::function<void(std::function<void()>)>;
  Tray(std::unique_ptr<TrayHost> host, Post post) : host_(std::move(host)), post_(std::move(post)) {}

  // build: the menu, the icon "main" with the locked look and no dot, the
  // menu handler; any fault while building (an exception included) answers
  // false and leaves no tray.
  bool build(std::function<void(std::string_view item)> on_menu);
  // refresh paints the built-in picture for `unread` and `locked`; without
  // a tray, or when the picture does not load, nothing changes.
  void refresh(bool unread, bool locked);
  bool built() const;

 private:
  std::shared_ptr<TrayHost> host_;
  Post post_;
  mutable conc::Mutex mu_;
  bool built_ ORV_GUARDED_BY(mu_) = false;
};

// LockWaiter: how long the lock action waits for the page to lock.
class LockWaiter {
 public:
  virtual ~LockWaiter() = default;
  // wait_changed: true once `seen` has a newer value, false when `limit`
  // passed first (or the signal is gone).
  virtual bool wait_changed(conc::WatchObserver<uint64_t>& seen, std::chrono::milliseconds limit) = 0;
};

// ClockLockWaiter waits on the steady clock.
class ClockLockWaiter final : public LockWaiter {
 public:
  bool wait_changed(conc::WatchObserver<uint64_t>& seen, std::chrono::milliseconds limit) override;
};

inline constexpr std::chrono::milliseconds kPageLockWait{2000};

// TrayApp: what the menu and the lock action need of the application.
class TrayApp {
 public:
  virtual ~TrayApp() = default;
  // show_main_window shows, unminimises and focuses "main" when it exists.
  virtual void show_main_window() = 0;
  // managed_state is the desktop state handed over at set-up, or null.
  virtual SharedState managed_state() = 0;
  // spawn runs `job` as a task of the runtime, not waiting for it.
  virtual void spawn(std::function<void()> job) = 0;
  // exit ends the application in order with `code`.
  virtual void exit(int code) = 0;
  virtual void refresh_tray_icon(bool unread, bool locked) = 0;
};

// on_tray_menu: "open" shows the window, "lock" starts tray_lock_action
// (nothing without a managed state), "quit" exits with code 0, any other id
// does nothing. Main thread.
void on_tray_menu(TrayApp& app, std::string_view item, std::shared_ptr<LockWaiter> waiter);

// tray_lock_action asks the page to lock (lockRequested on page_events) and
// waits up to 2 s for lock_count to move. Moved: the locked look. Not
// moved: the shell locks by itself; on success resync is bumped and the
// locked look shown, on failure nothing changes. It holds no lock of the
// state while it waits. Runs on a runtime thread.
void tray_lock_action(TrayApp& app, const SharedState& state, LockWaiter& waiter);

}  // namespace orv::desktop
