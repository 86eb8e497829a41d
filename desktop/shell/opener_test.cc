/*
 * Checks which addresses the open_url command hands to a launcher and what it answers for the
 * others. The first test sends page calls through a plugin registry and compares both the reply
 * text and what a recording launcher received. The second calls url_admitted directly with a scope
 * built by hand, which brings in deny entries and entries that name an application.
 */
#include "desktop/shell/opener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::desktop {
namespace {

// Keeps the addresses it is given and starts nothing, so a test can tell a refused call (nothing
// kept) from an admitted one.
class RecordingLauncher final : public UrlLauncher {
 public:
  Result<void, std::string> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  // The table loop empties this before each case, because one launcher serves them all.
  std::vector<std::string> opened;
};

// Through the registry, so that the scope is the one the access list gives
// the call.
TEST(Opener, OpensOnlyWhatTheScopeAdmits) {
  auto launcher = std::make_shared<RecordingLauncher>();
  PluginRegistry r(nullptr);
  // The name given here is the part before the bar in "plugin:opener|open_url"; the handler
  // compares its command with plain "open_url".
  r.add("opener", opener_plugin(launcher));
  struct Case {
    const char* why;
    const char* payload;
    // The whole envelope as text, so key order and escaping count too.
    const char* want;
    bool opened;
  };
  // A refusal repeats the address. A line feed comes back escaped, while DEL and U+0085 come back
  // as raw bytes, so those two rows need ordinary literals. U+00A0 lies just past the C1 range:
  // its bytes are 0xC2 0xA0 and the check ends at 0x9F.
  const Case cases[] = {
      {"https opens", R"({"url":"https://x"})", R"({"ok":true,"value":null})", true},
      {"with null is without", R"({"url":"https://x/a?b","with":null})", R"({"ok":true,"value":null})", true},
      {"http is refused", R"({"url":"http://x"})", R"({"ok":false,"error":"Not allowed to open url http://x"})",
       false},
      {"mail is refused", R"({"url":"mailto:a@b"})", R"({"ok":false,"error":"Not allowed to open url mailto:a@b"})",
       false},
      {"phone is refused", R"({"url":"tel:1"})", R"({"ok":false,"error":"Not allowed to open url tel:1"})", false},
      {"files are refused", R"({"url":"file:///etc/passwd"})",
       R"({"ok":false,"error":"Not allowed to open url file:///etc/passwd"})", false},
      {"an application is never granted", R"({"url":"https://x","with":"firefox"})",
       R"({"ok":false,"error":"Not allowed to open url https://x with firefox"})", false},
      {"case matters in the scheme", R"({"url":"HTTPS://x"})",
       R"({"ok":false,"error":"Not allowed to open url HTTPS://x"})", false},
      {"leading space", R"({"url":" https://x"})", R"({"ok":false,"error":"Not allowed to open url  https://x"})",
       false},
      // A browser drops a line feed and a tab and escapes a space: the
      // scope would have been checked on another address.
      {"a line feed inside", R"({"url":"https://example.com/\nfile:///etc/passwd"})",
       R"({"ok":false,"error":"Not allowed to open url https://example.com/\nfile:///etc/passwd"})", false},
      {"a tab inside", R"({"url":"https://x/\ty"})", R"({"ok":false,"error":"Not allowed to open url https://x/\ty"})",
       false},
      {"a space inside", R"({"url":"https://x/a b"})",
       R"({"ok":false,"error":"Not allowed to open url https://x/a b"})", false},
      {"a trailing NUL", R"({"url":"https://x/\u0000"})",
       R"({"ok":false,"error":"Not allowed to open url https://x/\u0000"})", false},
      {"DEL", R"({"url":"https://x/\u007f"})", "{\"ok\":false,\"error\":\"Not allowed to open url https://x/\x7f\"}",
       false},
      {"a C1 control", R"({"url":"https://x/\u0085"})",
       "{\"ok\":false,\"error\":\"Not allowed to open url https://x/\xc2\x85\"}", false},
      {"other text beyond ASCII opens", R"({"url":"https://x/caf\u00e9?\u00a0"})", R"({"ok":true,"value":null})",
       true},
      {"no url", R"({})", R"({"ok":false,"error":"invalid args `url` for command `open_url`: expected a string"})",
       false},
      {"url not a text", R"({"url":1})",
       R"({"ok":false,"error":"invalid args `url` for command `open_url`: expected a string"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    launcher->opened.clear();
    std::optional<InvokeReply> got;
    r.dispatch(main_window_site(), "plugin:opener|open_url", c.payload, [&](InvokeReply reply) { got = reply; });
    // The reply must have come by the time dispatch returns. ASSERT leaves the test here, since
    // the next line reads the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(reply_envelope(*got), c.want);
    // Checked apart from the reply, so a call that opened the address and still answered with a
    // refusal would fail.
    EXPECT_EQ(launcher->opened.size(), c.opened ? 1u : 0u);
  }
  // The URL reaches the launcher as it was given, one argument.
  launcher->opened.clear();
  r.dispatch(main_window_site(), "plugin:opener|open_url", R"({"url":"https://x/$(touch%20y);z"})", [](InvokeReply) {});
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"https://x/$(touch%20y);z"});
}

TEST(Opener, ScopeRules) {
  // The allow list comes first, the deny list second.
  const Scope s{{UrlScopeEntry{"https://*", std::nullopt}, UrlScopeEntry{"http://*", std::string("viewer")}},
                {UrlScopeEntry{"https://blocked.example/*", std::nullopt}}};
  struct Case {
    const char* url;
    std::optional<std::string> with;
    bool admitted;
  };
  const Case cases[] = {
      {"https://a", std::nullopt, true},
      {"https://blocked.example/x", std::nullopt, false},  // deny first
      {"http://a", std::string("viewer"), true},            // the entry names this application
      {"http://a", std::string("other"), false},
      {"http://a", std::nullopt, false},
      {"https://a", std::string("viewer"), false},  // the https entry names none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_admitted(s, c.url, c.with), c.admitted);
  }
}

}  // namespace
}  // namespace orv::desktop
