// Identities: listing, creating burners, the identity limit, switching, and
// the main identity coming back after a lock, against the test relay.
#include "core/engine/sessions/identities/identities.h"

#include <gtest/gtest.h>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"
#include "core/storage/state_files.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {
namespace {

using records::EngineError;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::pw;

// Maps each regular file at the top level of the installation's directory to its bytes, so two
// equal snapshots mean that no such file was added, removed or altered in between. A read is
// capped at 64 << 20 bytes, which is 64 MiB.
std::map<std::string, Bytes> snapshot(const testing::Installation& inst) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(inst.path())) {
    if (e.is_regular_file()) {
      out[e.path().filename().string()] = *fs::PosixFileSystem::instance().read_file(e.path().string(), 64 << 20);
    }
  }
  return out;
}

TEST(IdentitiesTest, FirstFreeIndex) {
  struct Case {
    const char* why;
    std::vector<uint32_t> used;
    std::optional<uint32_t> free;
  };
  // The rows run over 0..2. {1, 2} gives 0, so index 0 is not reserved, and {2, 0, 1} gives
  // nothing although its first entry is not the lowest.
  const Case cases[] = {
      {"none used", {}, 0},
      {"0 and 2: the gap", {0, 2}, 1},
      {"unsorted", {2, 0, 1}, std::nullopt},
      {"only burners", {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(first_free_identity_index(0, kIdentityLimit, c.used), c.free);
  }
}

TEST(IdentitiesTest, CreateListSwitchAndBackToTheMainIdentity) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  auto listed = list_identities(*a->engine);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (IdentitySummary{0, acc.session.identity, "alice", true}));

  // The spaces around the name are there to be trimmed; the capital letter is expected to survive,
  // both in the result and on the relay's card.
  auto burner = create_identity(*a->engine, " Burner_1 ");
  ASSERT_TRUE(burner.has_value()) << burner.error().code();
  EXPECT_EQ(burner->index, 1u);
  EXPECT_FALSE(burner->active);
  EXPECT_EQ(burner->username, "Burner_1");
  EXPECT_NE(burner->identity, acc.session.identity);
  // The relay knows the burner under its own key.
  auto client = relay::RelayHttpClient::create(w.server->base_url());
  auto card = (*client)->get_user_by_key({}, burner->identity);
  // The outer value says that the request succeeded, the inner one that the relay has a user under
  // this key.
  ASSERT_TRUE(card.has_value() && card->has_value());
  EXPECT_EQ((*card)->body.username.str(), "Burner_1");

  listed = list_identities(*a->engine);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].active) << "the main identity stays active";
  EXPECT_EQ((*listed)[1], (IdentitySummary{1, burner->identity, "Burner_1", false}));

  // Read before the switch, so that the checks below can tell one rise of the generation from
  // none: g + 1 after the real switch, and still g + 1 after the repeated one.
  const uint64_t g = a->engine->unlock_token();
  auto switched = switch_identity(*a->engine, 1);
  ASSERT_TRUE(switched.has_value()) << switched.error().code();
  EXPECT_EQ(switched->identity, burner->identity);
  EXPECT_EQ(switched->username, "Burner_1");
  EXPECT_NE(switched->device, acc.session.device) << "a burner has its own device id";
  EXPECT_TRUE(switched->online);
  EXPECT_EQ(a->engine->unlock_token(), g + 1);
  auto same = switch_identity(*a->engine, 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(a->engine->unlock_token(), g + 1) << "switching to the active identity changes nothing";
  // Index 2 is below kIdentityLimit but not on this account's list, so the refusal comes from the
  // list and not from the range.
  auto outside = switch_identity(*a->engine, 2);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), EngineError::invalid_input("identity"));

  lock_engine(*a->engine);
  auto unlocked = unlock_engine(*a->engine, pw(acc.password));
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(unlocked->identity, acc.session.identity) << "the lowest index is active after an unlock";
}

TEST(IdentitiesTest, TheGapIsFilledAndTheLimitChangesNoFile) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  // The account lists 0 and 2 (2 made elsewhere and recorded by a sync).
  {
    // The guard lives only in this block, because create_identity below takes the session lock
    // itself.
    SessionGuard guard = a->engine->lock_session();
    UnlockedSession* s = *a->engine->unlocked_session(guard);
    // Only the list gains index 2. No state file and no entry in identity 0's map come with it,
    // which is why its username is expected to be empty further down.
    s->add_identity(2);
    ASSERT_EQ(s->vault_record().identity_indexes, (std::vector<uint32_t>{0, 2}));
    ASSERT_TRUE(s->save_vault(a->engine->file_system(), a->path()).has_value());
  }
  auto one = create_identity(*a->engine, "burner_one");
  ASSERT_TRUE(one.has_value()) << one.error().code();
  EXPECT_EQ(one->index, 1u);
  auto listed = list_identities(*a->engine);
  ASSERT_EQ(listed->size(), 3u);
  // Index 1 was added after 2 and yet is listed before it, so the list stays in ascending order.
  EXPECT_EQ((*listed)[1].username, "burner_one");
  EXPECT_EQ((*listed)[2].username, "") << "no name known for identity 2";

  // Taken with all three indexes in use. The limit is checked before the new identity is opened or
  // synced, so neither the files nor the relay's request count may move.
  const auto before = snapshot(*a);
  const uint64_t requests = w.total_requests();
  auto limit = create_identity(*a->engine, "burner_four");
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error(), EngineError::identity_limit());
  EXPECT_EQ(snapshot(*a), before);
  EXPECT_EQ(w.total_requests(), requests);
}

TEST(IdentitiesTest, UnreachableRelayLeavesNoFileOfTheNewIdentity) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  // Set after the sign-up, so the fault meets only the creation. The sync that create_identity
  // then tries as the old identity runs under it too, but the error reported is that of the first
  // sync.
  w.server->set_fault(RouteId::kGetInfoV2, FaultMode::dropped_connection());
  auto r = create_identity(*a->engine, "burner");
  w.server->clear_faults();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay_unreachable());
  // The store's -wal and -shm companions are checked as well as the main database file, since
  // removing only the latter would leave traces of the identity.
  for (const char* f : {"device-1.bin", "identity-1.state", "identity-1.db", "identity-1.db-wal", "identity-1.db-shm"}) {
    EXPECT_FALSE(a->exists(f)) << f;
  }
  // The index joins the list only after a successful first sync, so there is no entry to take
  // back.
  EXPECT_EQ(list_identities(*a->engine)->size(), 1u);
}

TEST(IdentitiesTest, ABurnerMadeWhileABurnerIsActiveIsRecordedForLater) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  ASSERT_TRUE(create_identity(*a->engine, "burner_one").has_value());
  ASSERT_TRUE(switch_identity(*a->engine, 1).has_value());
  auto two = create_identity(*a->engine, "burner_two");
  ASSERT_TRUE(two.has_value()) << two.error().code();
  EXPECT_EQ(two->index, 2u);
  SessionGuard guard = a->engine->lock_session();
  UnlockedSession* s = *a->engine->unlocked_session(guard);
  // Identity 0 is not the active one here, so its state is read from the file. The changed flag
  // must be stored with the new name, as it marks the entry as still to be uploaded.
  auto main = storage::load_account_state_file<identity::LocalAccountState>(a->engine->file_system(), a->path(),
                                                                            s->vault_key(), 0);
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->changed);
  ASSERT_EQ(main->state.identities.count(2), 1u);
  EXPECT_EQ(main->state.identities.at(2).str(), "burner_two");
  EXPECT_EQ(s->identity().index, 1u) << "the burner that was active stays active";
}

TEST(IdentitiesTest, InvalidUsernameIsReportedEvenWhenLocked) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  // The engine is locked for both creations, so only the name differs: a bad one fails before the
  // session is looked at, and a good one gets as far as the locked error.
  EXPECT_EQ(create_identity(*a->engine, "no").error(), EngineError::invalid_input("username"));
  EXPECT_EQ(create_identity(*a->engine, "fine_name").error(), EngineError::locked());
  EXPECT_EQ(list_identities(*a->engine).error(), EngineError::locked());
}

}  // namespace
}  // namespace orv::engine
