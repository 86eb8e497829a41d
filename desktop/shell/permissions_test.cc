/*
 * Checks the glob matcher and then the admission path from a command key and call site to the kept
 * grant entries and their scopes. One hand-written table of plugin commands is compared with the
 * built access list in both directions, so a grant added to or dropped from either side alone
 * fails. The last test builds small access lists of its own for rules the real grant does not use,
 * such as webview patterns, denied entries and remote pages.
 */
#include "desktop/shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bindings/catalogue.h"

namespace orv::desktop {
namespace {

// Each row is tried as a whole-text match. With "a*b*c", the text "aXbYbZc" matches although "b"
// occurs twice, because a star may run over a further "b"; "aXbYbZ" fails since nothing is left to
// match the closing "c".
TEST(Glob, WholeTextCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"https://*", "https://x", true},
      {"https://*", "https://x/a/b?c#d", true},  // "*" crosses "/"
      {"https://*", "https://", true},
      {"https://*", "http://x", false},
      {"https://*", "HTTPS://x", false},
      {"https://*", " https://x", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*.example", "a.b.example", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    // The trace names the failing pair, as the expectation alone would show just two booleans.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

// Every command key the page can name, and who may call it. The platform
// commands are listed by plugin: the granted ones, then those that exist in
// the plugin and are refused to every page.
struct PluginKeys {
  // A plugin may have more than one row: "dialog" comes back near the end of the table with
  // misspelt and empty command names.
  std::string_view plugin;
  std::vector<std::string_view> granted;
  std::vector<std::string_view> refused;
};

// Built on the first call and shared by reference afterwards. The granted names add up to 100 (8
// for app, 4 for event, 5 for image, 22 for menu and so on), the number the tests below expect, so
// a changed grant needs this table and both counts changed together.
const std::vector<PluginKeys>& platform_keys() {
  static const std::vector<PluginKeys> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "webkitgtk_version"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
        "unmaximize", "unminimize"}},
      {"dialog", {"open", "save"}, {"message", "ask", "confirm"}},
      {"opener", {"open_url"}, {"open_path", "reveal_item_in_dir"}},
      {"process", {"restart"}, {"exit"}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      // Names no plugin has.
      {"nope", {}, {"x"}},
      {"dialog", {}, {"Open", "open ", ""}},
  };
  return table;
}

// Walks the table from four call sites. A granted key must pass from the main window's local page
// alone, and a refused key must fail there too.
TEST(Admission, WhoMayCallEachCommand) {
  const AccessList& acl = page_access_list();
  const CallSite main{"main", "main", PageOrigin{true, ""}};
  const CallSite other_window{"settings", "settings", PageOrigin{true, ""}};
  // Differs from the granted label in case only, which shows that labels are compared
  // case-sensitively.
  const CallSite cased_window{"Main", "Main", PageOrigin{true, ""}};
  // Window and webview are the same as in the admitted site, so a refusal here can come only from
  // the page's origin.
  const CallSite remote{"main", "main", PageOrigin{false, "https://orvane.example/index.html"}};
  // Tests the exact error text as well as the refusal, so a call that fails with another message
  // does not count as refused.
  const auto refused = [&](std::string_view key, const CallSite& from) {
    auto r = admit_call(acl, key, from);
    return !r.has_value() && r.error() == "Command " + std::string(key) + " not allowed by ACL";
  };
  // Collects the full keys from the table for the comparison with the access list after the loop.
  std::set<std::string> granted;
  for (const PluginKeys& p : platform_keys()) {
    for (std::string_view c : p.granted) {
      const std::string key = "plugin:" + std::string(p.plugin) + "|" + std::string(c);
      SCOPED_TRACE(key);
      granted.insert(key);
      auto from_main = admit_call(acl, key, main);
      // Asserted rather than expected, because the next lines read through the result.
      ASSERT_TRUE(from_main.has_value());
      ASSERT_EQ(from_main->entries.size(), 1u);
      // Only open_url carries a scope, with a single allow entry; for the other granted commands
      // the combined allow list is empty.
      EXPECT_EQ(call_scopes(acl, *from_main, p.plugin).allow.size(), key == "plugin:opener|open_url" ? 1u : 0u);
      EXPECT_TRUE(refused(key, other_window));
      EXPECT_TRUE(refused(key, cased_window));
      EXPECT_TRUE(refused(key, remote));
    }
    for (std::string_view c : p.refused) {
      const std::string key = "plugin:" + std::string(p.plugin) + "|" + std::string(c);
      SCOPED_TRACE(key);
      for (const CallSite* from : {&main, &other_window, &remote}) EXPECT_TRUE(refused(key, *from));
    }
  }
  // A set drops repeats, so a key listed twice in the table would bring this below 100.
  EXPECT_EQ(granted.size(), 100u);
  std::set<std::string> listed;
  for (const auto& [key, entries] : acl.allowed) listed.insert(key);
  // The loop above shows that each table key is granted; equality also shows that the access list
  // grants nothing the table leaves out.
  EXPECT_EQ(listed, granted);
  // Malformed keys: no command part, no separator, an empty plugin name and a second separator.
  // They are refused even to the page that holds the grants.
  for (std::string_view key : {"plugin:", "plugin:dialog", "plugin:|open", "plugin:dialog|open|x"}) {
    EXPECT_TRUE(refused(key, main)) << key;
  }

  // The application's own commands pass from any local page without the
  // list, and from no remote page.
  for (std::string_view name : bindings::command_names()) {
    SCOPED_TRACE(name);
    for (const CallSite* from : {&main, &other_window}) {
      auto r = admit_call(acl, name, *from);
      ASSERT_TRUE(r.has_value());
      // No entries means that the call was admitted without a grant, so there is no scope to
      // collect from entries either.
      EXPECT_TRUE(r->entries.empty());
    }
    EXPECT_TRUE(refused(name, remote));
  }
  // Admission does not ask whether an application command exists. A local page gets past it with
  // an unknown name, so the name has to be resolved at dispatch.
  EXPECT_TRUE(admit_call(acl, "no_such_command", main).has_value());
  EXPECT_TRUE(refused("no_such_command", remote));
}

// Pins the resolved data itself, where the test above pins its effect: one entry for each key,
// bound to the window label "main", for local pages, with no webview patterns and no denials.
TEST(AccessList, ShapeOfTheGrant) {
  const AccessList& acl = page_access_list();
  EXPECT_EQ(acl.allowed.size(), 100u);
  EXPECT_EQ(acl.denied.size(), 0u);
  // Asserted first, since begin() is dereferenced next and an empty map has no first element.
  ASSERT_EQ(acl.scopes.size(), 1u);
  EXPECT_EQ(acl.scopes.begin()->first, 1u);
  EXPECT_EQ(acl.scopes.begin()->second, (Scope{{UrlScopeEntry{"https://*", std::nullopt}}, {}}));
  EXPECT_TRUE(acl.global_scopes.empty());
  EXPECT_FALSE(acl.app_manifest);
  for (const auto& [key, entries] : acl.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_FALSE(entries[0].remote_url.has_value());
    // Entries point to a scope by its id, and only the open_url entry has one.
    EXPECT_EQ(entries[0].scope.has_value(), key == "plugin:opener|open_url");
  }
}

// Follows scopes from the admitted entries, then changes one thing at a time in hand-made access
// lists.
TEST(Admission, ScopesFollowTheKeptEntries) {
  const AccessList& acl = page_access_list();
  const CallSite main{"main", "main", PageOrigin{true, ""}};
  auto open_url = admit_call(acl, "plugin:opener|open_url", main);
  ASSERT_TRUE(open_url.has_value());
  EXPECT_EQ(call_scopes(acl, open_url.value(), "opener").allow.size(), 1u);
  auto dialog = admit_call(acl, "plugin:dialog|open", main);
  ASSERT_TRUE(dialog.has_value());
  // The dialog entry has no scope and the list has no global scopes, so both the allow and the
  // deny list come back empty.
  EXPECT_EQ(call_scopes(acl, dialog.value(), "dialog"), Scope{});
  // A webview pattern alone admits too.
  AccessList by_webview;
  // The window list is empty and the calls come from window "w", so only the webview glob can
  // admit: "pane-1" matches "pane-*" and "side" does not.
  by_webview.allowed["plugin:x|y"].push_back(GrantEntry{{}, {"pane-*"}, std::nullopt, std::nullopt});
  EXPECT_TRUE(admit_call(by_webview, "plugin:x|y", CallSite{"w", "pane-1", PageOrigin{}}).has_value());
  EXPECT_FALSE(admit_call(by_webview, "plugin:x|y", CallSite{"w", "side", PageOrigin{}}).has_value());
  // A denied entry wins over an allowed one.
  by_webview.denied["plugin:x|y"].push_back(GrantEntry{{"*"}, {}, std::nullopt, std::nullopt});
  // The same call passed three lines of calls earlier; the denied entry for windows "*" is the
  // only difference.
  EXPECT_FALSE(admit_call(by_webview, "plugin:x|y", CallSite{"w", "pane-1", PageOrigin{}}).has_value());
  // A remote grant admits only a page whose URL matches it.
  AccessList remote;
  // An application command has no plugin prefix. Local pages need no grant for it here, but a
  // remote page does, and the URL glob then decides.
  remote.allowed["send_message"].push_back(GrantEntry{{"main"}, {}, "https://ok.example/*", std::nullopt});
  EXPECT_TRUE(admit_call(remote, "send_message", CallSite{"main", "main", PageOrigin{false, "https://ok.example/a"}})
                  .has_value());
  EXPECT_FALSE(admit_call(remote, "send_message", CallSite{"main", "main", PageOrigin{false, "https://no.example/"}})
                   .has_value());
  // This list has no entry for the key, so a local page in the main window is refused as well.
  EXPECT_FALSE(admit_call(remote, "plugin:x|y", CallSite{"main", "main", PageOrigin{true, ""}}).has_value());
}

}  // namespace
}  // namespace orv::desktop
