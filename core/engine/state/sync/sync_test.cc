// The account sync pass against the test relay on 127.0.0.1, through the
// real HTTP client, with real vault, state and store files.
#include "core/engine/state/sync/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/state/account_state/account_state_ops.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/identity/account_state.h"
#include "core/relay/records_error.h"
#include "core/relay/records_keys.h"
#include "core/storage/state_files.h"

namespace orv::engine {
namespace {

using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

// Reads a whole file as raw bytes, so the tests can tell whether a step wrote by comparing
// contents before and after. A file that cannot be opened reads as empty.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Answers the next requests on a route with a status and an encoded refusal, then lets the route
// work again. The encoded body is what makes the engine see a relay error code; the bare 503 used
// further down reads as an unreachable relay.
FaultMode refusal(uint16_t status, RelayErrorCode code, uint32_t times) {
  return FaultMode::with_status(status, relay::encode_refusal(code, "test")).for_times(times);
}

// unregistered installs identity n with a username the relay has not seen.
UnlockedSession* unregistered(RelayWorld& w, uint32_t n = 0, std::string_view name = "alice") {
  // The empty name keeps the fixture from registering the identity; the username is then put
  // straight into the held state, where register_identity looks for it.
  UnlockedSession* s = w.unlock(n, "");
  s->identity().account.state.username = *records::Username::parse(name);
  return s;
}

// registered installs identity 0, known to the relay, its flag set.
UnlockedSession* registered(RelayWorld& w) {
  UnlockedSession* s = w.unlock(0, "alice");
  // Sets the flag in memory so that the pass does not register first.
  s->set_relay_registered(true);
  return s;
}

// Runs the pass under the session lock with a token that can never be stopped, so any failure
// comes from the relay, the files or the pass itself.
EngineResult<void> run_sync(RelayWorld& w) {
  return w.with_session([&](UnlockedSession& s) { return sync_account(*w.engine, s, {}); });
}

// Lists the matched routes in the order the relay received them. Requests without a route are
// dropped, which lets the tests compare whole sequences of steps.
std::vector<RouteId> routes_seen(RelayWorld& w) {
  std::vector<RouteId> out;
  for (const auto& r : w.server->recorded_requests()) {
    if (r.route) out.push_back(*r.route);
  }
  return out;
}

// Opens the vault file afresh with the password and ignores the session's memory, so it is true
// only once the flag was written to disk. A vault that fails to open also gives false.
bool vault_flag(RelayWorld& w) {
  auto opened = storage::open_vault_with_password(w.engine->file_system(), w.dir.path(), "password");
  return opened && opened->record.relay_registered;
}

// Fixes the complete request order of a first pass and of the one after it, and checks the
// session, the vault flag and the device list that the first pass leaves behind.
TEST(SyncAccountTest, FirstSyncOfAnUnregisteredMainIdentityInStepOrder) {
  struct Case {
    const char* why;
    bool unsynced;
  };
  for (const Case c : {Case{"nothing to upload", false}, Case{"a change the relay lacks", true}}) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    UnlockedSession* s = unregistered(w);
    s->identity().account.changed = c.unsynced;
    EXPECT_FALSE(vault_flag(w));
    w.server->clear_recorded_requests();
    ASSERT_TRUE(run_sync(w).has_value());

    // Registration comes before the challenge because the flag is clear. The key upload follows
    // the count, and the device list is put because the relay holds none yet.
    std::vector<RouteId> want = {RouteId::kGetInfoV2,          RouteId::kPostAccount,    RouteId::kPostAuthChallenge,
                                 RouteId::kPostAuthVerify,     RouteId::kGetKeyPackageCount, RouteId::kPutKeyPackages,
                                 RouteId::kGetDeviceList,      RouteId::kPutDeviceList,  RouteId::kGetAccountState,
                                 RouteId::kGetMe};
    // The upload falls between the username check and the profile, as it is the last request of
    // the pull.
    if (c.unsynced) want.push_back(RouteId::kPutAccountState);
    want.push_back(RouteId::kPutProfile);
    EXPECT_EQ(routes_seen(w), want);
    EXPECT_TRUE(vault_flag(w)) << "vault.bin holds the flag";
    w.with_session([&](UnlockedSession& held) {
      EXPECT_TRUE(held.online());
      EXPECT_TRUE(held.relay_registered());
      EXPECT_FALSE(held.identity().account.changed);
      ASSERT_TRUE(held.identity().account.own_devices.has_value());
      // The first list names just this device and starts at version 1.
      EXPECT_EQ(held.identity().account.own_devices->active, std::vector<Id16>{held.identity().device_id});
      EXPECT_EQ(held.identity().account.own_devices->version, 1u);
    });
    EXPECT_EQ(w.requests(RouteId::kPutKeyPackages), 1u);

    // A second pass: no registration and no list, and no keys, since the
    // relay holds the whole stock of both kinds.
    w.server->clear_recorded_requests();
    ASSERT_TRUE(run_sync(w).has_value());
    // Against the first pass, the registration, the key upload and the device list put are gone,
    // and so is the state upload in the changed case. The profile card still goes out, since each
    // pass signs a new one.
    EXPECT_EQ(routes_seen(w), (std::vector<RouteId>{RouteId::kGetInfoV2, RouteId::kPostAuthChallenge,
                                                     RouteId::kPostAuthVerify, RouteId::kGetKeyPackageCount,
                                                     RouteId::kGetDeviceList,
                                                     RouteId::kGetAccountState, RouteId::kGetMe,
                                                     RouteId::kPutProfile}));
    const auto last = w.server->recorded_requests();
    for (const auto& r : last) {
      if (r.route != RouteId::kPutKeyPackages) continue;
      auto up = relay::KeyUpload::from_versioned(r.body);
      ASSERT_TRUE(up.has_value());
      EXPECT_TRUE(up->one_time_keys.empty()) << "the relay holds all 50";
      EXPECT_FALSE(up->replace_key_packages) << "renewed by the first pass";
    }
  }
}

// Burners have no registration flag, so the pass asks for a challenge first, is told NotFound,
// registers, and asks again. Only the first four requests are compared; what follows is the same
// as for the main identity.
TEST(SyncAccountTest, ABurnerTheRelayDoesNotKnowRegistersAndAuthenticatesAgain) {
  RelayWorld w;
  unregistered(w, 1, "burner_one");
  w.server->clear_recorded_requests();
  ASSERT_TRUE(run_sync(w).has_value());
  const std::vector<RouteId> seen = routes_seen(w);
  // Guards the begin() + 4 below, which would run past the end of a shorter list.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ((std::vector<RouteId>(seen.begin(), seen.begin() + 4)),
            (std::vector<RouteId>{RouteId::kGetInfoV2, RouteId::kPostAuthChallenge, RouteId::kPostAccount,
                                  RouteId::kPostAuthChallenge}));
  w.with_session([&](UnlockedSession& s) {
    EXPECT_TRUE(s.online());
    EXPECT_FALSE(s.relay_registered()) << "burners never change the flag";
  });
  EXPECT_FALSE(vault_flag(w));
}

TEST(SyncAccountTest, ASecondNotFoundEndsThePass) {
  RelayWorld w;
  registered(w);
  // Two refusals are needed: the first sends the pass into registration, the second meets the
  // repeated challenge.
  w.server->set_fault(RouteId::kPostAuthChallenge, refusal(404, RelayErrorCode::kNotFound, 2));
  auto r = run_sync(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay(RelayErrorCode::kNotFound));
  EXPECT_EQ(w.requests(RouteId::kPostAccount), 2u) << "the world's registration and the pass's one";
  // No key count was asked for, so the pass stopped at authentication and did not go on without a
  // session.
  EXPECT_EQ(w.requests(RouteId::kGetKeyPackageCount), 0u);
  EXPECT_FALSE(w.with_session([](UnlockedSession& s) { return s.online(); }));
}

TEST(SyncAccountTest, AForeignRelayKeyIsUntrustedBeforeAnyChallenge) {
  RelayWorld w({}, /*foreign_relay_id=*/true);
  unregistered(w);
  // Set to true beforehand, so the false at the end shows that the pass itself cleared the flag.
  w.with_session([](UnlockedSession& s) { s.set_online(true); });
  auto r = run_sync(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay_untrusted());
  // Neither a challenge nor a registration was sent: the relay check is the first step, and its
  // failure keeps every signed request back.
  EXPECT_EQ(w.requests(RouteId::kPostAuthChallenge), 0u);
  EXPECT_EQ(w.requests(RouteId::kPostAccount), 0u);
  EXPECT_FALSE(w.with_session([](UnlockedSession& s) { return s.online(); }));
}

// Every session request of the pass: one Unauthorized is answered by a
// forced new session and a repeat; a second one is the pass's error.
TEST(SyncAccountTest, UnauthorizedOnceIsRetriedTwiceIsFinal) {
  // The routes are tried one by one, each in a fresh world, so a refusal on one step cannot hide
  // or cause a result on another.
  const RouteId routes[] = {RouteId::kGetKeyPackageCount, RouteId::kPutKeyPackages, RouteId::kPutDeviceList,
                            RouteId::kGetAccountState,    RouteId::kGetMe,          RouteId::kPutAccountState,
                            RouteId::kPutProfile};
  for (RouteId route : routes) {
    for (uint32_t times : {1u, 2u}) {
      SCOPED_TRACE(std::string(test_relay::route(route).name) + " refused " + std::to_string(times));
      RelayWorld w;
      // Without an unsynced change the pass would never put the account state, and that route's
      // fault would go unused.
      registered(w)->identity().account.changed = true;
      w.server->set_fault(route, refusal(401, RelayErrorCode::kUnauthorized, times));
      auto r = run_sync(w);
      // Two requests in both cases: refused then accepted, or refused twice. The count shows that
      // there is no third try, and the result below tells the two cases apart.
      EXPECT_EQ(w.requests(route), 2u);
      if (times == 1) {
        EXPECT_TRUE(r.has_value()) << r.error().code();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "the relay refused the request: Unauthorized");
      }
    }
  }
}

// Puts a list on the relay ahead of the pass and checks whether the pass extends it, leaves it
// alone or never gets to it.
TEST(SyncAccountTest, DeviceListStep) {
  const Id16 other{0x0e, 0x01};
  struct Case {
    const char* why;
    std::vector<Id16> active;
    std::vector<Id16> revoked;
    bool published;
    std::vector<Id16> want_active;
  };
  const Id16 me{0xd0, 0x01};  // the device id the fixture gives
  const std::vector<Case> cases = {
      {"this device in neither list is appended", {other}, {}, true, {other, me}},
      {"a revoked device is never added back", {other}, {me}, false, {other}},
      {"listed already: only cached", {me, other}, {}, false, {me, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    UnlockedSession* s = registered(w);
    // The cases are written with a fixed device id, so it has to match the one the fixture gave
    // this session.
    ASSERT_EQ(s->identity().device_id, me);
    // Starts at version 4, so a list published by the pass shows as 5 and one that was only cached
    // stays at 4.
    records::DeviceList list{s->identity().keys.identity_key(), 4, c.active, c.revoked};
    auto token = w.engine->session_cache().relay_session_token({}, s->identity().keys, me, false);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(w.relay->put_device_list({}, relay::KeyRef(token->span()),
                                         records::sign_device_list(list, s->identity().keys.signing())));
    // Taken after the setup's own put, so the differences below count only what the pass sent.
    const uint64_t puts = w.requests(RouteId::kPutDeviceList);
    auto r = run_sync(w);
    if (!c.revoked.empty()) {
      // The relay refuses a revoked device its session, so the pass ends
      // before the list step and the list stays as the relay holds it.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), EngineError::relay(RelayErrorCode::kDeviceRevoked));
      EXPECT_EQ(w.requests(RouteId::kPutDeviceList), puts);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().code();
    EXPECT_EQ(w.requests(RouteId::kPutDeviceList) - puts, c.published ? 1u : 0u);
    w.with_session([&](UnlockedSession& held) {
      ASSERT_TRUE(held.identity().account.own_devices.has_value());
      // The new device is appended after the existing ones; comparing whole vectors checks the
      // order too.
      EXPECT_EQ(held.identity().account.own_devices->active, c.want_active);
      EXPECT_EQ(held.identity().account.own_devices->version, c.published ? 5u : 4u);
    });
  }
}

// Runs the cache step alone, without a relay pass, and checks both the state file and what can be
// loaded back from it.
TEST(CacheOwnDeviceListTest, WritesOnlyADifferentListAndOrderCounts) {
  RelayWorld w;
  UnlockedSession* s = registered(w);
  const std::string state_file = w.dir.path() + "/identity-0.state";
  const Id16 a{0xa1}, b{0xb1};
  records::DeviceList list{s->identity().keys.identity_key(), 3, {a, b}, {}};
  // Same version and same ids as the first list; only the order differs, so a comparison by
  // version or by set would miss it.
  records::DeviceList reordered{s->identity().keys.identity_key(), 3, {b, a}, {}};
  struct Step {
    const char* why;
    records::DeviceList list;
    bool written;
  };
  // The steps build on each other: each list is compared with the one the step before left cached,
  // so their order must be kept.
  for (const Step& step : {Step{"nothing cached yet", list, true}, Step{"the same list", list, false},
                           Step{"the same ids in another order", reordered, true},
                           Step{"the reordered one again", reordered, false}}) {
    SCOPED_TRACE(step.why);
    const Bytes before = file_bytes(state_file);
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) {
      return cache_own_device_list(*w.engine, held, step.list);
    }).has_value());
    EXPECT_EQ(file_bytes(state_file) != before, step.written);
    // Loaded from disk after every step, including those that wrote nothing, to show that the file
    // already held the right list.
    auto loaded = storage::load_account_state_file<identity::LocalAccountState>(
        w.engine->file_system(), w.dir.path(), s->vault_key(), 0);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->own_devices, step.list);
  }
}

TEST(RecordAccountIndicesTest, OneVaultWriteForMissingIndexes) {
  struct Case {
    const char* why;
    uint32_t active;
    bool written;
  };
  for (const Case c : {Case{"main identity", 0, true}, Case{"a burner never writes", 1, false}}) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    // Unlocks the identity that plays the active one; index 1 is the burner case, which must leave
    // the vault alone.
    UnlockedSession* s = w.unlock(c.active, "");
    auto& map = s->identity().account.state.identities;
    // Index 2 is added before 1 on purpose: the vault's list is still expected as 0, 1, 2.
    map[0] = *records::Username::parse("alice");
    map[2] = *records::Username::parse("alice_2");
    map[1] = *records::Username::parse("alice_1");
    const std::string vault = w.dir.path() + "/vault.bin";
    const Bytes before = file_bytes(vault);
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return record_account_indices(*w.engine, held); })
                    .has_value());
    EXPECT_EQ(file_bytes(vault) != before, c.written);
    auto opened = storage::open_vault_with_password(w.engine->file_system(), w.dir.path(), "password");
    ASSERT_TRUE(opened.has_value());
    // The vault starts with index 0 alone, so the main identity adds 1 and 2, while the burner
    // leaves the list as it was.
    const std::vector<uint32_t> want = c.written ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{0};
    EXPECT_EQ(opened->record.identity_indexes, want);
    // Run again: nothing is missing, nothing is written.
    const Bytes after = file_bytes(vault);
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return record_account_indices(*w.engine, held); })
                    .has_value());
    // The second run finds every index already held and returns before the save, so the bytes stay
    // the same.
    EXPECT_EQ(file_bytes(vault), after);
  }
}

// Builds a session whose vault record holds identity seeds in place of the master seed, which is
// what makes linked_device() true, and expects the function to return before it compares any
// index.
TEST(RecordAccountIndicesTest, ALinkedDeviceNeverWrites) {
  RelayWorld w;
  UnlockedSession* s = w.unlock(0, "");
  storage::VaultRecord record = s->vault_record().clone();
  storage::IdentitySeeds seeds;
  seeds.push_back(storage::IdentitySeed{0, w.seed.clone()});
  record.secret = std::move(seeds);
  // Opened anew from the same files, because the hand-built session takes ownership of its
  // identity and s keeps its own.
  auto id = identity::open_identity(w.engine->file_system(), w.dir.path(), s->vault_key(), s->vault_record(), 0);
  ASSERT_TRUE(id.has_value());
  UnlockedSession linked(s->vault_key().clone(), std::move(record), std::move(id).value());
  ASSERT_TRUE(linked.linked_device());
  // Index 1 is not in the vault, so a main identity with the master seed would write here; only
  // the linked check prevents it.
  linked.identity().account.state.identities[1] = *records::Username::parse("alice_1");
  const std::string vault = w.dir.path() + "/vault.bin";
  const Bytes before = file_bytes(vault);
  ASSERT_TRUE(record_account_indices(*w.engine, linked).has_value());
  EXPECT_EQ(file_bytes(vault), before);
}

// Pull: what the relay holds decides what is opened, kept and uploaded.
TEST(PullAccountStateTest, EmptyRelay) {
  for (bool unsynced : {false, true}) {
    SCOPED_TRACE(unsynced ? "unsynced: uploaded on the local version" : "synced: nothing uploaded");
    RelayWorld w;
    registered(w)->identity().account.changed = unsynced;
    ASSERT_TRUE(w.with_session([&](UnlockedSession& s) { return pull_account_state(*w.engine, s, {}); })
                    .has_value());
    EXPECT_EQ(w.requests(RouteId::kGetMe), 1u);
    EXPECT_EQ(w.requests(RouteId::kPutAccountState), unsynced ? 1u : 0u);
    w.with_session([&](UnlockedSession& s) {
      EXPECT_FALSE(s.identity().account.changed);
      // A first upload is accepted as version 1; with nothing to upload the held version stays at
      // 0.
      EXPECT_EQ(s.identity().account.relay_version, unsynced ? 1u : 0u);
    });
  }
}

TEST(PullAccountStateTest, AnEqualVersionIsNotOpened) {
  RelayWorld w;
  UnlockedSession* s = registered(w);
  s->identity().account.relay_version = 7;
  const std::string name_before = s->identity().account.state.display_name;
  relay::AccountStateReply reply;
  // These bytes are not a sealed state, so trying to open them would fail. The pull succeeding
  // shows that equal versions, 7 and 7, are settled before any opening.
  reply.state = relay::AccountStateBlob{7, Bytes(64, 0x5a)};  // would not open
  w.server->set_fault(RouteId::kGetAccountState, FaultMode::raw_body(reply.to_versioned()));
  ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return pull_account_state(*w.engine, held, {}); })
                  .has_value());
  EXPECT_EQ(s->identity().account.relay_version, 7u);
  EXPECT_EQ(s->identity().account.state.display_name, name_before);
}

// Two installations of one identity: the other device's upload is newer.
TEST(PullAccountStateTest, ANewerCopyReplacesOrMerges) {
  for (bool unsynced : {false, true}) {
    SCOPED_TRACE(unsynced ? "unsynced: merged and uploaded on the relay's version" : "synced: replaced whole");
    RelayWorld w;
    UnlockedSession* s = registered(w);
    {
      // The other installation shares the seed, so the identity keys.
      identity::LocalAccountState theirs;
      theirs.state.username = *records::Username::parse("alice");
      theirs.state.display_name = "From there";
      theirs.state.identities[0] = *records::Username::parse("alice");
      theirs.state.identities[1] = *records::Username::parse("alice_1");
      relay::AccountStateBlob blob;
      // Revision 0 says the upload builds on nothing, and the relay answers with version 1.
      blob.revision = 0;
      blob.sealed = *identity::seal_account_state(theirs.state, s->identity().keys.account_state_key(),
                                                  s->identity().keys.identity_key());
      auto token = w.engine->session_cache().relay_session_token({}, s->identity().keys, s->identity().device_id,
                                                                 false);
      ASSERT_TRUE(token.has_value());
      ASSERT_EQ(*w.relay->put_account_state({}, relay::KeyRef(token->span()), blob), 1u);
    }
    s->identity().account.state.display_name = "From here";
    // This side knows identity 0 and the other knows 0 and 1, so both replacing and merging end
    // with two entries; the display name is what tells them apart.
    s->identity().account.state.identities[0] = *records::Username::parse("alice");
    s->identity().account.changed = unsynced;
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return pull_account_state(*w.engine, held, {}); })
                    .has_value());
    const identity::LocalAccountState& held = s->identity().account;
    // In the merge the unsynced local name wins; without a change the relay's name replaces it.
    EXPECT_EQ(held.state.display_name, unsynced ? "From here" : "From there");
    EXPECT_EQ(held.state.identities.size(), 2u);
    EXPECT_FALSE(held.changed);
    // The merged state is uploaded on top of version 1 and becomes 2; a plain replacement stays at
    // 1.
    EXPECT_EQ(held.relay_version, unsynced ? 2u : 1u);
    // The other installation's upload counts as one, so the pull itself adds one or none.
    EXPECT_EQ(w.requests(RouteId::kPutAccountState), unsynced ? 2u : 1u);
  }
}

// The relay knows this account as alice. The held name is varied, and the state file shows whether
// adopting the relay's name caused a write.
TEST(PullAccountStateTest, TheRelaysUsernameIsAdoptedWithOneWriteOnlyWhenItDiffers) {
  struct Case {
    const char* why;
    std::optional<std::string> held;
    bool written;
  };
  for (const Case& c : {Case{"the same name: no write", "alice", false},
                        Case{"another name: adopted", "alicia", true},
                        Case{"none held: adopted", std::nullopt, true}}) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    UnlockedSession* s = registered(w);
    s->identity().account.state.username =
        c.held ? std::optional<records::Username>(*records::Username::parse(*c.held)) : std::nullopt;
    // Saves the altered name first, so the file matches memory and any later difference comes from
    // the pull.
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return save_account_state(*w.engine, held); })
                    .has_value());
    const std::string state_file = w.dir.path() + "/identity-0.state";
    const Bytes before = file_bytes(state_file);
    ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return pull_account_state(*w.engine, held, {}); })
                    .has_value());
    EXPECT_EQ(file_bytes(state_file) != before, c.written);
    ASSERT_TRUE(s->identity().account.state.username.has_value());
    EXPECT_EQ(s->identity().account.state.username->str(), "alice");
    EXPECT_FALSE(s->password_account()) << "a device account without a password";
  }
}

TEST(PublishAccountChangesTest, UnreachableRelayLeavesTheChangeForTheNextPass) {
  RelayWorld w;
  UnlockedSession* s = registered(w);
  // A full pass first leaves the session online, so the next call takes the short upload path and
  // not another whole pass.
  ASSERT_TRUE(run_sync(w).has_value());
  s->identity().account.changed = true;
  // Has no limit on repeats, so the route stays down until clear_faults.
  w.server->set_fault(RouteId::kPutAccountState, FaultMode::with_status(503));
  ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return publish_account_changes(*w.engine, held, {}); })
                  .has_value());
  // The call reports success although nothing was uploaded; the cleared flag is what sends the
  // next call through the full pass.
  EXPECT_FALSE(s->online());
  w.server->clear_faults();
  // Only the full pass asks for the relay's info, so one more such request shows which path was
  // taken.
  const uint64_t infos = w.requests(RouteId::kGetInfoV2);
  ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return publish_account_changes(*w.engine, held, {}); })
                  .has_value());
  EXPECT_EQ(w.requests(RouteId::kGetInfoV2), infos + 1) << "offline: the full pass";
  EXPECT_TRUE(s->online());
  EXPECT_FALSE(s->identity().account.changed);
}

TEST(PublishAccountChangesTest, AConflictPullsThenPublishesTheProfile) {
  RelayWorld w;
  UnlockedSession* s = registered(w);
  ASSERT_TRUE(run_sync(w).has_value());
  s->identity().account.changed = true;
  // Keeps the local base at 0 while the upload below moves the relay to 1, so the next local
  // upload is out of date and meets a conflict.
  s->identity().account.relay_version = 0;
  {
    // Another device uploaded meanwhile.
    relay::AccountStateBlob blob;
    blob.sealed = *identity::seal_account_state(s->identity().account.state, s->identity().keys.account_state_key(),
                                                s->identity().keys.identity_key());
    auto token =
        w.engine->session_cache().relay_session_token({}, s->identity().keys, s->identity().device_id, false);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(w.relay->put_account_state({}, relay::KeyRef(token->span()), blob).has_value());
  }
  // Drops the requests of the first pass and the other device's upload, so the sequence below
  // starts with the refused put.
  w.server->clear_recorded_requests();
  ASSERT_TRUE(w.with_session([&](UnlockedSession& held) { return publish_account_changes(*w.engine, held, {}); })
                  .has_value());
  // The first put is refused with a conflict, the pull fetches the newer copy and checks the name,
  // the merged state is put again, and then the card goes out. No info or challenge request
  // appears, since the session stayed online.
  EXPECT_EQ(routes_seen(w), (std::vector<RouteId>{RouteId::kPutAccountState, RouteId::kGetAccountState,
                                                   RouteId::kGetMe, RouteId::kPutAccountState,
                                                   RouteId::kPutProfile}));
  EXPECT_FALSE(s->identity().account.changed);
  // The other device's copy became version 1 and the merged upload version 2.
  EXPECT_EQ(s->identity().account.relay_version, 2u);
}

}  // namespace
}  // namespace orv::engine
