/*
 * Turns the built-in PNG into tray pictures and carries menu choices to the application. A picture
 * passes from load_tray_icon, which decodes the asset, through paint_tray_badge, which returns a
 * marked copy, to the host: directly in build, through post_ in refresh. Painting starts from the
 * asset again for each refresh, so marks do not pile up. built_, guarded by mu_, keeps refresh
 * idle until build has succeeded. The lock choice runs as a spawned job, because it may wait for
 * the page.
 */
#include "desktop/tray/tray.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/images/image.h"
#include "desktop/bridge/bridge.h"
#include "desktop/shell/assets.h"

namespace orv::desktop {

Result<TrayPicture, std::string> decode_tray_png(std::span<const uint8_t> png) {
  // The tray only ever shows small squares; the limits keep a bad picture
  // from costing more than a few megabytes.
  const images::DecodeLimits limits{.max_width = 1024, .max_height = 1024, .max_bytes = 16u << 20};
  const ByteView bytes = png;
  if (images::sniff_format(bytes) != images::ImageFormat::kPng) {
    return Err(std::string("the tray picture does not decode"));
  }
  // The decoder expands palettes and low bit depths and keeps the high byte
  // of 16-bit samples; `channels` is what the file holds after that.
  auto decoded = images::decode_image(bytes, limits);
  if (!decoded.has_value()) {
    return Err(std::string("the tray picture does not decode"));
  }
  const images::Image& image = decoded.value().image;
  // The painter steps through four bytes per pixel, so a three-channel picture has to be refused
  // here.
  if (image.channels != 4) {
    return Err(std::string("the tray picture is not 8-bit red-green-blue-alpha"));
  }
  TrayPicture out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.assign(image.pixels.data(), image.pixels.data() + image.pixels.size());
  return out;
}

Result<TrayPicture, std::string> load_tray_icon() {
  AssetService icons(IconAssets());
  auto png = icons.get("/tray.png");
  if (!png.has_value()) {
    return Err(png.error());
  }
  // The outer result reports a failed lookup, the inner one an asset that is not there.
  if (!png.value().has_value()) {
    return Err(std::string("the tray picture is missing"));
  }
  return decode_tray_png(*png.value());
}

TrayPicture paint_tray_badge(const TrayPicture& picture, bool unread, bool locked) {
  TrayPicture out = picture;
  const size_t pixels = out.rgba.size() / 4;
  if (unread) {
    const float W = static_cast<float>(out.width);
    const float H = static_cast<float>(out.height);
    const float cx = 0.8125f * W;
    const float cy = 0.17f * H;
    const float r = 0.14f * W;
    const float R = 0.19f * W;
    const size_t w = out.width == 0 ? 1 : out.width;
    for (size_t i = 0; i < pixels; ++i) {
      const float x = static_cast<float>(i % w) + 0.5f;
      const float y = static_cast<float>(i / w) + 0.5f;
      const float d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
      // Coverage falls from 1 to 0 over one pixel across the edge. At width 64 R is 12.16: a pixel
      // centre 11.66 away gives 1, 12.16 gives 0.5, and from 12.66 on it is 0 and the pixel keeps
      // its colour and alpha.
      const float ring = std::clamp(R - d + 0.5f, 0.0f, 1.0f);
      if (ring == 0.0f) {
        continue;
      }
      const float dot = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
      uint8_t* px = &out.rgba[i * 4];
      const float alpha = static_cast<float>(px[3]);
      // The dot lies over whatever alpha the ring leaves of the picture. With alpha 200 and ring
      // 1, dot 0 gives 0 and dot 0.5 gives 128.
      const float painted = std::round((dot + (1.0f - dot) * (1.0f - ring) * alpha / 255.0f) * 255.0f);
      px[0] = px[1] = px[2] = 255;
      px[3] = static_cast<uint8_t>(std::clamp(painted, 0.0f, 255.0f));
    }
  }
  // Runs after the dot is painted, so the dot is dimmed as well: 255 becomes 127.
  if (locked) {
    for (size_t i = 0; i < pixels; ++i) {
      out.rgba[i * 4 + 3] = static_cast<uint8_t>(out.rgba[i * 4 + 3] / 2);
    }
  }
  return out;
}

std::vector<TrayMenuItem> tray_menu_items() { return {{"open", "Open Orvane"}, {"lock", "Lock"}, {"quit", "Quit"}}; }

bool Tray::build(std::function<void(std::string_view item)> on_menu) {
  try {
    auto picture = load_tray_icon();
    if (!picture.has_value()) {
      return false;
    }
    if (!host_->create(kTrayId, kTrayTitle, tray_menu_items(), paint_tray_badge(picture.value(), false, true),
                       std::move(on_menu))) {
      return false;
    }
  } catch (...) {
    return false;
  }
  conc::MutexLock lock(mu_);
  built_ = true;
  return true;
}

bool Tray::built() const {
  conc::MutexLock lock(mu_);
  return built_;
}

void Tray::refresh(bool unread, bool locked) {
  if (!built()) {
    return;
  }
  // The job holds its own share of the host, which stays valid even if the Tray is gone before the
  // main loop gets to it.
  post_([host = host_, unread, locked] {
    auto picture = load_tray_icon();
    if (!picture.has_value()) {
      return;
    }
    (void)host->set_picture(paint_tray_badge(picture.value(), unread, locked));
  });
}

bool ClockLockWaiter::wait_changed(conc::WatchObserver<uint64_t>& seen, std::chrono::milliseconds limit) {
  return seen.wait_changed(conc::deadline_after(limit)).has_value();
}

void on_tray_menu(TrayApp& app, std::string_view item, std::shared_ptr<LockWaiter> waiter) {
  if (item == "open") {
    app.show_main_window();
  } else if (item == "lock") {
    SharedState state = app.managed_state();
    if (!state) {
      return;
    }
    // The job keeps state and waiter alive but only refers to app, so app must outlive it.
    app.spawn([&app, state, waiter] { tray_lock_action(app, state, *waiter); });
  } else if (item == "quit") {
    app.exit(0);
  }
}

void tray_lock_action(TrayApp& app, const SharedState& state, LockWaiter& waiter) {
  // Subscribed before the request goes out, so a page that locks at once
  // still counts.
  conc::WatchObserver<uint64_t> seen = state->lock_count.observe();
  (void)state->page_events.send(PageEvent{LockRequested{}});
  // A request that nobody heard ends like one the page ignored: the wait fails and the shell
  // locks.
  if (waiter.wait_changed(seen, kPageLockWait)) {
    app.refresh_tray_icon(false, true);
    return;
  }
  if (!bridge::lock_app(*state).has_value()) {
    return;
  }
  state->bump(state->resync);
  app.refresh_tray_icon(false, true);
}

}  // namespace orv::desktop
