// kick, ban and unban through the command bridge as the page sends them:
// argument refusals before any engine work, and the owner's moderation of
// identities the server's rules know only by key.
#include "desktop/commands/servers/moderation.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

// Answers are compared as whole text, so a change to the code, the wording or the field order
// fails these tests.
const std::string kNotPermitted =
    R"(err {"code":18,"kind":"not_permitted","message":"the server's rules do not allow this","field":null})";

std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

// The values are pasted into the JSON unescaped, which suits hex digits and plain letters; a quote
// or backslash would break the payload.
std::string args(const std::string& server, const std::string& member) {
  return R"({"server":")" + server + R"(","member":")" + member + "\"}";
}

TEST(ModerationCommands, ArgumentsAreReadServerFirstBeforeTheEngine) {
  const std::string server = std::string(32, 'a');
  const std::string member = std::string(64, 'b');
  struct Case {
    const char* why;
    std::string payload;
    std::string want;
  };
  // Each length case is one digit off, 31 for 32 and 63 or 65 for 64, so a parser that padded or
  // cut the text would fail here.
  const Case cases[] = {
      {"31 hex digits with a bad member: the server is named", args(std::string(31, 'a'), "x"), invalid("server")},
      {"a server that is not hex", args(std::string(31, 'a') + "g", member), invalid("server")},
      {"a member of 63 digits", args(server, std::string(63, 'b')), invalid("member")},
      {"a member of 65 digits", args(server, std::string(65, 'b')), invalid("member")},
  };
  // The bare desk has no relay configured and the world's owner has one; equal answers from both
  // show that the refusal does not depend on the engine.
  Desk bare;
  AdminWorld world;
  for (const char* command : {"kick", "ban", "unban"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.why);
      EXPECT_EQ(bare.call(command, c.payload), c.want);
      EXPECT_EQ(world.owner.call(command, c.payload), c.want);
    }
    SCOPED_TRACE(command);
    EXPECT_EQ(bare.call(command, args(server, member)), "err " + kNotConfigured) << "well formed, no relay";
    // An unknown server gets the same answer as a malformed one, so it is the bare desk's
    // not_configured that shows these arguments parsed.
    EXPECT_EQ(world.owner.call(command, args(server, member)), invalid("server")) << "a server this device lacks";
  }
}

TEST(ModerationCommands, TheOwnerModeratesByKey) {
  AdminWorld world;
  const std::string made = world.owner.call("create_server", R"({"name":"Guild"})");
  ASSERT_EQ(made.rfind("ok \"", 0), 0u) << made;
  // Strips the leading ok, space and quote (4 characters) and the closing quote: 5 in all, so a
  // 37-character answer leaves the 32-digit id.
  const std::string server = made.substr(4, made.size() - 5);
  const std::string bob = world.bob_identity;
  std::string upper_bob = bob;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper_bob) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* why;
    const char* command;
    std::string member;
    std::string want;
  };
  // The rows share one server and depend on their order: the ban is what makes the second ban and
  // the later kick fail, and the unban after them is what makes the last row fail. The ban is sent
  // in upper case and the rows after it in lower case, so they also show that both spellings mean
  // one identity.
  const Case cases[] = {
      {"kicking oneself", "kick", world.owner_identity, kNotPermitted},
      {"banning oneself", "ban", world.owner_identity, kNotPermitted},
      {"unbanning an identity that is not banned", "unban", bob, invalid("request")},
      {"kicking an identity in no group: the log advances", "kick", bob, "ok null"},
      {"banning one that never joined, in either case", "ban", upper_bob, "ok null"},
      {"a second ban", "ban", bob, invalid("request")},
      {"kicking a banned identity", "kick", bob, kNotPermitted},
      {"unbanning it", "unban", bob, "ok null"},
      {"and again", "unban", bob, invalid("request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(world.owner.call(c.command, args(server, c.member)), c.want);
  }
}

}  // namespace
}  // namespace orv::desktop
