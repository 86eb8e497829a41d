/*
 * Decides whether a page may call a command, and gathers the scopes its handler then checks the
 * arguments against. The page's own list is built from a fixed table of keys, each granted to the
 * window label main. admit_call comes first and keeps the grants that fit the call; call_scopes
 * takes that result and joins the scopes those grants refer to with the plugin's global ones. Both
 * work on whatever list they are passed.
 */
#include "desktop/shell/permissions.h"

#include <array>

namespace orv::desktop {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one back-track point: the last "*" seen absorbs one more
  // character whenever the rest fails to match.
  size_t p = 0;
  size_t t = 0;
  // While this is npos no star has been seen, and a mismatch is final.
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    // Tested before equality: a star in the text would otherwise pair with the pattern's star as a
    // plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // With *ab on "aab", the star first takes nothing, a fits, then b fails against the second
      // a. resume becomes 1 and ab fits from there.
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so what is left of the pattern may only be stars: a* fits "a", a*b does
  // not.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

namespace {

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
    // Without a scope the opener would get no allow entry from this list, and url_admitted refuses
    // every address then.
    if (key == "plugin:opener|open_url") {
      entry.scope = kOpenUrlScope;
    }
    acl.allowed[std::string(key)].push_back(std::move(entry));
  }
  // The entry names no application, so a call that passes one is refused. The second, empty list
  // is the deny list.
  acl.scopes[kOpenUrlScope] = Scope{{UrlScopeEntry{"https://*", std::nullopt}}, {}};
  return acl;
}

}  // namespace

const AccessList& page_access_list() {
  // Built on the first call, once even if threads race to it, and kept until the program ends, so
  // pointers to its grants stay valid.
  static const AccessList acl = make_access_list();
  return acl;
}

namespace {

// A grant without remote_url fits local pages only. One with it fits remote pages only, so even
// the pattern * does not cover a local page.
bool context_matches(const GrantEntry& e, const PageOrigin& origin) {
  if (!e.remote_url) {
    return origin.local;
  }
  return !origin.local && glob_match(*e.remote_url, origin.url);
}

// An empty list matches nothing.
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
  // rfind from position 0 tests for the prefix at the start alone. A local page's command without
  // the prefix needs no grant unless app_manifest is set.
  const bool needs_grant = cmd.rfind("plugin:", 0) == 0 || acl.app_manifest || !from.origin.local;
  if (!needs_grant) {
    return Admitted{};
  }
  const std::string refused = "Command " + std::string(cmd) + " not allowed by ACL";
  // Denials come before grants and go by origin alone: one fitting entry refuses the call whatever
  // its window or webview.
  if (auto d = acl.denied.find(cmd); d != acl.denied.end()) {
    for (const GrantEntry& e : d->second) {
      if (context_matches(e, from.origin)) {
        return Err(refused);
      }
    }
  }
  Admitted kept;
  if (auto a = acl.allowed.find(cmd); a != acl.allowed.end()) {
    // Goes on after the first fit, because each grant may bring its own scope.
    for (const GrantEntry& e : a->second) {
      if (context_matches(e, from.origin) &&
          (any_matches(e.webviews, from.webview) || any_matches(e.windows, from.window))) {
        // Points into acl, so the list must stay in place and unchanged while the result is in
        // use.
        kept.entries.push_back(&e);
      }
    }
  }
  // A key with no grants and a key whose grants do not fit get the same refusal text.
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
  // Allow and deny entries of all kept grants end up in one scope, so in url_admitted a deny from
  // one grant outweighs an allow from another.
  for (const GrantEntry* e : admitted.entries) {
    if (e->scope) {
      // A scope number the table does not hold adds nothing.
      if (auto s = acl.scopes.find(*e->scope); s != acl.scopes.end()) {
        add(s->second);
      }
    }
  }
  // Added even when no grants were kept, as for a call that needed none.
  if (auto g = acl.global_scopes.find(plugin); g != acl.global_scopes.end()) {
    add(g->second);
  }
  return out;
}

}  // namespace orv::desktop
