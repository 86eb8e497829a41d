// The server view and the commands that change a server's rules, through
// the command bridge on the test relay as the page sends them: argument
// refusals before any engine work, the state machine's edge cases, and
// server_state's replies to the server kinds and states a device can hold.
#include "desktop/commands/servers/channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/servers/permissions.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

// The error body without the leading "err ", which a test adds itself; invalid below already
// includes it.
const std::string kNotPermitted =
    R"({"code":18,"kind":"not_permitted","message":"the server's rules do not allow this","field":null})";

// The whole reply for a refused argument. The name of the argument is inside the message, while
// the "field" member stays null. The name "request" stands for refusals that come from the
// engine's rules, not from parsing.
std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// answered_id is the id in an "ok \"...\"" reply, or the reply itself.
std::string answered_id(const std::string& reply) {
  // For a 32-digit id the reply has 37 characters: four before the id and a closing quote after
  // it, so substr(4, 32) is the id. The size test keeps size - 5 from wrapping. Handing back any
  // other reply unchanged makes a later length check fail with the error text in view.
  if (reply.rfind("ok \"", 0) != 0 || reply.size() < 5) return reply;
  return reply.substr(4, reply.size() - 5);
}

// One digit short of an id, to test the length check.
const std::string kServer31 = std::string(31, 'a');
// Well formed but belonging to nothing on the server, so it passes parsing and is refused later,
// by the engine.
const std::string kId32 = std::string(32, 'a');
const std::string kKey64 = std::string(64, 'b');
// Ids of built-in roles, the same on a fresh server each time; view_json lists them with their
// names and bits.
const std::string kMemberRole = "00000000000000000000000000000004";
const std::string kOwnerRole = "00000000000000000000000000000001";
const std::string kAdminRole = "00000000000000000000000000000002";

// One call through the bridge and the complete reply it must give. The payload is an owned string
// because most cases join it from parts at run time.
struct ArgCase {
  const char* command;
  std::string payload;
  std::string expected;
};

// Refusals of the arguments come before the engine is looked at: a desk
// with no relay configured answers them alike.
TEST(ServerRuleCommands, MalformedArgumentsAreRefusedBeforeTheEngine) {
  const std::string s = kId32;
  // Cases with two bad arguments pin the order of the checks: a bad server wins over a bad parent,
  // over 256 as permissions and over a short blob, and a bad channel wins over a bad deny set. The
  // member case gives 32 digits where 64 are needed, and the last emoji id has the right length
  // but ends in a letter that is not hex.
  const ArgCase cases[] = {
      {"server_state", R"({"server":"xyz"})", invalid("server")},
      {"server_emoji", R"({"server":")" + kServer31 + R"("})", invalid("server")},
      {"rename_channel", R"({"server":")" + kServer31 + R"(","channel":"q","name":"n"})", invalid("server")},
      {"rename_channel", R"({"server":")" + s + R"(","channel":"q","name":"n"})", invalid("channel")},
      {"delete_channel", R"({"server":")" + s + R"(","channel":")" + kServer31 + R"("})", invalid("channel")},
      {"create_channel",
       R"({"server":")" + s + R"(","name":"n","kind":"text","isPrivate":false,"parent":"12"})", invalid("parent")},
      {"create_channel", R"({"server":"12","name":"n","kind":"text","isPrivate":false,"parent":"12"})",
       invalid("server")},
      {"create_role", R"({"server":")" + s + R"(","name":"r","permissions":256})", invalid("permissions")},
      {"create_role", R"({"server":"zz","name":"r","permissions":256})", invalid("server")},
      {"set_role_permissions", R"({"server":")" + s + R"(","role":"r","permissions":1})", invalid("role")},
      {"set_role_permissions", R"({"server":")" + s + R"(","role":")" + s + R"(","permissions":4096})",
       invalid("permissions")},
      {"assign_role", R"({"server":")" + s + R"(","member":")" + s + R"(","role":")" + s + R"("})",
       invalid("member")},
      {"unassign_role", R"({"server":")" + s + R"(","member":")" + kKey64 + R"(","role":"0"})", invalid("role")},
      {"set_override",
       R"({"server":")" + s + R"(","channel":")" + s + R"(","role":")" + s + R"(","allow":256,"deny":0})",
       invalid("permissions")},
      {"set_override",
       R"({"server":")" + s + R"(","channel":")" + s + R"(","role":")" + s + R"(","allow":0,"deny":256})",
       invalid("permissions")},
      {"set_override", R"({"server":")" + s + R"(","channel":"c","role":")" + s + R"(","allow":0,"deny":256})",
       invalid("channel")},
      {"add_emoji",
       R"({"server":")" + s + R"(","name":"e","animated":false,"sticker":false,"blob":")" + std::string(63, 'c') +
           R"("})",
       invalid("emoji image")},
      {"add_emoji",
       R"({"server":"s","name":"e","animated":false,"sticker":false,"blob":")" + std::string(63, 'c') + R"("})",
       invalid("server")},
      {"remove_emoji", R"({"server":")" + s + R"(","emoji":")" + std::string(33, 'd') + R"("})", invalid("emoji")},
      {"remove_emoji", R"({"server":")" + s + R"(","emoji":")" + std::string(31, 'd') + R"(g"})", invalid("emoji")},
  };
  // This desk has no relay, while the owner's desk in the world has one. Running the same table on
  // both shows that the refusals do not depend on the engine.
  Desk bare;
  AdminWorld world;
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(bare.call(c.command, c.payload), c.expected);
    EXPECT_EQ(world.owner.call(c.command, c.payload), c.expected);
  }
  // Well-formed arguments on a desk without a relay reach the engine
  // handle: 255 is a valid bit set.
  EXPECT_EQ(bare.call("create_role", R"({"server":")" + s + R"(","name":"r","permissions":255})"),
            "err " + kNotConfigured);
  // This call carries no arguments that could be refused, so the missing relay is what it reports.
  EXPECT_EQ(bare.call("servers"), "err " + kNotConfigured);
}

// ServerDesk: the owner's desk with one server made through the bridge.
struct ServerDesk {
  // EXPECT is used since googletest's ASSERT macros return from the function and cannot be used in
  // a constructor. A failed creation leaves the error reply in server, and the check prints it.
  ServerDesk() {
    server = answered_id(world.owner.call("create_server", R"({"name":"Guild"})"));
    EXPECT_EQ(server.size(), 32u) << server;
  }
  std::string call(const char* command, const std::string& payload) { return world.owner.call(command, payload); }
  // The rest must be empty or start with a comma, as it is placed right after the server's value:
  // an empty one gives an object with the server alone.
  std::string with_server(const std::string& rest) const { return R"({"server":")" + server + "\"" + rest + "}"; }

  // session runs f with the owner's engine session.
  template <typename F>
  auto session(F&& f) {
    // The order of these locals matters: they are destroyed in reverse, so the lock is released
    // while the engine handle is still held. The function f runs under the session lock, which the
    // rule commands also take, so it should work on the session it is given and not call the
    // bridge. The auto return type hands back a copy, not a reference into the session.
    auto engine = current_engine(*world.owner.w.state);
    EXPECT_TRUE(engine.has_value());
    auto guard = (*engine)->lock_session();
    auto s = (*engine)->unlocked_session(guard);
    EXPECT_TRUE(s.has_value());
    return f(**engine, **s);
  }

  AdminWorld world;
  std::string server;
};

TEST(ServerRuleCommands, RolesThroughTheBridge) {
  ServerDesk d;
  const std::string bob = d.world.bob_identity;
  // Upper-case ids are taken; the answered id is lower case.
  const std::string role = answered_id(
      d.call("create_role", R"({"server":")" + upper(d.server) + R"(","name":"Crew","permissions":255})"));
  ASSERT_EQ(role.size(), 32u) << role;
  // Parsing and printing the id again gives lower case, so the two are equal only if the answered
  // id was in lower case already.
  EXPECT_EQ(role, records::hex16_string(*records::parse_hex16(role)));
  // Role names need not be unique; the second Crew gets an id of its own. It also counts towards
  // the cap tested at the end.
  const std::string twin = answered_id(d.call("create_role", d.with_server(R"(,"name":"Crew","permissions":7)")));
  EXPECT_NE(twin, role);

  // The cases share one server and run in order, so later ones rest on earlier ones: the second
  // grant of Admin to bob is refused because he has it by then, and its removal works for the same
  // reason. Role 3 is built in and its permissions cannot be changed, and the Member role cannot
  // be handed out. In the raw string a\nb is a JSON escape, which becomes a real newline in the
  // name.
  const ArgCase cases[] = {
      {"create_role", d.with_server(R"(,"name":"","permissions":1)"), invalid("request")},
      {"create_role", d.with_server(R"(,"name":")" + std::string(101, 'r') + R"(","permissions":1)"),
       invalid("request")},
      {"create_role", d.with_server(R"(,"name":"a\nb","permissions":1)"), invalid("request")},
      {"set_role_permissions", d.with_server(R"(,"role":"00000000000000000000000000000003","permissions":1)"),
       invalid("request")},
      {"set_role_permissions", d.with_server(R"(,"role":")" + upper(role) + R"(","permissions":3)"), "ok null"},
      {"assign_role", d.with_server(R"(,"member":")" + bob + R"(","role":")" + kMemberRole + "\""), invalid("request")},
      // The Owner role is given to a co-owner, by an owner who holds every bit.
      {"assign_role", d.with_server(R"(,"member":")" + bob + R"(","role":")" + kOwnerRole + "\""), "ok null"},
      {"assign_role", d.with_server(R"(,"member":")" + d.world.owner_identity + R"(","role":")" + kAdminRole + "\""),
       "err " + kNotPermitted},
      {"assign_role", d.with_server(R"(,"member":")" + upper(bob) + R"(","role":")" + kAdminRole + "\""), "ok null"},
      {"assign_role", d.with_server(R"(,"member":")" + bob + R"(","role":")" + kAdminRole + "\""), invalid("request")},
      {"unassign_role", d.with_server(R"(,"member":")" + bob + R"(","role":")" + role + "\""), invalid("request")},
      {"unassign_role", d.with_server(R"(,"member":")" + bob + R"(","role":")" + kAdminRole + "\""), "ok null"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(d.call(c.command, c.payload), c.expected);
  }
  // A name of exactly 100 bytes, multi-byte characters counted in bytes.
  std::string hundred;
  // Each character takes two bytes in UTF-8, so 50 of them make 100 bytes, the longest name taken;
  // 101 bytes were refused above.
  for (int i = 0; i < 50; ++i) hundred += "\xc3\xa9";
  EXPECT_EQ(answered_id(d.call("create_role", d.with_server(R"(,"name":")" + hundred + R"(","permissions":0)"))).size(),
            32u);
  // Roles up to the cap of 250, then the 251st is refused.
  for (int i = 3; i < 250; ++i) {
    // Three roles were made before the loop: the two named Crew and the one with the long name.
    // The 247 rounds from 3 to 249 bring the total to 250. Refused roles and the built-in ones do
    // not count.
    const std::string made = d.call("create_role", d.with_server(R"(,"name":"r","permissions":0)"));
    ASSERT_EQ(made.rfind("ok \"", 0), 0u) << i << " " << made;
  }
  // All the arguments are fine here; the full server is what refuses it, hence "request" and not
  // the name of an argument.
  EXPECT_EQ(d.call("create_role", d.with_server(R"(,"name":"r","permissions":0)")), invalid("request"));
}

TEST(ServerRuleCommands, EmojiThroughTheBridge) {
  ServerDesk d;
  // A new server starts with no emoji, so the list below holds just what this test adds.
  EXPECT_EQ(d.call("server_emoji", d.with_server("")), "ok []");
  // 64 digits with the first half in upper case; the listing must give that half back as 32 small
  // a's.
  const std::string blob = std::string(32, 'A') + std::string(32, 'f');
  std::vector<std::string> ids;
  for (bool animated : {false, true}) {
    for (bool sticker : {false, true}) {
      // The four flag combinations use the same name and the same image, which shows that neither
      // has to be unique.
      const std::string payload = R"({"server":")" + upper(d.server) + R"(","name":"pog","animated":)" +
                                  (animated ? "true" : "false") + R"(,"sticker":)" + (sticker ? "true" : "false") +
                                  R"(,"blob":")" + blob + "\"}";
      ids.push_back(answered_id(d.call("add_emoji", payload)));
      ASSERT_EQ(ids.back().size(), 32u) << ids.back();
    }
  }
  // Listed in id order whatever the order they came in, flags unchanged,
  // ids and hashes in lower case.
  const std::string listed = d.call("server_emoji", R"({"server":")" + upper(d.server) + "\"}");
  std::vector<std::pair<std::string, std::string>> expected;  // id, entry
  // Walks ids in step with the loops that filled it. Both nests must keep the same order, or an id
  // would be paired with the wrong flags: index 1, for instance, is the sticker that is not
  // animated.
  size_t n = 0;
  for (bool animated : {false, true}) {
    for (bool sticker : {false, true}) {
      expected.emplace_back(ids[n], R"({"id":")" + ids[n] + R"(","name":"pog","animated":)" +
                                        (animated ? "true" : "false") + R"(,"sticker":)" +
                                        (sticker ? "true" : "false") + R"(,"blob":")" + std::string(32, 'a') +
                                        std::string(32, 'f') + "\"}");
      ++n;
    }
  }
  // Pairs compare by id first, and the ids differ, so the entry text never decides. For lower-case
  // hex of equal length, text order is the same as byte order.
  std::sort(expected.begin(), expected.end());
  std::string want = "ok [";
  for (size_t i = 0; i < expected.size(); ++i) want += (i ? "," : "") + expected[i].second;
  EXPECT_EQ(listed, want + "]");

  // An upper-case id finds the entry. Removing it again, or removing an id that was never there,
  // is an error and not a silent success.
  EXPECT_EQ(d.call("remove_emoji", d.with_server(R"(,"emoji":")" + upper(ids[0]) + "\"")), "ok null");
  EXPECT_EQ(d.call("remove_emoji", d.with_server(R"(,"emoji":")" + ids[0] + "\"")), invalid("request"));
  EXPECT_EQ(d.call("remove_emoji", d.with_server(R"(,"emoji":")" + kId32 + "\"")), invalid("request"));
  const std::string add = d.with_server(R"(,"name":"e","animated":false,"sticker":false,"blob":")" + blob + "\"");
  EXPECT_EQ(d.call("add_emoji", d.with_server(R"(,"name":"","animated":false,"sticker":false,"blob":")" + blob + "\"")),
            invalid("request"));
  // Up to 250 entries, then the 251st is refused until one goes.
  for (int i = 3; i < 250; ++i) ASSERT_EQ(d.call("add_emoji", add).rfind("ok \"", 0), 0u) << i;
  EXPECT_EQ(d.call("add_emoji", add), invalid("request"));
  // Frees a single place, so the same request that was just refused goes through.
  EXPECT_EQ(d.call("remove_emoji", d.with_server(R"(,"emoji":")" + ids[1] + "\"")), "ok null");
  EXPECT_EQ(d.call("add_emoji", add).rfind("ok \"", 0), 0u);
}

TEST(ServerRuleCommands, ChannelsAndOverridesThroughTheBridge) {
  ServerDesk d;
  const std::string general =
      answered_id(d.call("create_channel", d.with_server(R"(,"name":"general","kind":"text","isPrivate":false)")));
  ASSERT_EQ(general.size(), 32u) << general;
  // A second channel may share the name general, and a null parent is taken like a missing one.
  const std::string again = answered_id(
      d.call("create_channel", d.with_server(R"(,"name":"general","kind":"voice","isPrivate":false,"parent":null)")));
  EXPECT_NE(again, general);
  // Placed under general, which is what makes the deletion of general fail in the table below.
  const std::string child = answered_id(d.call(
      "create_channel", d.with_server(R"(,"name":"sub","kind":"screen","isPrivate":false,"parent":")" + upper(general) +
                                      "\"")));
  ASSERT_EQ(child.size(), 32u) << child;
  // The cases run in order on one server. The channel general is renamed and given overrides but
  // never deleted, as its deletion is refused while sub is under it; sub itself is deleted once,
  // and a second try is refused. Unknown parents, channels and roles give "request", because their
  // ids parse and it is the engine that turns them down.
  const ArgCase cases[] = {
      {"create_channel", d.with_server(R"(,"name":"","kind":"text","isPrivate":false)"), invalid("request")},
      {"create_channel", d.with_server(R"(,"name":"x","kind":"text","isPrivate":false,"parent":")" + kId32 + "\""),
       invalid("request")},
      {"rename_channel", d.with_server(R"(,"channel":")" + general + R"(","name":")" + std::string(101, 'n') + "\""),
       invalid("request")},
      {"rename_channel", d.with_server(R"(,"channel":")" + kId32 + R"(","name":"n")"), invalid("request")},
      {"rename_channel", d.with_server(R"(,"channel":")" + upper(general) + R"(","name":"lobby")"), "ok null"},
      {"delete_channel", d.with_server(R"(,"channel":")" + general + "\""), invalid("request")},
      {"delete_channel", d.with_server(R"(,"channel":")" + kId32 + "\""), invalid("request")},
      {"set_override",
       d.with_server(R"(,"channel":")" + general + R"(","role":")" + std::string(32, '0') + R"(","allow":1,"deny":0)"),
       invalid("request")},
      {"set_override",
       d.with_server(R"(,"channel":")" + general + R"(","role":")" + kOwnerRole + R"(","allow":1,"deny":0)"),
       "ok null"},
      {"set_override",
       d.with_server(R"(,"channel":")" + general + R"(","role":")" + kMemberRole + R"(","allow":0,"deny":2)"),
       "ok null"},
      {"set_override",
       d.with_server(R"(,"channel":")" + kId32 + R"(","role":")" + kMemberRole + R"(","allow":0,"deny":2)"),
       invalid("request")},
      {"delete_channel", d.with_server(R"(,"channel":")" + child + "\""), "ok null"},
      {"delete_channel", d.with_server(R"(,"channel":")" + child + "\""), invalid("request")},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(d.call(c.command, c.payload), c.expected);
  }
  // Reads the stored state directly, because the server_state reply has no list of overrides to
  // compare with.
  std::optional<records::ServerState> state = d.session([&](engine::Engine&, engine::UnlockedSession& s) {
    auto got = engine::server_state_of(*s.identity().store, *records::parse_hex16(d.server));
    EXPECT_TRUE(got.has_value());
    // A failed read becomes an empty optional, so the check after the call stops the test instead
    // of a bad dereference.
    return got ? *got : std::nullopt;
  });
  ASSERT_TRUE(state.has_value());
  const records::Id16 general_id = *records::parse_hex16(general);
  // Asserted rather than expected, because at() on the next line throws when the channel is
  // missing.
  ASSERT_EQ(state->channels.count(general_id), 1u);
  EXPECT_EQ(state->channels.at(general_id).name, "lobby");
  EXPECT_EQ(state->channels.count(*records::parse_hex16(child)), 0u);
  // The lookup gives a pointer, null when there is no override. This one was set by the table with
  // deny 2.
  EXPECT_NE(state->overrides.find(general_id, servers::kMemberRole), nullptr);
  // Both bits zero take the override away.
  EXPECT_EQ(d.call("set_override", d.with_server(R"(,"channel":")" + general + R"(","role":")" + kMemberRole +
                                                 R"(","allow":0,"deny":0)")),
            "ok null");
  // The earlier state is a copy taken before the last command, so it has to be read again to show
  // the change.
  state = d.session([&](engine::Engine&, engine::UnlockedSession& s) {
    return *engine::server_state_of(*s.identity().store, *records::parse_hex16(d.server));
  });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->overrides.find(general_id, servers::kMemberRole), nullptr);
}

// view_json is server_state's reply for the owner's fresh server with the
// given channels, members and activity.
std::string view_json(const ServerDesk& d, const std::string& channels, const std::string& members, bool active) {
  // The channels and members are given as the inside of a JSON array, so an empty string gives [].
  // The replies are compared as whole strings, which fixes the order of the members too.
  // Moderator's 103 is 64 + 32 + 4 + 2 + 1, and Member's 7 is the three lowest bits. The owner's
  // own permissions stay 255 even when the server is not active.
  return R"(ok {"id":")" + d.server + R"(","name":"Guild","owner":")" + d.world.owner_identity +
         R"(","channels":[)" + channels +
         R"(],"roles":[{"id":"00000000000000000000000000000001","name":"Owner","permissions":255,"builtIn":true},)"
         R"({"id":"00000000000000000000000000000002","name":"Admin","permissions":255,"builtIn":true},)"
         R"({"id":"00000000000000000000000000000003","name":"Moderator","permissions":103,"builtIn":true},)"
         R"({"id":"00000000000000000000000000000004","name":"Member","permissions":7,"builtIn":true}],"members":[)" +
         members + R"(],"banned":[],"myPermissions":255,"active":)" + (active ? "true" : "false") + R"(,"removedBy":null})";
}

TEST(ServerRuleCommands, ServerStateRepliesForEveryKindOfRecord) {
  ServerDesk d;
  // The owner holds two roles, Owner and Member. Their bits together are 255, since Owner alone
  // already has all eight.
  const std::string owner_member = R"({"identity":")" + d.world.owner_identity +
                                   R"(","roles":["00000000000000000000000000000001","00000000000000000000000000000004"],"permissions":255})";
  EXPECT_EQ(d.call("server_state", R"({"server":")" + upper(d.server) + "\"}"), view_json(d, "", owner_member, true));
  EXPECT_EQ(d.call("servers", "{}"), R"(ok [{"server":")" + d.server + R"(","name":"Guild","active":true,"ready":true}])");

  // A private channel is shown to the owner, with its group of kind 2.
  const std::string hidden =
      answered_id(d.call("create_channel", d.with_server(R"(,"name":"staff","kind":"text","isPrivate":true)")));
  ASSERT_EQ(hidden.size(), 32u) << hidden;
  // The parent is null because none was given, and "private" reflects the isPrivate flag of the
  // request.
  const std::string channel_json =
      R"({"id":")" + hidden + R"(","name":"staff","kind":"text","parent":null,"private":true,"permissions":255,"pinned":[]})";
  EXPECT_EQ(d.call("server_state", d.with_server("")), view_json(d, channel_json, owner_member, true));

  const records::Id16 server = *records::parse_hex16(d.server);
  // Made-up ids for records written straight into the store; they differ from each other so that
  // neither record replaces the other.
  const records::Id16 joined{0x77, 1};
  const records::Id16 conversation{0x78, 2};
  d.session([&](engine::Engine& e, engine::UnlockedSession& s) {
    // The result is checked twice: the outer value says that the read worked, the inner one that a
    // record exists. A failed ASSERT in this lambda leaves the lambda alone, and the test goes on
    // after it.
    auto channel_record = engine::get_group_record(e, s, *records::parse_hex16(hidden));
    ASSERT_TRUE(channel_record.has_value() && channel_record->has_value());
    EXPECT_EQ((*channel_record)->kind_index(), engine::GroupKindIndex::kChannel);
    // A server joined a moment ago (no log yet) and a group conversation.
    storage::WriteBatch batch;
    engine::GroupRecord pending{joined, joined, records::group_kind::Kind1{}, "Later", 0, 0, engine::GroupState::kActive};
    engine::put_group_record(pending, batch);
    engine::record_joined_server(batch, joined, records::Key32{9});
    engine::GroupRecord talk{conversation, conversation, records::group_kind::Kind0{}, "Chat", 0, 0,
                             engine::GroupState::kActive};
    engine::put_group_record(talk, batch);
    // The calls above just fill the batch; nothing is in the store until this commit, which writes
    // both records and the joined mark together.
    ASSERT_TRUE(s.identity().store->commit_batch(batch));
  });
  // A channel's group, a conversation, a server without a log and an unknown id get the same
  // answer, so the page cannot tell these cases apart from the reply.
  EXPECT_EQ(d.call("server_state", R"({"server":")" + hidden + "\"}"), invalid("server"));
  EXPECT_EQ(d.call("server_state", R"({"server":")" + records::hex16_string(conversation) + "\"}"), invalid("server"));
  EXPECT_EQ(d.call("server_state", R"({"server":")" + records::hex16_string(joined) + "\"}"), invalid("server"));
  EXPECT_EQ(d.call("server_state", R"({"server":")" + kId32 + "\"}"), invalid("server"));
  const std::string listed = d.call("servers", "{}");
  // The server without a log is refused by server_state but still listed, with "ready" false to
  // mark the difference.
  EXPECT_NE(listed.find(R"({"server":")" + records::hex16_string(joined) + R"(","name":"Later","active":true,"ready":false})"),
            std::string::npos)
      << listed;
  // The conversation is a group record too, but of another kind, and must not show up among the
  // servers.
  EXPECT_EQ(listed.find("Chat"), std::string::npos) << listed;

  // Left: still listed and shown, with no members and not active.
  d.session([&](engine::Engine& e, engine::UnlockedSession& s) {
    // The record is read, changed and written back whole, so its other values stay as they were.
    // The server's log is not touched, which is why the name, roles and channels can still be
    // shown.
    auto record = engine::get_group_record(e, s, server);
    ASSERT_TRUE(record.has_value() && record->has_value());
    (*record)->state = engine::GroupState::kLeft;
    storage::WriteBatch batch;
    engine::put_group_record(**record, batch);
    ASSERT_TRUE(s.identity().store->commit_batch(batch));
  });
  EXPECT_EQ(d.call("server_state", d.with_server("")), view_json(d, channel_json, "", false));
  // Searches for one entry instead of comparing the full reply, since the list now also holds the
  // server named Later.
  EXPECT_NE(d.call("servers", "{}").find(R"({"server":")" + d.server + R"(","name":"Guild","active":false,"ready":true})"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::desktop
