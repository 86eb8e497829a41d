/*
 * Builds the window's settings from constants and an icon lookup, and runs a job to its end on a
 * thread with a chosen stack size, turning pthread error codes into text.
 */
#include "desktop/shell/context.h"

#include <pthread.h>

#include <cstring>

#include "desktop/shell/paths.h"
#include "desktop/version.h"

namespace orv::desktop {

AppContext build_context(AssetService assets, const AssetService& icons) {
  AppContext c{std::string(kAppIdentifier), "Orvane", ORVANE_VERSION, WindowConfig{},
               std::string(kContentSecurityPolicy), {}, assets};
  auto icon = icons.get("/128x128.png");
  // The lookup answers a result around an optional; unless both hold a value, icon_png stays empty
  // and the build goes on.
  if (icon.has_value() && icon.value().has_value()) {
    c.icon_png = std::move(*icon.value());
  }
  return c;
}

namespace {

void* context_thread_main(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void, std::string> run_on_context_thread(std::function<void()> job) {
  pthread_attr_t attr;
  // pthread calls return their error number instead of setting errno, so rc carries the first
  // failure past the later steps to strerror.
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    if (rc == 0) {
      rc = pthread_create(&thread, &attr, context_thread_main, &job);
    }
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      // The result is not kept in rc, so a failed naming does not count as a failed run.
      pthread_setname_np(thread, "gen-context");
      // The new thread works on job through a pointer to this call's parameter, so the call must
      // not return before the join.
      rc = pthread_join(thread, nullptr);
    }
  }
  if (rc != 0) {
    return Err(std::string(std::strerror(rc)));
  }
  return {};
}

}  // namespace orv::desktop
