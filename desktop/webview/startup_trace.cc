#include "desktop/webview/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace orv::desktop {

namespace {

// The heading the trace waits for, or null when the trace is off. Read
// once: the environment does not change under a running program.
const char* wanted_heading() {
  static const char* const wanted = [] {
    const char* v = std::getenv("ORVANE_STARTUP_TRACE");
    return v != nullptr && *v != '\0' ? v : nullptr;
  }();
  return wanted;
}

// The world the watch runs in. A world of its own keeps the page's
// globals and the watch's apart; both see the same document.
constexpr const char* kTraceWorld = "orvane-startup-trace";

// The watch: resolves once an h1 with the wanted text is in the document
// and shown, its fonts have loaded (the page's text waits for its font)
// and two animation frames have passed since, so that the frame holding
// it has been painted: a frame callback runs before its paint, and the
// second one runs after the first frame was drawn. The answer also holds
// the page's own timings on the way, in wall-clock ms: each distinct h1
// text as it appeared, the document's load steps and each file fetched.
constexpr const char* kWatch = R"js(
return new Promise((resolve) => {
  const at = (t) => performance.timeOrigin + t;
  const headings = [];
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const answer = () => {
    const nav = performance.getEntriesByType("navigation")[0];
    const steps = {};
    for (const k of ["responseEnd", "domInteractive", "domContentLoadedEventEnd", "loadEventEnd"]) steps[k] = at(nav[k]);
    for (const p of performance.getEntriesByType("paint")) steps[p.name] = at(p.startTime);
    const files = performance.getEntriesByType("resource").map((r) => [r.name.replace(/^.*\/\/[^/]*/, ""), at(r.startTime), at(r.responseEnd)]);
    resolve(JSON.stringify({ headings, steps, files }));
  };
  const check = () => {
    const h = document.querySelector("h1");
    const t = h ? (h.textContent || "").trim() : "";
    if (t !== "" && (headings.length === 0 || headings[headings.length - 1][1] !== t)) headings.push([at(performance.now()), t]);
    if (h && t === wanted && h.getClientRects().length > 0) {
      observer.disconnect();
      // The first frame lays the heading out, which starts its fonts.
      frame().then(() => document.fonts.ready).then(frame).then(frame).then(answer);
    }
  };
  const observer = new MutationObserver(check);
  observer.observe(document, { subtree: true, childList: true, characterData: true });
  check();
});
)js";

void on_watch_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    startup_mark("first-screen-failed", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return;
  }
  startup_mark("first-screen");
  char* seen = jsc_value_to_string(value);
  startup_mark("page-timings", seen != nullptr ? seen : "");
  g_free(seen);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      startup_mark("load-started");
      return;
    case WEBKIT_LOAD_REDIRECTED:
      return;
    case WEBKIT_LOAD_COMMITTED:
      startup_mark("load-committed");
      return;
    case WEBKIT_LOAD_FINISHED: {
      startup_mark("load-finished");
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "wanted", g_variant_new_string(wanted_heading()));
      webkit_web_view_call_async_javascript_function(view, kWatch, -1, g_variant_builder_end(&args), kTraceWorld,
                                                     nullptr, nullptr, on_watch_done, nullptr);
      // Only the first load is the start-up's.
      g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
      return;
    }
  }
}

}  // namespace

bool startup_trace_on() { return wanted_heading() != nullptr; }

void startup_mark(std::string_view step, std::string_view detail) {
  if (!startup_trace_on()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  // One write per line, so lines from two threads do not interleave.
  std::string line = "orvane-startup " + std::to_string(ms) + " " + std::string(step);
  if (!detail.empty()) line += " " + std::string(detail);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void watch_first_screen(WebKitWebView* view) {
  if (!startup_trace_on()) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace orv::desktop
