/*
 * Carries out what the shell's plugins ask of the desktop: opening links, choosing files and
 * asking questions in boxes. Showing a dialog does not block: its callback waits in a small heap
 * record, and the response handler frees that record before running the callback. The web view's
 * script dialogs take the same path, since on_script_dialog holds on to the WebKit dialog and
 * closes it from a message box's answer.
 */
#include "desktop/webview/platform.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/dto/content.h"
#include "desktop/shell/paths.h"

namespace orv::desktop {

Result<void, std::string> GioUrlLauncher::open(const std::string& url) {
  GError* error = nullptr;
  // The program the link opens keeps its caches where it always does, not
  // in this program's own folder, which the renderer can read.
  GAppLaunchContext* context = g_app_launch_context_new();
  if (auto home = users_cache_home([](const char* name) -> const char* { return std::getenv(name); });
      home.has_value()) {
    g_app_launch_context_setenv(context, "XDG_CACHE_HOME", home.value().c_str());
  }
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string text = error != nullptr ? error->message : "the link could not be opened";
    g_clear_error(&error);
    return Err(std::move(text));
  }
  return {};
}

namespace {

// ChooserCall: one dialog waiting for its response; freed there.
struct ChooserCall {
  // The reference gtk_file_chooser_native_new gave the caller. GTK does not own a native chooser
  // as it does a top-level window, so this one keeps it alive until the response.
  GtkFileChooserNative* native;
  DialogDone done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  // Stays empty on a cancel, and `chosen` is stored only when it has entries, so a path list in
  // the answer is never an empty one.
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> chosen;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      chosen.emplace_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
    // A choice with no local path (a remote location) chooses nothing.
    if (!chosen.empty()) {
      paths = std::move(chosen);
    }
  }
  // The callback is moved out first because it lives in `call`, and it runs last so that it may
  // show another dialog with nothing of this one still held.
  DialogDone done = std::move(call->done);
  g_object_unref(call->native);
  delete call;
  done(DialogAnswer(std::move(paths)));
}

// Takes over the caller's reference to `native`, which on_chooser_response drops; the caller must
// not release it as well.
void show_chooser(GtkWindow* parent, GtkFileChooserNative* native, DialogDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* call = new ChooserCall{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), call);
  (void)parent;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void GtkFileDialogs::open(const OpenDialogOptions& options, DialogDone done) {
  // With no parent window the callback runs before this returns; otherwise it runs later, from the
  // response signal. Callers must cope with both.
  if (parent_ == nullptr) {
    done(DialogAnswer(Err(std::string("the file dialog cannot be shown"))));
    return;
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      dialog_title(options).c_str(), parent_,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const DialogFilter& f : options.filters) {
    // The new filter's reference is floating and gtk_file_chooser_add_filter takes it, so nothing
    // is released here. With the extensions png and jpg, one filter gets two patterns and shows
    // files matching either.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  show_chooser(parent_, native, std::move(done));
}

void GtkFileDialogs::save(const SaveDialogOptions& options, DialogDone done) {
  if (parent_ == nullptr) {
    done(DialogAnswer(Err(std::string("the file dialog cannot be shown"))));
    return;
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(dialog_title(options).c_str(), parent_,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.default_path) {
    // The proposed name only: where it goes is the user's choice. It is
    // made fit to save under as a received file's name is, so that no
    // control or direction override (which turns "photo\u202Egnp.sh" into
    // "photohs.png" on screen) reaches the dialog.
    gchar* base = g_path_get_basename(options.default_path->c_str());
    gtk_file_chooser_set_current_name(chooser, dto::safe_file_name(base).c_str());
    g_free(base);
  }
  show_chooser(parent_, native, std::move(done));
}

namespace {

struct BoxCall {
  std::function<void(bool)> done;
};

void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<BoxCall*>(data);
  auto done = std::move(call->done);
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Only OK counts as yes; Cancel, Escape and closing the box from its title bar arrive as other
  // responses and give false.
  done(response == GTK_RESPONSE_OK);
}

void show_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& text,
              std::function<void(bool)> done) {
  // The text goes in as the argument of "%s", not as the format, so a message such as "100%s" is
  // shown as written.
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
                                          "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Orvane");
  g_signal_connect(box, "response", G_CALLBACK(on_box_response), new BoxCall{std::move(done)});
  gtk_widget_show(box);
}

}  // namespace

void GtkMessageBoxes::alert(const std::string& text, std::function<void()> done) {
  // The bool is dropped: closing the box counts as having read it, just as OK does.
  show_box(parent_, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text, [done](bool) { done(); });
}

void GtkMessageBoxes::confirm(const std::string& text, std::function<void(bool ok)> done) {
  show_box(parent_, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text, std::move(done));
}

void GtkMessageBoxes::ask_before_close(const std::string& text, std::function<void(bool close)> done) {
  // show_box is not used because these buttons need labels of their own. They keep its response
  // codes, so on_box_response serves here too: "Close" sends GTK_RESPONSE_OK and gives true, "Keep
  // open" and Escape give false.
  GtkWidget* box =
      gtk_message_dialog_new(parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Close Orvane?");
  gtk_window_set_title(GTK_WINDOW(box), "Close Orvane?");
  if (!text.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text.c_str());
  }
  gtk_dialog_add_button(GTK_DIALOG(box), "Close", GTK_RESPONSE_OK);
  GtkWidget* keep = gtk_dialog_add_button(GTK_DIALOG(box), "Keep open", GTK_RESPONSE_CANCEL);
  // Enter answers the focused button and Escape the cancel response: both
  // keep the window.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  g_signal_connect(box, "response", G_CALLBACK(on_box_response), new BoxCall{std::move(done)});
  gtk_widget_show(box);
  gtk_widget_grab_focus(keep);
}

namespace {

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* boxes = static_cast<MessageBoxes*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const ScriptDialogKind kind = type == WEBKIT_SCRIPT_DIALOG_ALERT                   ? ScriptDialogKind::kAlert
                                : type == WEBKIT_SCRIPT_DIALOG_CONFIRM               ? ScriptDialogKind::kConfirm
                                : type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? ScriptDialogKind::kBeforeClose
                                                                                     : ScriptDialogKind::kOther;
  // FALSE hands the dialog back to WebKit, which then shows its own; no reference has been taken
  // yet.
  if (kind == ScriptDialogKind::kOther) {
    return FALSE;
  }
  // Answered later, from the box's response: the dialog is kept until then.
  webkit_script_dialog_ref(dialog);
  // The callback gives back the reference taken above, so it must not run twice. The result is set
  // before the close, because closing is what lets the waiting script go on; an alert has no
  // result to set.
  return answer_script_dialog(*boxes, kind, webkit_script_dialog_get_message(dialog), [dialog, kind](bool ok) {
    if (kind == ScriptDialogKind::kConfirm || kind == ScriptDialogKind::kBeforeClose) {
      webkit_script_dialog_confirm_set_confirmed(dialog, ok);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
}

}  // namespace

void connect_script_dialogs(WebKitWebView* view, MessageBoxes* boxes) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), boxes);
}

}  // namespace orv::desktop
