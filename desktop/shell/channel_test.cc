/*
 * Checks on a single thread which JSON texts yield a channel id, and that a channel numbers its
 * records and closes once.
 */
#include "desktop/shell/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::desktop {
namespace {

TEST(ChannelIdOf, Table) {
  struct Case {
    const char* why;
    const char* json;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"a channel", R"({"__orvaneChannel":3})", 3},
      {"zero", R"({"__orvaneChannel":0})", 0},
      {"a negative id", R"({"__orvaneChannel":-1})", std::nullopt},
      {"a fraction", R"({"__orvaneChannel":1.5})", std::nullopt},
      {"a text id", R"({"__orvaneChannel":"3"})", std::nullopt},
      {"another member beside it", R"({"__orvaneChannel":3,"x":1})", std::nullopt},
      {"a plain object", R"({"id":3})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(channel_id_of(c.json), c.want);
  }
}

TEST(PageChannel, RecordsAndEnd) {
  std::vector<std::string> posted;
  // The poster runs inside send and end, so posted is already filled when they return.
  PageChannel ch(2, [&](uint64_t, std::string r) { posted.push_back(std::move(r)); });
  EXPECT_TRUE(ch.send(R"({"a":1})"));
  ch.end();
  // The second end must post nothing and the later send must be refused: posted then holds just
  // index 0 for the message and index 1 for the end.
  ch.end();
  EXPECT_FALSE(ch.send("2"));
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"index":0,"message":{"a":1}})", R"({"index":1,"end":true})"}));
}

}  // namespace
}  // namespace orv::desktop
