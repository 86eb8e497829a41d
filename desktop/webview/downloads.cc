/*
 * Cancels a download as soon as the context announces it, and again if WebKit still asks where to
 * put it.
 */
#include "desktop/webview/downloads.h"

#include <cstdio>

namespace orv::desktop {

namespace {

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  // TRUE marks the question as handled, so WebKit's default handler does not pick a destination.
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
  std::fprintf(stderr, "Orvane: refused a download that no save dialog asked for\n");
}

}  // namespace

void refuse_downloads(WebKitWebContext* web) {
  g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace orv::desktop
