/*
 * Turns the unexpected end of a view's web process into a lock on the shell's pool followed by a
 * page load on the main thread.
 */
#include "desktop/webview/web_process.h"

#include <cstdio>

#include "desktop/bridge/bridge.h"
#include "desktop/webview/main_thread.h"
#include "desktop/webview/page_address.h"

namespace orv::desktop {

namespace {

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->view == nullptr) return;
  std::fprintf(stderr, "Orvane: the page's web process %s; locking and loading the page again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
  recover_page(*shell);
}

}  // namespace

void recover_lost_page(WebKitWebView* view, Shell& shell) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
}

void recover_page(Shell& shell) {
  shell.spawn([&shell, state = shell.state] {
    if (state) (void)bridge::lock_app(*state);
    // Posting from inside the task, after lock_app has returned, keeps the load from overtaking
    // the lock.
    post_to_main([&shell] {
      // The window may be destroyed while the lock runs, which nulls the view, so it is tested
      // again here.
      if (shell.view != nullptr) webkit_web_view_load_uri(shell.view, kStartUri);
    });
  });
}

}  // namespace orv::desktop
