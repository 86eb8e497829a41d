/*
 * Connects two WebKit signals in a chain: the context announces a session, and that handler
 * describes the application to it and connects the session's request for a view. The shell travels
 * along as the handlers' data pointer.
 */
#include "desktop/webview/automation.h"

namespace orv::desktop {

#ifdef ORVANE_AUTOMATION
namespace {

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The view is read when the session asks, so it may be set after allow_automation has run.
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Orvane");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* web, Shell& shell, bool requested) {
  if (requested) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
}
#else
void allow_automation(WebKitWebContext*, Shell&, bool) {}
#endif

}  // namespace orv::desktop
