/*
 * Sends commands to the bridge by name and payload, as the page does, and compares the answers as
 * text. World puts a bridge over a fresh desktop state and a small pool; RelayWorld adds a running
 * test relay, so accounts can be made, locked and wiped for real. The Dispatch tests cover name
 * lookup, payload limits and refusals, and the Arguments test walks the catalogue. The
 * ThroughInvoke tests run sequences in which each call depends on the state left by the ones
 * before: a configuration first, then a sign-up, then locking and unlocking. The last ones check
 * channels and the accept loop.
 */
#include "desktop/bridge/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/room_logic/limits.h"
#include "core/storage/store.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/bindings/catalogue.h"
#include "desktop/channel/testing/recording_channel.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/dto/relay.h"
#include "desktop/json/json.h"
#include "desktop/state/testing/state_fixture.h"
#include "test-relay/test_relay.h"

namespace orv::desktop::bridge {
namespace {

using desktop::testing::config_for;
using desktop::testing::kIdA;
using desktop::testing::kUrlA;
using desktop::testing::StateWorld;

// The answer of a command that needs an engine in a world without a configuration. Several tests
// use it as proof of arrival: a call rejected with this text has passed the name lookup, the
// payload limit and the argument reading, and stopped only for want of a relay.
const std::string kNotConfigured =
    R"({"code":2001,"kind":"not_configured","message":"no relay is configured yet","field":null})";

// World: a desktop state, a task pool and the bridge over them. The pool
// is declared after what its tasks touch, so it joins them first.
struct World {
  StateWorld w;
  std::shared_ptr<conc::TaskPool> tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  // The three nulls stand for the application handle, the channel resolver and the loops. Tests in
  // this world count on the bridge working without them: app_version answers "0.1.0" and
  // set_tray_state resolves with null.
  Bridge bridge{w.state, tasks, nullptr, nullptr, nullptr};
  // Sends JSON text, an empty object unless told otherwise. Tests that need a raw bytes payload go
  // to bridge.invoke themselves, since this helper can't express one.
  Reply call(std::string_view name, std::string_view payload = "{}") { return bridge.invoke(name, Payload(payload)); }
};

// Folds both halves of a Reply into one string, so that a single comparison checks the outcome and
// the JSON together: a resolved null becomes "ok null", and a rejected string keeps its quotes
// after "err ".
std::string text_of(const Reply& r) { return (r.resolved ? "ok " : "err ") + r.json; }

// The names sit on both sides of the length limits: the empty name and "ge" fall short of 3 bytes,
// and 27 letters are one more than the 26 allowed. "Pin", "pin " and "app_state_deletes" (17
// bytes) have a permitted length, so only the exact comparison can turn them away.
TEST(Dispatch, NamesMatchOnlyExactly) {
  World world;
  const std::string long_name(27, 'a');
  for (const std::string& name : {std::string("Pin"), std::string("pin "), std::string(""), long_name,
                                  std::string("ge"), std::string("app_state_deletes")}) {
    SCOPED_TRACE(name);
    bool answered = false;
    // A false answer must leave the reply function uncalled, because the caller then rejects the
    // call itself and a second answer would break the rule of one answer per call.
    EXPECT_FALSE(world.bridge.dispatch(Invoke{name, Payload(), [&](bool, dto::WipedText) { answered = true; }}));
    EXPECT_FALSE(answered);
    EXPECT_EQ(text_of(world.call(name)), "err \"Command " + name + " not found\"");
  }
  // The opposite direction: a name the catalogue publishes but find_command misses would be a
  // command the page can never reach.
  for (std::string_view name : bindings::command_names()) EXPECT_TRUE(find_command(name).has_value()) << name;
}

// app_version declares no arguments, so bytes and even broken JSON leave its answer unchanged.
// set_tray_state does read its payload, and the two failing cases show that a missing key and a
// wrong type are told apart in the error text.
TEST(Dispatch, SynchronousCommands) {
  World world;
  struct Case {
    const char* why;
    std::string name;
    Payload payload;
    std::string want;
  };
  // Filled one by one so that each Payload is moved into the vector; a braced list would copy its
  // elements. The vector is not const either, because the loop moves each payload on into its
  // Invoke.
  std::vector<Case> cases;
  cases.push_back({"version, empty payload", "app_version", Payload("{}"), "ok \"0.1.0\""});
  cases.push_back({"version, bytes", "app_version", Payload::raw_bytes(as_bytes("\x01\x02")), "ok \"0.1.0\""});
  cases.push_back({"version, not even JSON", "app_version", Payload("{"), "ok \"0.1.0\""});
  cases.push_back({"no tray: null", "set_tray_state", Payload(R"({"unread":true,"locked":false})"), "ok null"});
  cases.push_back({"unread absent", "set_tray_state", Payload(R"({"locked":false})"),
                   "err \"invalid args `unread` for command `set_tray_state`: command set_tray_state missing "
                   "required key unread\""});
  cases.push_back({"unread 1", "set_tray_state", Payload(R"({"unread":1,"locked":false})"),
                   "err \"invalid args `unread` for command `set_tray_state`: invalid type: integer `1`, expected a "
                   "boolean\""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A synchronous command has answered before dispatch returns.
    std::optional<Reply> got;
    // The reply writes to a local by reference, which holds only because these commands answer
    // before dispatch returns. An asynchronous command tested this way could write to got after it
    // is gone; invoke_from below shows the form for those.
    ASSERT_TRUE(world.bridge.dispatch(Invoke{c.name, std::move(c.payload), [&](bool ok, dto::WipedText json) {
                                               got = Reply{ok, std::string(json.view())};
                                             }}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(*got), c.want);
  }
}

// The same bytes payload is sent twice, first without an engine and then with an unlocked one, so
// the differing answers come from the state and not from the payload.
TEST(Dispatch, CommandWithoutPageArgumentsTakesAnyPayload) {
  World world;
  EXPECT_EQ(text_of(world.bridge.invoke("lock_session", Payload::raw_bytes(as_bytes("xyz")))), "err " + kNotConfigured);
  ASSERT_TRUE(save_config(*world.w.state, config_for(kUrlA, kIdA)).has_value());
  world.w.unlock(0);
  EXPECT_EQ(text_of(world.bridge.invoke("lock_session", Payload::raw_bytes(as_bytes("xyz")))), "ok null");
  EXPECT_EQ(text_of(world.call("engine_state")), "ok {\"type\":\"locked\",\"revoked\":false}");
  // Two calls, two counts: the first lock_session was rejected as not configured, yet it counts as
  // well, because lock_app raises lock_count before it looks for an engine.
  EXPECT_EQ(world.w.state->lock_count.get(), 2u);
}

TEST(Dispatch, ConcurrentInvokesAnswerEachTheirOwn) {
  World world;
  ASSERT_TRUE(save_config(*world.w.state, config_for(kUrlA, kIdA)).has_value());
  // Sized before the threads start and never resized while they run, so each thread writes its own
  // element without a lock. The joins come before the first read.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // Odd indices call app_state_get and even ones get_config, so an answer delivered to the wrong
    // caller is likely to show as the wrong kind of text.
    threads.emplace_back([&, i] {
      const std::string key = "k" + std::to_string(i);
      got[i] = text_of(world.call(i % 2 ? "app_state_get" : "get_config", R"({"key":")" + key + "\"}"));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_EQ(got[i].rfind("err {\"code\":1,", 0), 0u) << got[i];  // no vault yet
    } else {
      EXPECT_EQ(got[i].rfind("ok {\"relayUrl\":\"" + kUrlA + "\"", 0), 0u) << got[i];
    }
  }
}

// padded is `json` (an object) grown with spaces before its closing brace
// to `size` bytes.
std::string padded(std::string json, size_t size) {
  // The spaces go in at size() - 1, just before the closing brace, so the text stays valid JSON
  // with the same members. For example, {"username":"u"} has 16 bytes, and growing it to 65536
  // inserts 65520 spaces. The text must not be empty and size must not be below its length, since
  // either subtraction would wrap around.
  json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

// A payload longer than its command's bound is refused before it is read,
// synchronous commands included; one at the bound reaches the command
// (here: not configured).
TEST(Dispatch, PayloadsAreBoundedPerCommand) {
  // No configuration is saved here, and that tells the two outcomes apart: a payload within its
  // limit gets as far as the missing engine, while one over it gets the invalid_input answer.
  World world;
  const std::string kRefused =
      R"(err {"code":7,"kind":"invalid_input","message":"invalid payload","field":null})";
  std::string escaped_body;
  // Each round adds the six characters of one JSON escape, which the reader turns back into a
  // single byte. The text is therefore six times kMaxBodyBytes long on the wire while the body
  // itself is exactly as long as allowed; a limit made from the body size alone would refuse it.
  for (size_t i = 0; i < engine::rooms::kMaxBodyBytes; ++i) escaped_body += "\\u0001";
  const std::string longest_message = R"({"room":"00112233445566778899aabbccddeeff","text":")" + escaped_body + R"("})";
  struct Case {
    const char* why;
    std::string name;
    std::string payload;
    std::string want;
  };
  // The cases come in pairs around a limit, at it and one byte past it. The app-state value is as
  // long as base64 makes the largest one: (n + 2) / 3 * 4 rounds up to whole groups, so 4 bytes
  // would take 8 characters. The case borrowing send_message's limit for find_user works because
  // that limit lies above the common one.
  const std::vector<Case> cases = {
      {"at the common bound", "find_user", padded(R"({"username":"u"})", kPayloadMaxBytes), "err " + kNotConfigured},
      {"a byte over it", "find_user", padded(R"({"username":"u"})", kPayloadMaxBytes + 1), kRefused},
      {"megabytes", "find_user", padded(R"({"username":"u"})", 64 << 20), kRefused},
      {"synchronous, over", "app_version", padded("{}", kPayloadMaxBytes + 1), kRefused},
      {"the longest body, every byte escaped", "send_message", longest_message, "err " + kNotConfigured},
      {"a message at its bound", "send_message",
       padded(R"({"room":"00112233445566778899aabbccddeeff","text":"t"})", payload_limit("send_message")), "err " + kNotConfigured},
      {"a byte over it", "send_message", padded(R"({"room":"00112233445566778899aabbccddeeff","text":"t"})", payload_limit("send_message") + 1),
       kRefused},
      {"a message's bound is no other command's", "find_user",
       padded(R"({"username":"u"})", payload_limit("send_message")), kRefused},
      {"the largest app-state value", "app_state_put",
       R"({"key":"k","value":")" + std::string((storage::kAppStateMaxValue + 2) / 3 * 4, 'A') + R"("})",
       "err " + kNotConfigured},
      {"over its bound", "app_state_put", padded(R"({"key":"k","value":"A"})", payload_limit("app_state_put") + 1),
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    EXPECT_EQ(text_of(world.call(c.name, c.payload)), c.want);
  }
  EXPECT_EQ(payload_limit("no_such_command"), kPayloadMaxBytes);
}

// get_config resolves with null in a world without a configuration, so the io error can come only
// from the pool's refusal. The call must still be answered, since invoke waits for its reply.
TEST(Dispatch, RefusedByAPoolThatIsShuttingDown) {
  World world;
  world.tasks->shutdown();
  EXPECT_EQ(text_of(world.call("get_config")),
            R"(err {"code":2003,"kind":"io","message":"no async runtime","field":null})");
}

// The page's contract: every command reads the arguments the catalogue
// publishes, by their keys, in their order, with their types, and refuses
// a call that lacks one or gives one of another type with the argument
// error text. Each case gives the arguments before the one under test a
// well-typed value; the command itself never runs.
TEST(Arguments, EveryCommandReadsTheCatalogueArguments) {
  World world;
  typedesc::TypeCollection types;
  // Both the commands and their argument types come from the catalogue, so a command added there
  // is tested here without a new case.
  auto entries = bindings::collect_command_types(types);
  ASSERT_TRUE(entries.has_value());
  using Kind = typedesc::DataType::Kind;
  using Prim = typedesc::Primitive;
  // well_typed is a value of the type, or empty for a record or a channel.
  const auto well_typed = [](const typedesc::DataType& t) -> std::string {
    // A nullable type is judged by what it wraps. The empty string returned for records and
    // channels is a signal to the loop below, not a value to send.
    const typedesc::DataType& v = t.kind == Kind::kNullable ? t.inner.at(0) : t;
    if (v.kind == Kind::kList) return "[]";
    if (v.kind != Kind::kPrimitive) return "";
    return v.primitive == Prim::kString ? "\"s\"" : v.primitive == Prim::kBool ? "true" : "1";
  };
  // mistyped is a value of another type and the reader's refusal of it.
  const auto mistyped = [](const typedesc::DataType& t) -> std::pair<std::string, std::string> {
    // A list is given a map and everything else a list, so the value is wrong whatever the
    // primitive. Reached only for types that well_typed can fill, hence primitives and lists; a
    // primitive that is not a string, a boolean or a u32 is expected to be refused as a u64.
    const typedesc::DataType& v = t.kind == Kind::kNullable ? t.inner.at(0) : t;
    if (v.kind == Kind::kList) return {"{}", "invalid type: map, expected a sequence"};
    const char* takes = v.primitive == Prim::kString ? "a string"
                        : v.primitive == Prim::kBool ? "a boolean"
                        : v.primitive == Prim::kU32  ? "u32"
                                                     : "u64";
    return {"[]", std::string("invalid type: sequence, expected ") + takes};
  };
  size_t checked = 0;
  for (const bindings::CommandEntry& e : *entries) {
    // A command without arguments takes any payload, so there is no refusal to test, and args[0]
    // below needs at least one entry.
    if (e.args.empty()) continue;
    SCOPED_TRACE(e.name);
    const std::string head = "err \"invalid args `";
    const auto refusal = [&](const std::string& key, const std::string& why) {
      return head + key + "` for command `" + e.name + "`: " + why + "\"";
    };
    const std::string& first = e.args[0].key;
    EXPECT_EQ(text_of(world.bridge.invoke(e.name, Payload::raw_bytes(as_bytes("{}")))),
              refusal(first, "command " + e.name + " expected a value for key " + first +
                                 " but the IPC call used a bytes payload"));
    // The value 1 may be the wrong type for this key, but the expected text speaks of the
    // duplicate: a repeated key is refused before its value is judged.
    EXPECT_EQ(text_of(world.call(e.name, "{\"" + first + "\":1,\"" + first + "\":1}")),
              refusal(first, "duplicate field `" + first + "`"));
    // Grows by one member per round. Arguments are read in order, so the earlier ones must be
    // valid for the refusal to name the one under test.
    std::string given;  // the well-typed arguments so far: `"key":value,` each
    for (const bindings::CommandArg& a : e.args) {
      SCOPED_TRACE(a.key);
      if (a.type.kind != Kind::kNullable) {
        // The unknown key "zzz" closes the object after the trailing comma in given, as in
        // {"a":"s","zzz":0}, and must itself be passed over without an error. Nullable arguments
        // skip this step because their absence is not refused as a missing key.
        EXPECT_EQ(text_of(world.call(e.name, "{" + given + "\"zzz\":0}")),
                  refusal(a.key, "command " + e.name + " missing required key " + a.key));
      }
      const std::string value = well_typed(a.type);
      // Without a value for this argument the later ones can't be reached, so the command ends
      // here. Its missing-key check has already run, but the argument is not counted.
      if (value.empty()) break;
      const auto [wrong, why] = mistyped(a.type);
      EXPECT_EQ(text_of(world.call(e.name, "{" + given + "\"" + a.key + "\":" + wrong + "}")), refusal(a.key, why));
      given += "\"" + a.key + "\":" + value + ",";
      ++checked;
    }
  }
  // Guards against a loop that passes because it tested too little. The number changes whenever
  // the catalogue gains or loses an argument that gets this far, and must then be updated by hand.
  EXPECT_EQ(checked, 151u);  // the arguments up to each command's first record or channel
}

// A real engine on the test relay, driven through invoke only.
struct RelayWorld : World {
  // The fatal ASSERT macros can't be used in a constructor, so a relay that fails to start records
  // the failure and aborts; going on would dereference an empty result.
  RelayWorld() {
    auto r = test_relay::TestRelay::start({});
    if (!r) {
      ADD_FAILURE() << r.error();
      std::abort();
    }
    relay = std::move(r).value();
    const auto id = relay->relay_id();
    relay_hex = hex_encode(ByteView(id.data(), id.size()));
  }
  std::unique_ptr<test_relay::TestRelay> relay;
  std::string relay_hex;
  // The members must keep this order and spelling: AccountRoundTrip compares what get_config
  // returns with this text as a whole, not member by member.
  std::string config_json() const {
    return R"({"relayUrl":")" + relay->base_url() + R"(","relayId":")" + relay_hex +
           R"(","sfu":null,"autoCheckUpdates":true})";
  }
};

// Follows engine_state through its answers: not configured, noVault after save_config, unlocked
// after sign_up, locked after lock_session. The first get_config already resolves, with null,
// while engine_state is still rejected.
TEST(ThroughInvoke, AccountRoundTrip) {
  RelayWorld world;
  EXPECT_EQ(text_of(world.call("get_config")), "ok null");
  EXPECT_EQ(text_of(world.call("engine_state")), "err " + kNotConfigured);
  EXPECT_EQ(text_of(world.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  EXPECT_EQ(text_of(world.call("get_config")), "ok " + world.config_json());
  EXPECT_EQ(text_of(world.call("engine_state")), "ok {\"type\":\"noVault\"}");

  Reply up = world.call("sign_up", R"({"accountName":"alice","username":"alice_1","password":"correct horse"})");
  ASSERT_TRUE(up.resolved) << up.json;
  auto parsed = json::parse(up.json);
  ASSERT_TRUE(parsed.has_value());
  const json::Member* phrase = parsed->find("recoveryPhrase");
  ASSERT_NE(phrase, nullptr) << up.json;
  EXPECT_EQ(phrase->value.items.size(), 12u);
  EXPECT_EQ(text_of(world.call("engine_state")).rfind("ok {\"type\":\"unlocked\"", 0), 0u);

  EXPECT_EQ(text_of(world.call("app_state_put", R"({"key":"prefs","value":"e30="})")), "ok null");
  EXPECT_EQ(text_of(world.call("app_state_get", R"({"key":"prefs"})")), "ok \"e30=\"");

  EXPECT_EQ(text_of(world.call("lock_session")), "ok null");
  EXPECT_EQ(text_of(world.call("engine_state")), "ok {\"type\":\"locked\",\"revoked\":false}");
  // The wrong password comes first, so the unlock after it also shows that a failed attempt leaves
  // the vault locked but usable.
  Reply wrong = world.call("unlock_vault", R"({"password":"wrong horse"})");
  EXPECT_FALSE(wrong.resolved);
  EXPECT_NE(wrong.json.find("\"field\":\"password\""), std::string::npos) << wrong.json;
  Reply right = world.call("unlock_vault", R"({"password":"correct horse"})");
  EXPECT_TRUE(right.resolved) << right.json;
  EXPECT_EQ(text_of(world.call("list_identities")).rfind("ok [{", 0), 0u);
}

TEST(ThroughInvoke, FilePathsNeedADialogGrant) {
  RelayWorld world;
  ASSERT_TRUE(world.call("save_config", "{\"config\":" + world.config_json() + "}").resolved);
  ASSERT_TRUE(world.call("sign_up", R"({"accountName":"alice","username":"alice_1","password":"correct horse"})")
                  .resolved);
  const std::string path = world.w.dir.path() + "/notes.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // command looks at it. Binary mode keeps the length at the 10 bytes of "some notes", the size
  // the upload answer must report.
  std::ofstream(path, std::ios::binary) << "some notes";
  const std::string invalid_path =
      R"(err {"code":7,"kind":"invalid_input","message":"invalid path","field":null})";
  const std::string args = R"({"path":")" + path + R"(","transferId":"t"})";

  // A script naming a file nobody chose gets nowhere, for either command.
  EXPECT_EQ(text_of(world.call("upload_file", args)), invalid_path);
  EXPECT_EQ(text_of(world.call("set_avatar", R"({"path":")" + path + R"("})")), invalid_path);
  EXPECT_EQ(text_of(world.call("set_avatar", R"({"path":"notes.txt"})")), invalid_path);

  // The arguments are the same as in the refused call, and the session and the file have not
  // changed, so the grant alone makes the difference.
  grant_dialog_paths(*world.w.state, PathGrant::kRead, {path});
  Reply up = world.call("upload_file", args);
  ASSERT_TRUE(up.resolved) << up.json;
  EXPECT_EQ(up.json.rfind(R"({"uploadId":")", 0), 0u) << up.json;
  EXPECT_NE(up.json.find(R"(","name":"notes.txt","size":10,"mediaType":"text/plain"})"), std::string::npos)
      << up.json;

  // Locking ends the grants with the session.
  grant_dialog_paths(*world.w.state, PathGrant::kRead, {path});
  // A new grant was given just before, whether or not the upload used up the first. With the
  // session open again afterwards, invalid_path can only mean that the lock took the grant away.
  EXPECT_EQ(text_of(world.call("lock_session")), "ok null");
  ASSERT_TRUE(world.call("unlock_vault", R"({"password":"correct horse"})").resolved);
  EXPECT_EQ(text_of(world.call("upload_file", args)), invalid_path);
}

// Three checks in a fixed order: the form of the id, then whether there is an engine, then whether
// the vault is open. The short id has 31 digits instead of 32 and fails the first check in both
// worlds; the upper-case id passes it and so shows which later check stops the call.
TEST(ThroughInvoke, RoomMessagesReadsTheRoomBeforeTheEngine) {
  const std::string kBadRoom =
      R"({"code":7,"kind":"invalid_input","message":"invalid room","field":null})";
  const std::string short_id = R"({"room":")" + std::string(31, 'a') + R"("})";
  const std::string upper_id = R"({"room":"00112233445566778899AABBCCDDEEFF"})";

  World bare;  // no engine at all: the id is still judged first
  EXPECT_EQ(text_of(bare.call("room_messages", short_id)), "err " + kBadRoom);
  EXPECT_EQ(text_of(bare.call("room_messages", upper_id)), "err " + kNotConfigured);

  RelayWorld world;
  ASSERT_EQ(text_of(world.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  ASSERT_TRUE(world.call("sign_up", R"({"accountName":"carol","username":"carol_1","password":"correct horse"})").resolved);
  // A room nobody wrote to is empty, and upper-case digits name it too.
  EXPECT_EQ(text_of(world.call("room_messages", upper_id)), R"(ok {"messages":[],"unreadable":0})");
  EXPECT_EQ(text_of(world.call("room_messages", short_id)), "err " + kBadRoom);
  ASSERT_EQ(text_of(world.call("lock_session")), "ok null");
  EXPECT_EQ(text_of(world.call("room_messages", upper_id)),
            R"(err {"code":3,"kind":"locked","message":"the vault is locked","field":null})");
}

TEST(ThroughInvoke, SignOutAndPanicWipe) {
  RelayWorld world;
  ASSERT_EQ(text_of(world.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  ASSERT_TRUE(world.call("sign_up", R"({"accountName":"bob","username":"bob_1","password":"correct horse"})").resolved);
  DesktopState& s = *world.w.state;
  // Taken before sign_out, since only a rise is checked and not a particular number.
  const uint64_t uploads_before = upload_generation(s);
  EXPECT_EQ(text_of(world.call("sign_out")), "ok null");
  EXPECT_EQ(s.lock_count.get(), 1u);
  EXPECT_GT(upload_generation(s), uploads_before);  // the engine's work was cancelled
  EXPECT_EQ(text_of(world.call("engine_state")), "ok {\"type\":\"locked\",\"revoked\":false}");

  // sign_out locks the vault but keeps it, so the same password opens it again. panic_wipe then
  // needs no correct password, and afterwards the configuration and vault.bin are gone, which
  // takes engine_state back to not configured.
  ASSERT_TRUE(world.call("unlock_vault", R"({"password":"correct horse"})").resolved);
  EXPECT_EQ(text_of(world.call("panic_wipe", R"({"password":"ignored"})")), "ok null");
  EXPECT_EQ(s.lock_count.get(), 2u);
  EXPECT_FALSE(std::filesystem::exists(world.w.config_path()));
  EXPECT_FALSE(std::filesystem::exists(world.w.engine_dir() + "/vault.bin"));
  EXPECT_EQ(text_of(world.call("engine_state")), "err " + kNotConfigured);
  EXPECT_EQ(text_of(world.call("get_config")), "ok null");
}

// save_config is never called, so the url argument is all the command has to find the relay. The
// expected id and fingerprint are both derived from the running relay's own id.
TEST(ThroughInvoke, ProbeRelayNeedsNoConfiguration) {
  RelayWorld world;
  Reply r = world.call("probe_relay", R"({"url":")" + world.relay->base_url() + "\"}");
  ASSERT_TRUE(r.resolved) << r.json;
  EXPECT_NE(r.json.find("\"relayId\":\"" + world.relay_hex + "\""), std::string::npos) << r.json;
  EXPECT_NE(r.json.find("\"fingerprint\":\"" + dto::relay_fingerprint(world.relay->relay_id()) + "\""), std::string::npos)
      << r.json;
}

// phrase_of joins the recovery phrase of a sign-up answer with blanks.
std::string phrase_of(const Reply& up) {
  // Gives an empty string when the answer can't be parsed or has no phrase. The blank goes before
  // every word but the first, so the phrase has none at either end.
  auto parsed = json::parse(up.json);
  if (!parsed) return "";
  const json::Member* words = parsed->find("recoveryPhrase");
  if (words == nullptr) return "";
  std::string out;
  for (const json::Value& w : words->value.items) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// member_of renders one member of an answer's object, inside `within`
// when given: a string as its text, null, booleans and numbers as written.
std::string member_of(const Reply& r, std::string_view key, std::string_view within = {}) {
  // Failures come back as words ("unreadable", "absent", "composite") and not as test failures, so
  // callers compare once and see the reason in the output. A JSON null and the string "null" both
  // give null here.
  auto parsed = json::parse(r.json);
  if (!parsed) return "unreadable";
  // Points into parsed, which therefore has to stay alive until the member's text has been copied
  // out.
  const json::Value* object = &*parsed;
  if (!within.empty()) {
    const json::Member* outer = parsed->find(within);
    if (outer == nullptr) return "absent";
    object = &outer->value;
  }
  const json::Member* m = object->find(key);
  if (m == nullptr) return "absent";
  switch (m->value.type) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return m->value.boolean ? "true" : "false";
    case json::Type::kString:
    case json::Type::kNumber:
      return m->value.text;
    default:
      return "composite";
  }
}

// A password reset with the phrase on another device: this device, still
// opening with the old password, takes the new one through
// adopt_account_password; a password the relay refuses changes nothing.
TEST(ThroughInvoke, AdoptAccountPasswordTakesThePasswordSetElsewhere) {
  RelayWorld world;
  ASSERT_EQ(text_of(world.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  Reply up = world.call("sign_up", R"({"accountName":"alice","username":"alice_1","password":"old password"})");
  ASSERT_TRUE(up.resolved) << up.json;
  // A second device: its own state, the first world's relay. It is declared after world, so it is
  // destroyed first, while that relay is still running.
  World other;
  ASSERT_EQ(text_of(other.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  Reply reset = other.call("reset_password_with_phrase", R"({"accountName":"alice","recoveryPhrase":")" +
                                                              phrase_of(up) + R"(","newPassword":"reset password"})");
  ASSERT_TRUE(reset.resolved) << reset.json;

  // The relay already holds the reset password, so the old one is refused here although this
  // device still opens with it.
  Reply wrong = world.call("adopt_account_password", R"({"password":"old password"})");
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(member_of(wrong, "kind"), "wrong_password") << wrong.json;
  EXPECT_EQ(member_of(wrong, "field"), "password") << wrong.json;
  Reply adopted = world.call("adopt_account_password", R"({"password":"reset password"})");
  ASSERT_TRUE(adopted.resolved) << adopted.json;
  EXPECT_EQ(member_of(adopted, "notice"), "null") << "the notice goes once the password is taken";
  // The session sits at the top of this answer but under "session" in the sign-up answer, hence
  // the extra argument. Equal identities show that the account was kept and only its password
  // changed.
  EXPECT_EQ(member_of(adopted, "identity"), member_of(up, "identity", "session"));

  ASSERT_EQ(text_of(world.call("lock_session")), "ok null");
  EXPECT_EQ(member_of(world.call("unlock_vault", R"({"password":"old password"})"), "kind"), "wrong_password");
  EXPECT_TRUE(world.call("unlock_vault", R"({"password":"reset password"})").resolved);
}

// A sign-up the relay answered with a bare 502 keeps the account on this
// device only, and someone else takes its name meanwhile: the next unlock
// tells so, a name refused again says which field, and another name
// finishes the account on the relay.
TEST(ThroughInvoke, ChooseAccountNameAfterTheNameWentElsewhere) {
  RelayWorld world;
  ASSERT_EQ(text_of(world.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  world.relay->set_fault(test_relay::RouteId::kPostAccountCreate, test_relay::FaultMode::with_status(502));
  Reply up = world.call("sign_up", R"({"accountName":"alice","username":"alice_1","password":"correct horse"})");
  ASSERT_TRUE(up.resolved) << up.json;
  // The fault has to go before the second world signs up, or its request would meet the same 502
  // and the name would stay free.
  world.relay->clear_faults();
  ASSERT_EQ(text_of(world.call("lock_session")), "ok null");
  World other;
  ASSERT_EQ(text_of(other.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  ASSERT_TRUE(other.call("sign_up", R"({"accountName":"alice","username":"mallory","password":"mallory horse"})")
                  .resolved);

  Reply opened = world.call("unlock_vault", R"({"password":"correct horse"})");
  ASSERT_TRUE(opened.resolved) << opened.json;
  EXPECT_EQ(member_of(opened, "notice"), "nameTaken") << opened.json;
  EXPECT_EQ(member_of(opened, "passwordAccount"), "false");

  struct Refusal {
    const char* why;
    std::string payload;
    std::string kind;
    std::string field;
  };
  // Each refusal must leave the account as it was, because the cases share one world and the
  // successful choice after them starts from the same state.
  const std::vector<Refusal> refusals = {
      {"a password that does not open this device",
       R"({"accountName":"alice2","password":"wrong horse"})", "wrong_password", "password"},
      {"the name the other account holds", R"({"accountName":"alice","password":"correct horse"})",
       "relay_account_name_taken", "accountName"},
      {"a name the account-name rule turns away", R"({"accountName":"","password":"correct horse"})",
       "invalid_input", "accountName"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    Reply refused = world.call("choose_account_name", r.payload);
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(member_of(refused, "kind"), r.kind) << refused.json;
    EXPECT_EQ(member_of(refused, "field"), r.field) << refused.json;
  }
  Reply chosen = world.call("choose_account_name", R"({"accountName":"alice2","password":"correct horse"})");
  ASSERT_TRUE(chosen.resolved) << chosen.json;
  EXPECT_EQ(member_of(chosen, "notice"), "null");
  EXPECT_EQ(member_of(chosen, "passwordAccount"), "true");
  // The relay now holds the account: a second choice is not for it.
  Reply again = world.call("choose_account_name", R"({"accountName":"alice3","password":"correct horse"})");
  EXPECT_EQ(member_of(again, "kind"), "invalid_input") << again.json;
  EXPECT_EQ(member_of(again, "field"), "accountName") << again.json;
}

}  // namespace
}  // namespace orv::desktop::bridge

namespace orv::desktop::bridge {
namespace {

// Channels 1 to 9 exist, each recording into its own log; others do not.
class LoggedChannels final : public ChannelResolver {
 public:
  std::unique_ptr<PageChannel> resolve(ChannelRef ref) override {
    // Ids index logs directly, so the array has ten places and number 0 is refused. Without the
    // upper check, an id such as 12 would read past the end.
    if (ref.id == 0 || ref.id > 9) return nullptr;
    return std::make_unique<testing::RecordingPageChannel>(logs[ref.id]);
  }
  // Shared with the channels handed out, so a test can still read a log, or wait for the drop,
  // once the event task has let go of its channel.
  std::shared_ptr<testing::ChannelLog> logs[10] = {
      std::make_shared<testing::ChannelLog>(), std::make_shared<testing::ChannelLog>(),
      std::make_shared<testing::ChannelLog>(), std::make_shared<testing::ChannelLog>(),
      std::make_shared<testing::ChannelLog>(), std::make_shared<testing::ChannelLog>(),
      std::make_shared<testing::ChannelLog>(), std::make_shared<testing::ChannelLog>(),
      std::make_shared<testing::ChannelLog>(), std::make_shared<testing::ChannelLog>()};
};

TEST(ThroughInvoke, SubscribeEventsDeliversToThePagesChannel) {
  StateWorld w;
  auto tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  auto channels = std::make_shared<LoggedChannels>();
  Bridge bridge{w.state, tasks, nullptr, channels, nullptr};
  auto call = [&](std::string_view name, std::string_view payload) {
    return text_of(bridge.invoke(name, Payload(payload)));
  };
  // Two different refusals: 12 is a well-formed reference that resolve answers with null, so the
  // command rejects it, while {"id":3} is not a channel reference at all and fails in the argument
  // reader.
  EXPECT_EQ(call("subscribe_events", R"({"channel":12})"),
            R"(err {"code":7,"kind":"invalid_input","message":"invalid channel","field":null})");
  EXPECT_EQ(call("subscribe_events", R"({"channel":{"id":3}})"),
            "err \"invalid args `channel` for command `subscribe_events`: invalid value: map, expected a channel\"");
  // The page's Channel object, as it crosses; without a relay configured
  // the subscription is made all the same.
  EXPECT_EQ(call("subscribe_events", R"({"channel":{"__orvaneChannel":3}})"), "ok null");
  ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
  // The event is sent from a task, so the log is read only after one message has arrived. Saving
  // the configuration after subscribing is what brings about the resync.
  ASSERT_TRUE(channels->logs[3]->wait_for(1));
  EXPECT_EQ(channels->logs[3]->messages(), (std::vector<std::string>{R"({"type":"resync"})"}));
  close_event_tasks(*w.state);
  EXPECT_TRUE(channels->logs[3]->wait_dropped());
}

// A page that is gone refuses every channel; after a reload the calls the
// old page made must not open channels in the new one, whose callbacks
// reuse the same numbers.
class GonePage final : public ChannelResolver {
 public:
  std::unique_ptr<PageChannel> resolve(ChannelRef) override { return nullptr; }
};

// invoke_from answers one call made with its own channels, as the window
// makes every call.
std::string invoke_from(Bridge& bridge, std::string_view payload, std::shared_ptr<ChannelResolver> page) {
  // Both are shared with the reply function, so an answer that comes after the wait has timed out
  // still has somewhere to write.
  auto done = std::make_shared<conc::Watch<int>>(0);
  auto text = std::make_shared<std::string>();
  Invoke inv{"subscribe_events", Payload(payload),
             [done, text](bool resolved, dto::WipedText json) {
               *text = (resolved ? "ok " : "err ") + std::string(json.view());
               // Set after the text is written: a waiter that sees 1 must find the complete
               // answer.
               done->set(1);
             },
             std::move(page)};
  EXPECT_TRUE(bridge.dispatch(std::move(inv)));
  auto seen = done->observe();
  // The value is tested before each wait, so an answer that is already there ends the loop at
  // once. After 60 seconds without a change the loop gives up, and the empty text fails the
  // caller's comparison instead of hanging the test.
  while (seen.get() == 0) {
    if (!seen.wait_changed(conc::deadline_after(std::chrono::seconds(60)))) break;
  }
  return *text;
}

TEST(ThroughInvoke, ChannelsBelongToTheCallingPage) {
  StateWorld w;
  auto tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  auto window = std::make_shared<LoggedChannels>();
  Bridge bridge{w.state, tasks, nullptr, window, nullptr};
  auto calling = std::make_shared<LoggedChannels>();
  struct Case {
    const char* why;
    std::shared_ptr<ChannelResolver> page;
    std::string want;
  };
  // The order matters: the call without a page comes last, so the channel from window is the
  // latest subscription and the one expected to hear the change below. All three name channel 3,
  // so only the choice of resolver can explain the different results.
  const Case cases[] = {
      {"a call from the page showing opens the channel in that page", calling, "ok null"},
      {"a call from a page reloaded since is refused, not sent to the new page",
       std::make_shared<GonePage>(),
       R"(err {"code":7,"kind":"invalid_input","message":"invalid channel","field":null})"},
      {"a call made without a page of its own takes the bridge's channels", nullptr, "ok null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(invoke_from(bridge, R"({"channel":{"__orvaneChannel":3}})", c.page), c.want);
  }
  ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
  // The latest subscription is the one that hears the engine change.
  ASSERT_TRUE(window->logs[3]->wait_for(1));
  EXPECT_EQ(window->logs[3]->messages(), (std::vector<std::string>{R"({"type":"resync"})"}));
  close_event_tasks(*w.state);
  EXPECT_TRUE(calling->logs[3]->wait_dropped()) << "the calling page's channel was the one opened";
}

TEST(ThroughInvoke, FailedIdentitySwitchKeepsTakingLinks) {
  RelayWorld world;
  ASSERT_EQ(text_of(world.call("save_config", "{\"config\":" + world.config_json() + "}")), "ok null");
  ASSERT_TRUE(
      world.call("sign_up", R"({"accountName":"alice","username":"alice_1","password":"correct horse"})").resolved);
  DesktopState& s = world.bridge.state();
  // A loop runs while its slot holds a source not asked to stop; the loop
  // itself may end at once here, since no peer endpoint runs in this test.
  auto loop_wanted = [&s] {
    // One call to contents gives both flags, so they describe the slot at the same moment.
    const LoopSlot::Contents slot = s.accept_loop.contents();
    return slot.has_source && !slot.stop_requested;
  };
  struct Case {
    const char* why;
    std::string payload;
  };
  // 4000000000 still fits in 32 bits (the largest value is 4294967295), so the refusal is about
  // the identity and not about reading a number.
  const Case cases[] = {
      {"a burner the account does not hold", R"({"index":2})"},
      {"an index far out of range", R"({"index":4000000000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Started anew for each case and checked before the switch, so the check afterwards can't pass
    // on a state that was never set up.
    start_accept_loop(s);
    ASSERT_TRUE(loop_wanted());
    EXPECT_FALSE(world.call("switch_identity", c.payload).resolved);
    EXPECT_TRUE(loop_wanted()) << "the accept loop was started again after the failed switch";
  }
  // The loop was left wanted by the last case, so it is stopped here, before the state it uses is
  // destroyed.
  shutdown_accept_loop(s);
}

}  // namespace
}  // namespace orv::desktop::bridge
