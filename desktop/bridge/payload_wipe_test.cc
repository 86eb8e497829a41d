// The payload of a command that carries a password is zero once the
// command's task is over, watched through the global allocator.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge/bridge.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/state/testing/state_fixture.h"
#include "testing/free_probe.h"

namespace orv::desktop::bridge {
namespace {

using desktop::testing::config_for;
using desktop::testing::kIdA;
using desktop::testing::kUrlA;
using desktop::testing::StateWorld;

TEST(PayloadWipe, UnlockPasswordIsZeroAfterItsTask) {
  StateWorld w;
  ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
  w.create_vault();
  auto tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  std::optional<Bridge> bridge(std::in_place, w.state, tasks, nullptr, nullptr, nullptr);

  // Longer than a string's inline buffer, so the text lives in one heap
  // block that every move of the payload hands on.
  Payload payload(R"({"password":"a password long enough for the heap"})");
  ASSERT_GT(payload.text().size(), 32u);
  const void* block = payload.storage();
  orv::testing::clear_free_watches();
  orv::testing::FreeWatch& watched = orv::testing::watch_free(block, payload.text().size());

  const Reply r = bridge->invoke("unlock_vault", std::move(payload));
  EXPECT_FALSE(r.resolved);
  EXPECT_NE(r.json.find("\"kind\":\"wrong_password\""), std::string::npos) << r.json;

  // The task drops the payload after it answered; joining the pool's
  // workers waits for that.
  bridge.reset();
  tasks.reset();
  EXPECT_TRUE(watched.freed.load());
  EXPECT_TRUE(watched.zero_when_freed.load());
  orv::testing::clear_free_watches();
}

// Reading secrets out of a payload leaves no unwiped copy in freed memory:
// not from a text that grew while it was parsed, nor from a short text that
// a growing member list moved.
TEST(PayloadWipe, ReadSecretsLeaveNoCopyInFreedMemory) {
  struct Case {
    const char* why;
    std::string payload;
    std::vector<std::string> keys;
    std::string secret;
    bool readable = true;
  };
  const std::string long_secret(200, 'q');
  const std::vector<Case> cases = {
      {"a long password, grown while parsed", R"({"password":")" + long_secret + "\"}", {"password"}, long_secret},
      {"a long password after escapes", R"({"password":"\u00e9\n)" + long_secret + "\"}", {"password"}, long_secret},
      {"a short old password moved by the next member",
       R"({"oldPassword":"hunter2!","newPassword":"hunter3?","x":1,"y":2,"z":3})", {"oldPassword", "newPassword"},
       "hunter2!"},
      {"a short phrase word inside a list that grows",
       R"({"recoveryPhrase":"w","list":["s3cr3t-w0rd","a","b","c","d","e","f","g","h"]})", {"recoveryPhrase"},
       "s3cr3t-w0rd"},
      {"a password in text that fails to parse after it", R"({"password":")" + long_secret + R"(", oops})",
       {"password"}, long_secret, false},
      {"a short password in text that fails to parse after it", R"({"password":"hunter2!" "x"})", {"password"},
       "hunter2!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Only a part is searched for, without the first byte: a copy cut
    // short by a growth step is still a copy, and a moved-from text keeps
    // all but its first byte.
    const std::string needle = c.secret.substr(1, 24);
    orv::testing::watch_freed_text(needle);
    {
      Payload payload(c.payload);
      ArgReader reader("change_password", payload);
      for (const std::string& key : c.keys) {
        auto v = reader.get<dto::WipedText>(key);
        ASSERT_EQ(v.has_value(), c.readable) << (v ? "" : v.error());
      }
    }
    EXPECT_EQ(orv::testing::freed_text_count(), 0u);
    orv::testing::stop_watching_freed_text();
  }
}

}  // namespace
}  // namespace orv::desktop::bridge
