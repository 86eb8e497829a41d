#include "desktop/webview/single_instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/fs/fs.h"
#include "desktop/shell/paths.h"

namespace orv::desktop {

namespace {

// kHandoverWait bounds how long a launch waits for the profile's lock when
// the program holding it does not answer on the bus: a program whose window
// has closed lets its name go at once but holds the lock until its last
// work has ended, which takes a few seconds at most.
constexpr auto kHandoverWait = std::chrono::seconds(20);
// kRaiseWaitMs bounds the wait for the holder's answer to a raise: a loop
// that runs answers at once.
constexpr int kRaiseWaitMs = 10'000;

constexpr const char* kShownInstead = "Orvane is already running for this profile; its window is shown instead\n";

// object_path_of is the object path GApplication exports an application id
// under.
std::string object_path_of(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// raise_running_instance asks the program that holds the profile to show
// its window, over the session bus, and answers whether it did. Without a
// bus, or with nobody under the name (a program that is ending has let it
// go), or without an answer, nothing was shown.
bool raise_running_instance(const std::string& bus_name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* answer = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), object_path_of(bus_name).c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", nullptr), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRaiseWaitMs, nullptr, &error);
  g_object_unref(bus);
  if (answer == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

void on_raise_requested(GApplication*, gpointer data) { static_cast<TrayApp*>(data)->show_main_window(); }

ProfileHold shown_instead() {
  std::fprintf(stderr, "%s", kShownInstead);
  ProfileHold hold;
  hold.shown_instead = true;
  return hold;
}

}  // namespace

Result<ProfileHold, std::string> hold_profile() {
  ProfileHold hold;
  auto paths = config_paths([](const char* name) -> const char* { return std::getenv(name); });
  if (!paths.has_value()) {
    return hold;
  }
  const std::string app_dir = fs::parent_dir(paths.value().engine_dir);
  auto claimed = claim_instance(app_dir);
  if (!claimed.has_value()) {
    return Err("the profile's folder cannot be used: " + claimed.error());
  }
  auto named = instance_bus_name(app_dir);
  if (!named.has_value()) {
    return Err("the profile's folder cannot be used: " + named.error());
  }
  hold.bus_name = std::move(named.value());
  if (!claimed.value().has_value()) {
    if (raise_running_instance(hold.bus_name)) {
      return shown_instead();
    }
    // The holder is ending (or cannot be reached): this launch takes the
    // profile over once it has let go.
    std::fprintf(stderr, "Orvane: the program that holds this profile does not answer; waiting for it to end\n");
    auto waited = await_instance(app_dir, kHandoverWait);
    if (!waited.has_value()) {
      return Err("the profile's folder cannot be used: " + waited.error());
    }
    claimed = std::move(waited);
    if (!claimed.value().has_value()) {
      if (raise_running_instance(hold.bus_name)) {
        return shown_instead();
      }
      return Err(std::string("another Orvane holds this profile and does not answer, so no window was shown"));
    }
  }
  hold.lock = std::move(claimed.value());
  // The engine's folder is there before anything of the account is
  // written into it (the first file of a new account included).
  if (auto made = fs::PosixFileSystem::instance().create_dirs(paths.value().engine_dir); !made) {
    return Err("the profile's folder cannot be used: " + made.error().to_string());
  }
  return hold;
}

Raiser::Raiser(const std::string& bus_name, TrayApp& shown)
    : app(g_application_new(bus_name.c_str(), GApplicationFlags(0))) {
  g_signal_connect(app, "activate", G_CALLBACK(on_raise_requested), &shown);
  // Without a session bus a later launch still finds the lock; it only
  // cannot show this window.
  (void)g_application_register(app, nullptr, nullptr);
}

Raiser::~Raiser() {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus != nullptr) g_object_ref(bus);
  g_object_unref(app);
  // The name is given up by a message the unref queued; it must be on
  // its way before this process goes on ending.
  if (bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

}  // namespace orv::desktop
