// The friend commands through the command bridge on the test relay: the
// page's records and errors exactly as the page receives them.
#include "desktop/commands/friends/friends.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

// Bob never answers, so the friendship stays a request from Alice throughout: outgoingPending
// until remove_friend withdraws it.
TEST(FriendCommands, AskListFindAndRemoveThroughTheBridge) {
  AdminWorld world;
  Desk& alice = world.owner;
  const std::string bob_hex = world.bob_identity;

  EXPECT_EQ(alice.call("list_friends"), "ok []");
  EXPECT_EQ(alice.call("find_user", R"({"username":"  nobody_here "})"), "ok null");
  // Spaces around the name and its case do not matter: " bob_1 " finds Bob_1. Searching with rfind
  // from position 0 matches only at the start, so the beginning of the answer is checked and the
  // other profile fields are left open.
  const std::string found = alice.call("find_user", R"({"username":" bob_1 "})");
  EXPECT_EQ(found.rfind(R"(ok {"identity":")" + bob_hex + R"(","username":"Bob_1")", 0), 0u)
      << found;
  // A malformed name is an error, while a well-formed name that nobody has is null.
  EXPECT_EQ(alice.call("find_user", R"({"username":"x"})"), "err " + kBadUsername);

  const std::string friend_json =
      R"({"identity":")" + bob_hex + R"(","username":"Bob_1","state":"outgoingPending"})";
  EXPECT_EQ(alice.call("send_friend_request", R"({"username":"bob_1"})"), "ok " + friend_json);
  EXPECT_EQ(alice.call("list_friends"), "ok [" + friend_json + "]");
  EXPECT_EQ(alice.call("send_friend_request", R"({"username":"Boss_1"})"), "err " + kBadUsername);
  // The one request between the two is Alice's own, and it is not hers to accept.
  EXPECT_EQ(
      alice.call("accept_friend_request", R"({"identity":")" + bob_hex + R"("})"),
      R"(err {"code":7,"kind":"invalid_input","message":"invalid friend request","field":null})");
  EXPECT_EQ(alice.call("accept_friend_request", R"({"identity":"abc"})"),
            R"(err {"code":7,"kind":"invalid_input","message":"invalid identity","field":null})");
  EXPECT_EQ(alice.call("remove_friend", R"({"identity":")" + bob_hex + R"("})"), "ok null");
  EXPECT_EQ(alice.call("list_friends"), "ok []");

  EXPECT_EQ(alice.call("lock_session"), "ok null");
  EXPECT_EQ(alice.call("list_friends"), "err " + kLocked);
  EXPECT_EQ(alice.call("find_user", R"({"username":"bob_1"})").rfind("ok {", 0), 0u)
      << "no unlock needed";
}

TEST(FriendCommands, NoRelayConfiguredComesFirst) {
  Desk bare;
  EXPECT_EQ(bare.call("list_friends"), "err " + kNotConfigured);
  // The same name gives kBadUsername on a configured desk above, so this answer shows that the
  // engine is looked for before the name is read.
  EXPECT_EQ(bare.call("find_user", R"({"username":"x"})"), "err " + kNotConfigured);
  EXPECT_EQ(bare.call("remove_friend", R"({"identity":"zz"})"), "err " + kNotConfigured);
}

}  // namespace
}  // namespace orv::desktop
