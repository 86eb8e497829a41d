/*
 * Answers WebKit's policy questions for the view: a navigation is used or ignored by its address,
 * and a new window is always ignored.
 */
#include "desktop/webview/navigation_policy.h"

#include "desktop/webview/page_address.h"

namespace orv::desktop {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without an address is ignored like a foreign one.
      if (uri != nullptr && is_page_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Other decisions, such as those on responses, are left to WebKit's default handling.
      return FALSE;
  }
}

}  // namespace

bool is_page_navigation(std::string_view uri) {
  // The two blank addresses must match exactly; a longer address starting with about:blank does
  // not match them.
  return is_page_address(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

void keep_to_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace orv::desktop
