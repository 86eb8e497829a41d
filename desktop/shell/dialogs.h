// The dialog plugin: the system's open-file and save-file dialogs for the
// page, and its message boxes for the page's alert and confirm.
//
// plugin:dialog|open {options {multiple, directory, filters [{name,
// extensions}], title}} answers the chosen path as text, a list of paths
// when `multiple`, or null on cancel; plugin:dialog|save {options
// {defaultPath, title}} answers a path or null. `title` is the dialog's
// window title, what the page calls the action it is for ("Choose a
// picture"); without one the dialog is titled by its kind ("Open a file"). Options are read strictly: a member of the wrong
// type answers an error text and shows nothing. A dialog that cannot be
// shown answers an error text too.
//
// Thread contract: the plugin may be called from the thread that
// dispatches page calls; FileDialogs implementations say where they answer.
// The grant sink is called on the thread the dialog answers on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "desktop/shell/invoke.h"
#include "desktop/state/state.h"

namespace orv::desktop {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const DialogFilter&) const = default;
};

// extension_pattern is the chooser's file-name pattern for one of a
// filter's extensions, matching it in any case: cameras name their
// pictures IMG_0001.JPG. "png" is "*.[pP][nN][gG]"; a pattern character in
// the extension stands for itself.
std::string extension_pattern(std::string_view extension);

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
  std::optional<std::string> title;
  bool operator==(const OpenDialogOptions&) const = default;
};

struct SaveDialogOptions {
  std::optional<std::string> default_path;
  std::optional<std::string> title;
  bool operator==(const SaveDialogOptions&) const = default;
};

// dialog_title is the window title a dialog is shown with: the page's
// title for it, else one for its kind, so that no dialog is titled only
// with the program's name.
std::string dialog_title(const OpenDialogOptions& options);
std::string dialog_title(const SaveDialogOptions& options);

// DialogAnswer: the chosen paths (none: cancelled), or the reason no dialog
// could be shown.
using DialogAnswer = Result<std::optional<std::vector<std::string>>, std::string>;
using DialogDone = std::function<void(DialogAnswer)>;

// FileDialogs shows the system's dialogs; each call answers `done` exactly
// once, later, without blocking the caller.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual void open(const OpenDialogOptions& options, DialogDone done) = 0;
  virtual void save(const SaveDialogOptions& options, DialogDone done) = 0;
};

// DialogGrantSink hears every path a dialog answered and what it was chosen
// for (an open dialog's paths for reading, a save dialog's for writing), so
// that a command can take a file path only when the user chose it. The
// shell passes grant_dialog_paths on its desktop state.
using DialogGrantSink = std::function<void(PathGrant kind, const std::vector<std::string>& paths)>;

// read_open_options / read_save_options read the call's `options`; the
// error is the text the page gets.
Result<OpenDialogOptions, std::string> read_open_options(std::string_view payload);
Result<SaveDialogOptions, std::string> read_save_options(std::string_view payload);

// dialog_plugin: the "dialog" plugin over `dialogs`; chosen paths go to
// `granted` (which may be empty). Commands other than open and save are not
// found.
PluginHandler dialog_plugin(std::shared_ptr<FileDialogs> dialogs, DialogGrantSink granted);

// MessageBoxes shows the page's alert and confirm as native message boxes,
// and the question the page asks before the window closes on something it
// has not kept; `done` is called once when the box closes, with true for OK
// (for the close question: for closing).
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void alert(const std::string& text, std::function<void()> done) = 0;
  virtual void confirm(const std::string& text, std::function<void(bool ok)> done) = 0;
  // ask_before_close asks "Close Orvane?" with the page's `text` below it
  // (what would be left behind); keeping the window open is the answer
  // focused, so that Enter, Escape or closing the box never closes it.
  virtual void ask_before_close(const std::string& text, std::function<void(bool close)> done) = 0;
};

enum class ScriptDialogKind { kAlert, kConfirm, kBeforeClose, kOther };

// answer_script_dialog shows an alert, a confirm or the close question
// through `boxes` and reports the answer to `done` (true for OK or for
// closing; an alert answers true). Other kinds are not handled here: false.
bool answer_script_dialog(MessageBoxes& boxes, ScriptDialogKind kind, const std::string& text,
                          std::function<void(bool confirmed)> done);

}  // namespace orv::desktop
