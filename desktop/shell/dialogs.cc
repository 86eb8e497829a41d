/*
 * Carries page calls to native dialogs and their answers back as JSON. A call's payload is first
 * read into an options struct; a reading error is replied at once and no dialog opens. Otherwise
 * the dialog gets a completion callback that owns the reply, records the chosen paths as grants,
 * and then answers the page. Script alerts and confirms take a separate, simpler path to message
 * boxes, and file-name patterns for filters are built here too.
 */
#include "desktop/shell/dialogs.h"

#include <nlohmann/json.hpp>

namespace orv::desktop {

namespace {

std::string options_error(std::string_view cmd, std::string_view what) {
  return "invalid args `options` for command `" + std::string(cmd) + "`: " + std::string(what);
}

// Takes the `options` object out of the payload. Text that is not JSON parses to a discarded
// value, which is no object, so it gets the same "missing required key" error as a payload without
// the member.
Result<nlohmann::json, std::string> options_of(std::string_view payload, std::string_view cmd) {
  nlohmann::json args = nlohmann::json::parse(payload, nullptr, false);
  if (!args.is_object() || !args.contains("options")) {
    return Err(options_error(cmd, "missing required key options"));
  }
  if (!args["options"].is_object()) {
    return Err(options_error(cmd, "expected an object"));
  }
  return std::move(args["options"]);
}

// flag reads an optional boolean member (absent or null: false).
Result<bool, std::string> flag(const nlohmann::json& o, const char* name, std::string_view cmd) {
  // contains must come first: operator[] on a const JSON object has no defined result for an
  // absent key.
  if (!o.contains(name) || o[name].is_null()) {
    return false;
  }
  if (!o[name].is_boolean()) {
    return Err(options_error(cmd, std::string("`") + name + "` must be a boolean"));
  }
  return o[name].get<bool>();
}

// text reads an optional text member (absent or null: none). An empty
// text counts as none.
Result<std::optional<std::string>, std::string> text(const nlohmann::json& o, const char* name,
                                                     std::string_view cmd) {
  if (!o.contains(name) || o[name].is_null()) {
    return std::optional<std::string>();
  }
  if (!o[name].is_string()) {
    return Err(options_error(cmd, std::string("`") + name + "` must be a text"));
  }
  std::string value = o[name].get<std::string>();
  // Turning "" into none here lets dialog_title fall back to its default by testing the optional
  // alone.
  if (value.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value));
}

}  // namespace

std::string dialog_title(const OpenDialogOptions& options) {
  // The page's title wins even for a folder dialog; the directory flag only picks between the two
  // defaults.
  if (options.title) return *options.title;
  return options.directory ? "Choose a folder" : "Open a file";
}

std::string dialog_title(const SaveDialogOptions& options) { return options.title.value_or("Save a file"); }

// Reads member by member and returns the first error met, so a bad `multiple` is reported before a
// bad `filters`. Members it does not know are ignored.
Result<OpenDialogOptions, std::string> read_open_options(std::string_view payload) {
  auto o = options_of(payload, "open");
  if (!o.has_value()) {
    return Err(o.error());
  }
  const nlohmann::json& opts = o.value();
  OpenDialogOptions out;
  auto multiple = flag(opts, "multiple", "open");
  if (!multiple.has_value()) {
    return Err(multiple.error());
  }
  auto directory = flag(opts, "directory", "open");
  if (!directory.has_value()) {
    return Err(directory.error());
  }
  auto title = text(opts, "title", "open");
  if (!title.has_value()) {
    return Err(title.error());
  }
  out.multiple = multiple.value();
  out.directory = directory.value();
  out.title = std::move(title).value();
  // Absent or null filters leave the list empty. One bad filter or extension refuses the whole
  // call; it is not skipped.
  if (opts.contains("filters") && !opts["filters"].is_null()) {
    if (!opts["filters"].is_array()) {
      return Err(options_error("open", "`filters` must be a list"));
    }
    for (const nlohmann::json& f : opts["filters"]) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return Err(options_error("open", "a filter must have a text `name` and a list of `extensions`"));
      }
      DialogFilter filter{f["name"].get<std::string>(), {}};
      for (const nlohmann::json& e : f["extensions"]) {
        if (!e.is_string()) {
          return Err(options_error("open", "an extension must be a text"));
        }
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

Result<SaveDialogOptions, std::string> read_save_options(std::string_view payload) {
  auto o = options_of(payload, "save");
  if (!o.has_value()) {
    return Err(o.error());
  }
  const nlohmann::json& opts = o.value();
  SaveDialogOptions out;
  if (opts.contains("defaultPath") && !opts["defaultPath"].is_null()) {
    if (!opts["defaultPath"].is_string()) {
      return Err(options_error("save", "`defaultPath` must be a text"));
    }
    out.default_path = opts["defaultPath"].get<std::string>();
  }
  auto title = text(opts, "title", "save");
  if (!title.has_value()) {
    return Err(title.error());
  }
  out.title = std::move(title).value();
  return out;
}

namespace {

// No paths and an empty list both become null, even when a list was asked for, so the page has one
// value to test for a cancel.
std::string answer_json(const std::optional<std::vector<std::string>>& paths, bool as_list) {
  if (!paths || paths->empty()) {
    return "null";
  }
  if (!as_list) {
    // Without as_list just the first path is answered, though the grant sink is given the whole
    // list.
    return json_string(paths->front());
  }
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& p : *paths) {
    list.push_back(p);
  }
  // File names need not be valid UTF-8, and dump throws on bad bytes by default; with replace they
  // become U+FFFD in the answer. The grant keeps the original bytes.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the callback a dialog calls when it closes. It owns the reply and a copy of the sink,
// because the plugin call that made it has returned by then.
DialogDone answer_with(ReplyFn reply, DialogGrantSink granted, PathGrant kind, bool as_list) {
  return [reply = std::move(reply), granted = std::move(granted), kind, as_list](DialogAnswer a) {
    if (!a.has_value()) {
      reply(InvokeReply{false, json_string(a.error())});
      return;
    }
    // Granted before the page hears the path, so a command it sends at once
    // finds the grant.
    if (a.value() && granted) {
      granted(kind, *a.value());
    }
    reply(InvokeReply{true, answer_json(a.value(), as_list)});
  };
}

}  // namespace

PluginHandler dialog_plugin(std::shared_ptr<FileDialogs> dialogs, DialogGrantSink granted) {
  return [dialogs, granted](std::string_view cmd, std::string_view payload, const Scope&, ReplyFn reply) {
    if (cmd == "open") {
      auto options = read_open_options(payload);
      if (!options.has_value()) {
        reply(InvokeReply{false, json_string(options.error())});
        return;
      }
      // Whether to answer a list follows from what was asked, not from how many paths come back:
      // one file chosen under `multiple` is still a list.
      const bool as_list = options.value().multiple;
      dialogs->open(options.value(), answer_with(std::move(reply), granted, PathGrant::kRead, as_list));
      return;
    }
    if (cmd == "save") {
      auto options = read_save_options(payload);
      if (!options.has_value()) {
        reply(InvokeReply{false, json_string(options.error())});
        return;
      }
      // A save dialog answers a single path, so as_list is fixed to false.
      dialogs->save(options.value(), answer_with(std::move(reply), granted, PathGrant::kWrite, false));
      return;
    }
    reply(not_found_reply(cmd));
  };
}

// Returns whether the kind was taken on, not what the user chose; that arrives through done. When
// it returns false, done has not been called and the caller still has to deal with the dialog.
bool answer_script_dialog(MessageBoxes& boxes, ScriptDialogKind kind, const std::string& text,
                          std::function<void(bool confirmed)> done) {
  switch (kind) {
    case ScriptDialogKind::kAlert:
      boxes.alert(text, [done] { done(true); });
      return true;
    case ScriptDialogKind::kConfirm:
      boxes.confirm(text, [done](bool ok) { done(ok); });
      return true;
    case ScriptDialogKind::kBeforeClose:
      boxes.ask_before_close(text, [done](bool close) { done(close); });
      return true;
    case ScriptDialogKind::kOther:
      return false;
  }
  // Reached just for a value outside the enumerators; it is treated like kOther.
  return false;
}

// Widens ASCII letters to two-character sets and puts the pattern characters *, ? and [ in a set
// of their own. "mp4" gives "*.[mM][pP]4" and "a*" gives "*.[aA][*]". Other bytes, including those
// of non-ASCII letters, are copied unchanged and so match in one case.
std::string extension_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      // Shifts the letter into the other case: 'g' - 'a' + 'A' is 'G'.
      const char other = static_cast<char>(lower ? c - 'a' + 'A' : c - 'A' + 'a');
      out += '[';
      // The lower-case letter goes first whichever case came in, so "PNG" and "png" give the same
      // pattern.
      out += lower ? c : other;
      out += lower ? other : c;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orv::desktop
