#include "desktop/shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace orv::desktop {
namespace {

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
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

TEST(AccessList, ShapeOfTheGrant) {
  const AccessList& acl = page_access_list();
  EXPECT_EQ(acl.allowed.size(), 100u);
  EXPECT_EQ(acl.denied.size(), 0u);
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
    EXPECT_EQ(entries[0].scope.has_value(), key == "plugin:opener|open_url");
  }
}

// The access list is the grant resolved through the manifests; a key
// typed into one and not the other shows up here.
TEST(AccessList, IsTheGrantExpandedThroughTheManifests) {
  const auto& manifests = permission_manifests();
  std::vector<std::string> keys;
  for (const auto& [k, m] : manifests) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                            "opener", "process", "updater"}));
  size_t permissions = 0;
  for (const auto& [k, m] : manifests) {
    permissions += m.permissions.size();
    EXPECT_FALSE(m.default_set.empty()) << k;
  }
  EXPECT_EQ(permissions, 359u);
  EXPECT_EQ(manifests.at("core:window").permissions.size(), 158u);
  EXPECT_EQ(manifests.at("core:app").permissions.size(), 32u);
  EXPECT_EQ(manifests.at("core:webview").permissions.size(), 36u);
  EXPECT_EQ(manifests.at("dialog").permissions.size(), 10u);
  EXPECT_EQ(manifests.at("opener").permissions.size(), 7u);

  auto expanded = expand_grant(page_grant(), manifests);
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  std::set<std::string> listed;
  for (const auto& [key, entries] : page_access_list().allowed) listed.insert(key);
  EXPECT_EQ(expanded.value(), listed);

  // The dialog's default set would also allow the message box; the grant
  // takes only open and save.
  auto with_default = expand_grant({"dialog:default"}, manifests);
  ASSERT_TRUE(with_default.has_value());
  EXPECT_TRUE(with_default.value().count("plugin:dialog|message"));
  EXPECT_FALSE(listed.count("plugin:dialog|message"));

  // ask and confirm are the message box.
  auto ask = expand_grant({"dialog:allow-ask", "dialog:allow-confirm"}, manifests);
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(ask.value(), (std::set<std::string>{"plugin:dialog|message"}));
  EXPECT_FALSE(expand_grant({"dialog:allow-nothing"}, manifests).has_value());
}

TEST(AccessList, DefaultUrlsAreWiderThanTheGrantedScope) {
  const Permission& p = permission_manifests().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(p.allow_commands.empty());
  ASSERT_TRUE(p.scope_allow.has_value());
  EXPECT_EQ(p.scope_allow->size(), 4u);
  EXPECT_FALSE(p.scope_deny.has_value());
}

TEST(Admission, ScopesFollowTheKeptEntries) {
  const AccessList& acl = page_access_list();
  const CallSite main{"main", "main", PageOrigin{true, ""}};
  auto open_url = admit_call(acl, "plugin:opener|open_url", main);
  ASSERT_TRUE(open_url.has_value());
  EXPECT_EQ(call_scopes(acl, open_url.value(), "opener").allow.size(), 1u);
  auto dialog = admit_call(acl, "plugin:dialog|open", main);
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(call_scopes(acl, dialog.value(), "dialog"), Scope{});
  // A webview pattern alone admits too.
  AccessList by_webview;
  by_webview.allowed["plugin:x|y"].push_back(GrantEntry{{}, {"pane-*"}, std::nullopt, std::nullopt});
  EXPECT_TRUE(admit_call(by_webview, "plugin:x|y", CallSite{"w", "pane-1", PageOrigin{}}).has_value());
  EXPECT_FALSE(admit_call(by_webview, "plugin:x|y", CallSite{"w", "side", PageOrigin{}}).has_value());
  // A denied entry wins over an allowed one.
  by_webview.denied["plugin:x|y"].push_back(GrantEntry{{"*"}, {}, std::nullopt, std::nullopt});
  EXPECT_FALSE(admit_call(by_webview, "plugin:x|y", CallSite{"w", "pane-1", PageOrigin{}}).has_value());
  // A remote grant admits only a page whose URL matches it.
  AccessList remote;
  remote.allowed["send_message"].push_back(GrantEntry{{"main"}, {}, "https://ok.example/*", std::nullopt});
  EXPECT_TRUE(admit_call(remote, "send_message", CallSite{"main", "main", PageOrigin{false, "https://ok.example/a"}})
                  .has_value());
  EXPECT_FALSE(admit_call(remote, "send_message", CallSite{"main", "main", PageOrigin{false, "https://no.example/"}})
                   .has_value());
  EXPECT_FALSE(admit_call(remote, "plugin:x|y", CallSite{"main", "main", PageOrigin{true, ""}}).has_value());
}

}  // namespace
}  // namespace orv::desktop
