#include "desktop/shell/permissions.h"

#include <array>
#include <functional>

namespace orv::desktop {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one back-track point: the last "*" seen absorbs one more
  // character whenever the rest fails to match.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

namespace {

// The shell's own version command of the core app plugin.
constexpr std::string_view kShellVersionCommand = "webkitgtk_version";

// The access list's keys, in key-byte order: what the grant resolves to.
constexpr std::array<std::string_view, 100> kAllowedKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|webkitgtk_version",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The opener's scope for open_url: web pages over https only.
constexpr uint64_t kOpenUrlScope = 1;

AccessList make_access_list() {
  AccessList acl;
  for (std::string_view key : kAllowedKeys) {
    GrantEntry entry;
    entry.windows = {"main"};
    if (key == "plugin:opener|open_url") {
      entry.scope = kOpenUrlScope;
    }
    acl.allowed[std::string(key)].push_back(std::move(entry));
  }
  acl.scopes[kOpenUrlScope] = Scope{{UrlScopeEntry{"https://*", std::nullopt}}, {}};
  return acl;
}

// ManifestSpec: a plugin's commands and the commands its default set
// allows (each as its "allow-" identifier), in the set's order.
struct ManifestSpec {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> defaults;
};

std::string dashed(std::string_view command) {
  std::string s(command);
  for (char& c : s) {
    if (c == '_') {
      c = '-';
    }
  }
  return s;
}

void add_command_pair(Manifest& m, std::string_view command) {
  const std::string allow = "allow-" + dashed(command);
  const std::string deny = "deny-" + dashed(command);
  m.permissions[allow] = Permission{allow, {std::string(command)}, {}, std::nullopt, std::nullopt};
  m.permissions[deny] = Permission{deny, {}, {std::string(command)}, std::nullopt, std::nullopt};
}

std::map<std::string, Manifest> make_manifests() {
  const std::vector<std::string_view> window_granted = {
      "activity_name",    "available_monitors",       "current_monitor",  "cursor_position", "get_all_windows",
      "inner_position",   "inner_size",               "internal_toggle_maximize",            "is_always_on_top",
      "is_closable",      "is_decorated",             "is_enabled",       "is_focused",      "is_fullscreen",
      "is_maximizable",   "is_maximized",             "is_minimizable",   "is_minimized",    "is_resizable",
      "is_visible",       "monitor_from_point",       "outer_position",   "outer_size",      "primary_monitor",
      "scale_factor",     "scene_identifier",         "theme",            "title"};
  std::vector<std::string_view> window_all = window_granted;
  for (std::string_view c :
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
        "unmaximize", "unminimize"}) {
    window_all.push_back(c);
  }
  const std::vector<std::string_view> menu = {
      "append",          "create_default",
      "get",             "insert",
      "is_checked",      "is_enabled",
      "items",           "new",
      "popup",           "prepend",
      "remove",          "remove_at",
      "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked",
      "set_enabled",     "set_icon",
      "set_text",        "text"};
  const std::vector<std::string_view> path = {"basename",  "dirname", "extname", "is_absolute",
                                              "join",      "normalize", "resolve", "resolve_directory"};
  const std::vector<std::string_view> tray = {
      "get_by_id", "new",       "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu",  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
  const std::vector<std::string_view> event = {"emit", "emit_to", "listen", "unlisten"};
  const std::vector<std::string_view> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const std::vector<ManifestSpec> specs = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", kShellVersionCommand, "version"},
       {"version", "name", "identifier", "bundle_type", kShellVersionCommand, "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"core:event", event, event},
      {"core:image", image, image},
      {"core:menu", menu, menu},
      {"core:path", path, path},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray", tray, tray},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window", window_all, window_granted},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
  };

  std::map<std::string, Manifest> out;
  out["core"].default_set = {"core:path:default",      "core:event:default", "core:window:default",
                             "core:webview:default",   "core:app:default",   "core:image:default",
                             "core:resources:default", "core:menu:default",  "core:tray:default"};
  for (const ManifestSpec& spec : specs) {
    Manifest& m = out[std::string(spec.key)];
    for (std::string_view c : spec.commands) {
      add_command_pair(m, c);
    }
    for (std::string_view c : spec.defaults) {
      m.default_set.push_back("allow-" + dashed(c));
    }
  }
  Manifest& dialog = out["dialog"];
  // The dialog's ask and confirm are the message box under other names.
  for (std::string_view alias : {"ask", "confirm"}) {
    const std::string allow = "allow-" + std::string(alias);
    const std::string deny = "deny-" + std::string(alias);
    dialog.permissions[allow] = Permission{allow, {"message"}, {}, std::nullopt, std::nullopt};
    dialog.permissions[deny] = Permission{deny, {}, {"message"}, std::nullopt, std::nullopt};
  }
  Manifest& opener = out["opener"];
  opener.permissions["allow-default-urls"] =
      Permission{"allow-default-urls",
                 {},
                 {},
                 std::vector<UrlScopeEntry>{{"mailto:*", std::nullopt},
                                            {"tel:*", std::nullopt},
                                            {"http://*", std::nullopt},
                                            {"https://*", std::nullopt}},
                 std::nullopt};
  opener.default_set.push_back("allow-default-urls");
  return out;
}

}  // namespace

const AccessList& page_access_list() {
  static const AccessList acl = make_access_list();
  return acl;
}

const std::map<std::string, Manifest>& permission_manifests() {
  static const std::map<std::string, Manifest> manifests = make_manifests();
  return manifests;
}

const std::vector<std::string>& page_grant() {
  static const std::vector<std::string> grant = {"core:default",          "dialog:allow-open",
                                                 "dialog:allow-save",     "opener:allow-open-url",
                                                 "process:allow-restart", "updater:default"};
  return grant;
}

Result<std::set<std::string>, std::string> expand_grant(const std::vector<std::string>& grant,
                                                        const std::map<std::string, Manifest>& manifests) {
  std::set<std::string> keys;
  std::set<std::string> seen;
  // resolve adds what `reference` (manifest key, ":", identifier) allows.
  std::function<Result<void, std::string>(const std::string&)> resolve =
      [&](const std::string& reference) -> Result<void, std::string> {
    if (!seen.insert(reference).second) {
      return {};
    }
    const size_t colon = reference.rfind(':');
    if (colon == std::string::npos) {
      return Err("no manifest in " + reference);
    }
    const std::string key = reference.substr(0, colon);
    const std::string id = reference.substr(colon + 1);
    auto m = manifests.find(key);
    if (m == manifests.end()) {
      return Err("no manifest " + key);
    }
    if (id == "default") {
      for (const std::string& member : m->second.default_set) {
        auto r = resolve(member.find(':') == std::string::npos ? key + ":" + member : member);
        if (!r.has_value()) {
          return r;
        }
      }
      return {};
    }
    auto p = m->second.permissions.find(id);
    if (p == m->second.permissions.end()) {
      return Err("no permission " + reference);
    }
    const std::string plugin = key.rfind("core:", 0) == 0 ? key.substr(5) : key;
    for (const std::string& c : p->second.allow_commands) {
      keys.insert("plugin:" + plugin + "|" + c);
    }
    return {};
  };
  for (const std::string& g : grant) {
    auto r = resolve(g);
    if (!r.has_value()) {
      return Err(r.error());
    }
  }
  return keys;
}

namespace {

bool context_matches(const GrantEntry& e, const PageOrigin& origin) {
  if (!e.remote_url) {
    return origin.local;
  }
  return !origin.local && glob_match(*e.remote_url, origin.url);
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& p : patterns) {
    if (glob_match(p, label)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Admitted, std::string> admit_call(const AccessList& acl, std::string_view cmd, const CallSite& from) {
  const bool needs_grant = cmd.rfind("plugin:", 0) == 0 || acl.app_manifest || !from.origin.local;
  if (!needs_grant) {
    return Admitted{};
  }
  const std::string refused = "Command " + std::string(cmd) + " not allowed by ACL";
  if (auto d = acl.denied.find(cmd); d != acl.denied.end()) {
    for (const GrantEntry& e : d->second) {
      if (context_matches(e, from.origin)) {
        return Err(refused);
      }
    }
  }
  Admitted kept;
  if (auto a = acl.allowed.find(cmd); a != acl.allowed.end()) {
    for (const GrantEntry& e : a->second) {
      if (context_matches(e, from.origin) &&
          (any_matches(e.webviews, from.webview) || any_matches(e.windows, from.window))) {
        kept.entries.push_back(&e);
      }
    }
  }
  if (kept.entries.empty()) {
    return Err(refused);
  }
  return kept;
}

Scope call_scopes(const AccessList& acl, const Admitted& admitted, std::string_view plugin) {
  Scope out;
  auto add = [&out](const Scope& s) {
    out.allow.insert(out.allow.end(), s.allow.begin(), s.allow.end());
    out.deny.insert(out.deny.end(), s.deny.begin(), s.deny.end());
  };
  for (const GrantEntry* e : admitted.entries) {
    if (e->scope) {
      if (auto s = acl.scopes.find(*e->scope); s != acl.scopes.end()) {
        add(s->second);
      }
    }
  }
  if (auto g = acl.global_scopes.find(plugin); g != acl.global_scopes.end()) {
    add(g->second);
  }
  return out;
}

}  // namespace orv::desktop
