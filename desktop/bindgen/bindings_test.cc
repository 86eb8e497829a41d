#include "desktop/bindgen/bindings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::desktop::bindgen {
namespace {

// The committed bindings are what the page compiles against; they must be
// exactly what the records' declarations give today.
TEST(PageBindings, CommittedFileMatchesTheGenerator) {
  auto text = page_bindings();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string path = std::string(ORVANE_SOURCE_DIR) + "/page/src/generated/bindings.ts";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), *text)
      << "page/src/generated/bindings.ts is stale: rebuild the target page_bindings and commit it";
}

// The catalogue the page's tests read: every command once, in catalogue
// order, each with the argument keys the bridge reads, in their order.
TEST(CommandCatalogue, ListsEveryCommandWithItsKeys) {
  auto text = command_catalogue_json();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\n');
  const nlohmann::json list = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(list.is_array()) << *text;
  ASSERT_EQ(list.size(), 107u);
  EXPECT_EQ(list.front(), nlohmann::json::parse(R"({"name":"get_config","args":[]})"));
  EXPECT_EQ(list.back(), nlohmann::json::parse(R"({"name":"app_state_delete","args":["key"]})"));
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"sign_up", {"accountName", "username", "password"}},  // several keys keep their order
      {"reset_password_with_phrase", {"accountName", "recoveryPhrase", "newPassword"}},  // camelCase keys
      {"choose_account_name", {"accountName", "password"}},  // a secret after a plain text
      {"send_message", {"room", "text", "replyTo"}},  // an optional argument is still listed
      {"set_tray_state", {"unread", "locked"}},       // a command that answers at once
      {"lock_session", {}},                           // host-side parameters publish nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = std::find_if(list.begin(), list.end(), [&](const nlohmann::json& e) { return e["name"] == row.name; });
    ASSERT_NE(found, list.end());
    EXPECT_EQ((*found)["args"].get<std::vector<std::string>>(), row.args);
  }
}

}  // namespace
}  // namespace orv::desktop::bindgen
