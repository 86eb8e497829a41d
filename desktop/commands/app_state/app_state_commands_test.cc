/*
 * Checks the page key-value commands by calling them directly on a desktop state and comparing
 * their answers as JSON text. One fixture starts with an unlocked session for the storage rules
 * and the separation between identities. The last test starts from nothing and moves through the
 * states before unlocking, to pin which refusal comes first in each.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/records/base64.h"
#include "desktop/commands/app_state/app_state_commands.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

using testing::config_for;
using testing::kIdA;
using testing::kUrlA;
using testing::StateWorld;

// Base64 of n equal bytes, so n sets the decoded size, which the value limit is measured on:
// 65,536 bytes become 87,384 characters and are still accepted.
std::string b64(size_t n, uint8_t fill = 0x5a) { return records::base64_encode(Bytes(n, fill)); }

// reply renders a command's answer as the page would see it.
std::string reply(const Result<std::optional<std::string>, AppError>& r) {
  // An absent value renders as null without quotes and a stored empty value as a quoted empty
  // string, so the steps can tell the two apart.
  if (!r) return r.error().to_json();
  return *r ? "\"" + **r + "\"" : "null";
}
std::string reply(const Result<void, AppError>& r) { return r ? "null" : r.error().to_json(); }

// In both invalid_input answers the refused argument is named in the message alone; field stays
// null.
const std::string kInvalidKey = R"({"code":7,"kind":"invalid_input","message":"invalid key","field":null})";
const std::string kInvalidValue = R"({"code":7,"kind":"invalid_input","message":"invalid value","field":null})";
const std::string kLocked = R"({"code":3,"kind":"locked","message":"the vault is locked","field":null})";
const std::string kNoVault =
    R"({"code":1,"kind":"no_vault","message":"no account exists on this device","field":null})";
const std::string kNotConfigured =
    R"({"code":2001,"kind":"not_configured","message":"no relay is configured yet","field":null})";

struct Unlocked : ::testing::Test {
  // The configuration must be saved first, as without it the commands answer not_configured. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
    w.unlock(0);
  }
  StateWorld w;
};

TEST_F(Unlocked, Table) {
  DesktopState& s = *w.state;
  const std::string k128(128, 'k');
  const std::string k129(129, 'k');
  const std::string b6 = b64(6);
  struct Step {
    const char* why;
    std::function<std::string()> run;
    std::string want;
  };
  // The steps share one store and depend on their order: a read expects what the earlier puts and
  // deletes left. The 65,537-byte put uses a different fill, so the read after it would show even
  // a partial overwrite. In "e31=" the three characters carry 18 bits for two bytes, and the two
  // left over must be zero for strict decoding. The last read shows that none of the four
  // malformed puts created "x".
  const std::vector<Step> steps = {
      {"a key never stored reads null", [&] { return reply(app_state_get(s, "prefs")); }, "null"},
      {"deleting it is fine", [&] { return reply(app_state_delete(s, "prefs")); }, "null"},
      {"put", [&] { return reply(app_state_put(s, "prefs", b6)); }, "null"},
      {"get gives the same text", [&] { return reply(app_state_get(s, "prefs")); }, "\"" + b6 + "\""},
      {"the later put wins", [&] { return reply(app_state_put(s, "prefs", "e30=")); }, "null"},
      {"get the later value", [&] { return reply(app_state_get(s, "prefs")); }, "\"e30=\""},
      {"an empty value", [&] { return reply(app_state_put(s, "empty", "")); }, "null"},
      {"reads back empty", [&] { return reply(app_state_get(s, "empty")); }, "\"\""},
      {"delete", [&] { return reply(app_state_delete(s, "prefs")); }, "null"},
      {"then null", [&] { return reply(app_state_get(s, "prefs")); }, "null"},
      {"a 128-byte key", [&] { return reply(app_state_put(s, k128, b6)); }, "null"},
      {"reads back", [&] { return reply(app_state_get(s, k128)); }, "\"" + b6 + "\""},
      {"a 129-byte key: put", [&] { return reply(app_state_put(s, k129, b6)); }, kInvalidKey},
      {"a 129-byte key: get", [&] { return reply(app_state_get(s, k129)); }, kInvalidKey},
      {"a 129-byte key: delete", [&] { return reply(app_state_delete(s, k129)); }, kInvalidKey},
      {"a value of 65,536 bytes", [&] { return reply(app_state_put(s, "big", b64(65536))); }, "null"},
      {"reads back whole", [&] { return reply(app_state_get(s, "big")); }, "\"" + b64(65536) + "\""},
      {"65,537 bytes", [&] { return reply(app_state_put(s, "big", b64(65537, 1))); }, kInvalidValue},
      {"the refused put changed nothing", [&] { return reply(app_state_get(s, "big")); }, "\"" + b64(65536) + "\""},
      {"padding missing", [&] { return reply(app_state_put(s, "x", "e30")); }, kInvalidValue},
      {"url-safe alphabet", [&] { return reply(app_state_put(s, "x", "-_-_")); }, kInvalidValue},
      {"white space", [&] { return reply(app_state_put(s, "x", "e30= ")); }, kInvalidValue},
      {"spare bits set", [&] { return reply(app_state_put(s, "x", "e31=")); }, kInvalidValue},
      {"nothing stored by the refusals", [&] { return reply(app_state_get(s, "x")); }, "null"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    // The lambda runs here, not when the table is built, so each command sees the effects of the
    // steps before it. EXPECT lets the loop go on after a mismatch, and later steps may then fail
    // as a consequence.
    EXPECT_EQ(step.run(), step.want);
  }
}

// The same key is written under two identities; returning to the first must give its own value,
// not the later one.
TEST_F(Unlocked, EntriesFollowTheIdentity) {
  DesktopState& s = *w.state;
  ASSERT_EQ(reply(app_state_put(s, "prefs", "aWQw")), "null");
  w.unlock(1);  // as an identity switch leaves the session
  EXPECT_EQ(reply(app_state_get(s, "prefs")), "null");
  ASSERT_EQ(reply(app_state_put(s, "prefs", "aWQx")), "null");
  w.unlock(0);
  EXPECT_EQ(reply(app_state_get(s, "prefs")), "\"aWQw\"");
}

// Each stage removes one obstacle and repeats the same calls, so the refusal moves from
// not_configured to no_vault to locked. The put with missing padding gets the same invalid value
// answer at all three stages, because decoding comes before the engine is taken.
TEST(AppStateCommands, WithoutAnUnlockedSession) {
  StateWorld w;
  DesktopState& s = *w.state;
  // Before any configuration: not_configured, except an undecodable value.
  EXPECT_EQ(reply(app_state_get(s, "k")), kNotConfigured);
  EXPECT_EQ(reply(app_state_put(s, "k", "e30=")), kNotConfigured);
  EXPECT_EQ(reply(app_state_delete(s, "k")), kNotConfigured);
  EXPECT_EQ(reply(app_state_put(s, "k", "e30")), kInvalidValue);

  ASSERT_TRUE(save_config(s, config_for(kUrlA, kIdA)).has_value());
  EXPECT_EQ(reply(app_state_get(s, "k")), kNoVault);
  EXPECT_EQ(reply(app_state_put(s, "k", "e30=")), kNoVault);
  EXPECT_EQ(reply(app_state_delete(s, "k")), kNoVault);
  EXPECT_EQ(reply(app_state_put(s, "k", "e30")), kInvalidValue);

  // Creating the vault does not unlock it here, so the answers change to locked rather than to
  // stored values.
  w.create_vault();
  EXPECT_EQ(reply(app_state_get(s, "k")), kLocked);
  EXPECT_EQ(reply(app_state_put(s, "k", "e30=")), kLocked);
  EXPECT_EQ(reply(app_state_delete(s, "k")), kLocked);
  EXPECT_EQ(reply(app_state_put(s, "k", "e30")), kInvalidValue);
  // Even an over-long key reads "locked": nothing is looked at before the
  // session.
  EXPECT_EQ(reply(app_state_get(s, std::string(129, 'k'))), kLocked);
}

}  // namespace
}  // namespace orv::desktop
