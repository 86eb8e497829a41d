#include "desktop/webview/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <vector>

#include "desktop/webview/automation.h"
#include "desktop/webview/context_menu.h"
#include "desktop/webview/downloads.h"
#include "desktop/webview/memory.h"
#include "desktop/webview/navigation_policy.h"
#include "desktop/webview/page_calls.h"
#include "desktop/webview/page_scheme.h"
#include "desktop/webview/startup_trace.h"
#include "desktop/webview/web_process.h"

namespace orv::desktop {

namespace {

void set_window_icon(GtkWindow* window, const std::vector<uint8_t>& png) {
  if (png.empty()) {
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gtk_window_set_icon(window, icon);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// on_delete_event hands the window's close button to the page: WebKit runs
// the page's beforeunload handlers (the page asks before a screen whose
// loss cannot be undone goes) and emits "close" when they let it, which
// destroys the window.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer view) {
  webkit_web_view_try_close(WEBKIT_WEB_VIEW(view));
  return TRUE;
}

void on_view_destroyed(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->view = nullptr;
}

// make_window: the top-level window, sized and named from the context;
// its end ends the main loop.
void make_window(Shell& shell) {
  const WindowConfig& w = shell.context().window;
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  startup_mark("gtk-window");
  gtk_widget_set_name(shell.window, w.label.c_str());
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  // A size request holds without any window manager's help.
  gtk_widget_set_size_request(shell.window, w.min_width, w.min_height);
  set_window_icon(window, shell.context().icon_png);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

// make_web_context: the view's web context, which serves the page and
// nothing else. The caller owns the returned reference.
WebKitWebContext* make_web_context(Shell& shell, bool automation) {
  WebKitWebContext* web = new_page_context();
  // The web process decodes pictures other people chose; it runs in
  // WebKit's bubblewrap sandbox, without the user's files, devices or
  // session bus. The page needs none of them: everything it reads or
  // writes goes through the host. This must come before the first view.
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  refuse_downloads(web);
  serve_page_scheme(web, shell.context().assets);
  allow_automation(web, shell, automation);
  startup_mark("web-context");
  return web;
}

// make_view: the web view over `web`, taking the page's calls, put into
// the window.
void make_view(Shell& shell, WebKitWebContext* web, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  take_page_calls(content, shell);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  limit_page_memory(settings);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            static_cast<gboolean>(automation), nullptr));
  startup_mark("web-view");
  g_object_unref(settings);
  g_object_unref(content);
  keep_to_page(shell.view);
  trim_context_menu(shell.view);
  recover_lost_page(shell.view, shell);
  g_signal_connect(shell.view, "destroy", G_CALLBACK(on_view_destroyed), &shell);
  // The page closing its view (a WebDriver session ending) ends the app.
  g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), shell.view);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
}

}  // namespace

void build_window(Shell& shell, bool automation) {
  make_window(shell);
  WebKitWebContext* web = make_web_context(shell, automation);
  make_view(shell, web, automation);
  g_object_unref(web);
}

}  // namespace orv::desktop
