#include "desktop/webview/memory.h"

namespace orv::desktop {

namespace {

// The web process's memory limit, in MB, and the fractions of it where
// WebKit starts to let go of what it can rebuild: its caches at the first,
// also the script heap's garbage and decoded pictures at the second. The
// page itself needs a few tens of MB; past that what the web process holds
// is caches, so they are let go early. The process is never killed for its
// size: that would end the session the page shows.
constexpr unsigned kWebProcessLimitMb = 200;
constexpr double kReleaseCachesAt = 0.3;
constexpr double kReleaseAllAt = 0.5;

}  // namespace

WebKitWebContext* new_page_context() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kReleaseCachesAt);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kReleaseAllAt);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  auto* web = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One page that never navigates: nothing is kept for pages it left or
  // might load again, and resources no page uses are let go at once.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return web;
}

void limit_page_memory(WebKitSettings* settings) {
  // The page never navigates away and back: nothing to keep a left page
  // for.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Compositing layers are drawn through GL, and where no GPU takes them
  // that is a software GL whose buffers were most of an idle web process:
  // over 100 MB for a window showing one conversation. The page draws no
  // canvas, video or 3D, and painted without layers it looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace orv::desktop
