// The platform's side of the shell's plugins: opening URLs through GIO, the
// GTK file choosers and message boxes, and the web view's alert, confirm
// and before-unload question turned into those message boxes.
//
// Thread contract: everything here runs on the main thread (GTK); the
// launcher may be called from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "desktop/shell/dialogs.h"
#include "desktop/shell/opener.h"

namespace orv::desktop {

// GioUrlLauncher hands the URL, as one argument, to the desktop's default
// handler for its scheme (g_app_info_launch_default_for_uri); no shell.
class GioUrlLauncher final : public UrlLauncher {
 public:
  Result<void, std::string> open(const std::string& url) override;
};

// GtkFileDialogs shows GtkFileChooserNative dialogs (portal-aware), modal
// to `parent`, and answers from their response signal; no nested loop.
class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(GtkWindow* parent) : parent_(parent) {}
  void open(const OpenDialogOptions& options, DialogDone done) override;
  void save(const SaveDialogOptions& options, DialogDone done) override;

 private:
  GtkWindow* parent_;
};

// GtkMessageBoxes shows GtkMessageDialogs modal to `parent`, answering from
// their response signal.
class GtkMessageBoxes final : public MessageBoxes {
 public:
  explicit GtkMessageBoxes(GtkWindow* parent) : parent_(parent) {}
  void alert(const std::string& text, std::function<void()> done) override;
  void confirm(const std::string& text, std::function<void(bool ok)> done) override;
  void ask_before_close(const std::string& text, std::function<void(bool close)> done) override;

 private:
  GtkWindow* parent_;
};

// connect_script_dialogs answers the view's alert, confirm and
// before-unload question with `boxes` (which must outlive the view); a
// prompt keeps WebKit's own dialog.
void connect_script_dialogs(WebKitWebView* view, MessageBoxes* boxes);

}  // namespace orv::desktop
