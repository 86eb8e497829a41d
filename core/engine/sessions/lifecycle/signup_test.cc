// Sign-up end to end against the test relay through the real client.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto/argon2.h"
#include "core/engine/sessions/identities/identities.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/lifecycle/password.h"
#include "core/engine/testing/accounts_world.h"
#include "core/fs/fault_injection.h"
#include "core/identity/device_records.h"
#include "core/identity/key_chain.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::RelayErrorCode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::pw;

// Counts the spaces and adds one, so "a b" gives 2 and an empty text gives 0. A doubled or
// trailing space counts as a further word: a result of 12 also means that the words are parted by
// single spaces.
size_t word_count(std::string_view text) {
  size_t n = text.empty() ? 0 : 1;
  for (char c : text) n += c == ' ';
  return n;
}

TEST(SignUpTest, CreatesTheAccountOnTheRelayAndOnThisInstallation) {
  AccountsWorld w;
  auto a = w.install();
  // The baseline is taken before the sign-up, so the comparison at the end covers both the sign-up
  // and the later password login, which are called from this same thread.
  const uint64_t caller_runs = crypto::argon2id_runs_on_this_thread();
  // The account name is typed with outer spaces and capitals on purpose: the login further down
  // uses the normalized "alice.main" and must reach the same account. The username keeps its
  // capital, as "Alice_1" in the reply shows.
  auto r = sign_up(*a->engine, "  Alice.Main ", "Alice_1", pw("correct horse"));
  ASSERT_TRUE(r.has_value()) << r.error().code();

  // The reply: the session of the main identity and the phrase, once.
  EXPECT_EQ(word_count(r->phrase.text()), 12u);
  EXPECT_EQ(r->session.username, "Alice_1");
  EXPECT_TRUE(r->session.online);
  EXPECT_TRUE(r->session.password_account);
  auto status = a->engine->status();
  ASSERT_TRUE(std::holds_alternative<Unlocked>(status));
  EXPECT_EQ(std::get<Unlocked>(status).identity, r->session.identity);
  EXPECT_TRUE(std::get<Unlocked>(status).relay_registered);
  // Index 0 is the main identity, the only one a sign-up makes. "vault.key.seed" is what sets a
  // main device apart from a linked one, whose vault has no such file.
  for (const char* f : {"vault.bin", "vault.key.seed", "device-0.bin", "identity-0.state", "identity-0.db"}) {
    EXPECT_TRUE(a->exists(f)) << f;
  }

  // The phrase gives the identity the relay now knows.
  auto phrase = identity::parse_recovery_phrase(r->phrase.text());
  // Walks the whole derivation again from the text alone: phrase, master seed, seed of identity 0,
  // keys. If sign_up returned another phrase than the one it built the account from, the identity
  // key at the end would differ.
  ASSERT_TRUE(phrase.has_value());
  auto master = identity::derive_master_seed(*phrase);
  auto seed0 = identity::derive_identity_seed(*master, 0);
  auto keys = identity::derive_identity_keys(*seed0);
  EXPECT_EQ(keys->identity_key(), r->session.identity);

  // The relay's records verify: the card under the identity's key.
  auto client = relay::RelayHttpClient::create(w.server->base_url());
  auto card = (*client)->get_user_by_key({}, r->session.identity);
  // Two layers are checked: the outer value says that the request worked, the inner one that the
  // relay holds a card for this key.
  ASSERT_TRUE(card.has_value());
  ASSERT_TRUE(card->has_value());
  EXPECT_TRUE(records::verify_profile(**card, r->session.identity).has_value());
  // Nobody typed a display name: sign_up starts it as the username, and the card shows that this
  // value reached the relay.
  EXPECT_EQ((*card)->body.display_name, "Alice_1");

  // The key backup opens through a password login and holds the master seed.
  auto name = records::AccountName::normalize("alice.main");
  auto login = password_login(*a->engine, *name, pw("correct horse"), {});
  ASSERT_TRUE(login.has_value()) << login.error().code();
  EXPECT_EQ(login->account_key, r->session.identity);
  EXPECT_EQ(login->username.str(), "Alice_1");
  // The export key comes out of the password login, so this path needs nothing stored on the
  // device. It must end at the same master seed as the phrase did, or the two ways of recovery
  // would lead to different identities.
  auto opened = open_relay_key_backup(login->export_key, login->account_key, login->key_backup);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, *master);

  // Argon2id (the OPAQUE finishes and the vault) ran on the pool's thread only.
  EXPECT_EQ(crypto::argon2id_runs_on_this_thread(), caller_runs);
  EXPECT_GE(a->pool_argon2_runs(), 3u) << "registration finish, vault creation, login finish";
}

// The product's costs once: the vault header keeps them and the password
// protocol stretches with them (registration at sign-up, login at sign-in).
// A fresh installation's folder is made by its first sign-up, whose first
// write is the recovery phrase.
TEST(SignUpTest, MakesTheInstallationsFolderWhenItDoesNotExistYet) {
  AccountsWorld w;
  auto a = w.install();
  // Takes away the folder itself, not just its contents, so that the sign-up cannot rely on the
  // installation having prepared it.
  std::filesystem::remove_all(a->path());
  auto r = sign_up(*a->engine, "alice.main", "alice", pw("correct horse"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  // "vault.phrase" is still there after a successful sign-up: the pending phrase is kept until
  // confirm_recovery_phrase removes it.
  for (const char* f : {"vault.bin", "vault.phrase"}) {
    EXPECT_TRUE(a->exists(f)) << f;
  }
}

TEST(SignUpTest, ProductCostsEndToEnd) {
  AccountsWorld w;
  const storage::VaultKdfParams product{65536, 3, 1};
  auto a = w.install(product);
  auto acc = testing::sign_up_ok(*a, "alice", "alice");
  // Read back from the file on disk rather than from the engine's configuration, so the comparison
  // shows which costs the vault was really written with.
  auto params = storage::read_vault_file(fs::PosixFileSystem::instance(), a->path());
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, product);
  // The second installation gets the same costs, because its login has to stretch the password
  // just as the registration on the first one did; with other costs the right password would not
  // match.
  auto b = w.install(product);
  auto in = sign_in_account(*b->engine, "alice", pw(acc.password));
  ASSERT_TRUE(in.has_value()) << in.error().code();
  EXPECT_EQ(in->identity, acc.session.identity);
}

TEST(SignUpTest, SecondSignUpIsRefusedWithoutTraffic) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  // Taken after the first sign-up, whose own requests must not count. The second one stops at the
  // check for an existing vault, which sign_up makes before it asks the relay for anything.
  const uint64_t before = w.total_requests();
  auto again = sign_up(*a->engine, "bob", "bob", pw("correct horse"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineError::vault_exists());
  EXPECT_EQ(w.total_requests(), before);
}

// Each case spoils one field and keeps the others good, so the error can come from one check only.
// The values lie just past a limit where there is one: 7 characters for a password that needs 8,
// for instance.
TEST(SignUpTest, BadInputFailsBeforeAnyRequest) {
  struct Case {
    const char* why;
    const char* name;
    const char* username;
    const char* password;
    EngineError error;
  };
  const Case cases[] = {
      {"account name of 2 characters", "al", "alice", "correct horse", EngineError::invalid_input("account name")},
      {"account name with a hyphen", "al-ice", "alice", "correct horse", EngineError::invalid_input("account name")},
      {"username with a space inside", "alice", "al ice", "correct horse", EngineError::invalid_input("username")},
      {"username of 25 characters", "alice", "abcdefghijklmnopqrstuvwxy", "correct horse",
       EngineError::invalid_input("username")},
      {"password of 7 characters", "alice", "alice", "1234567", EngineError::invalid_input("password")},
  };
  AccountsWorld w;
  auto a = w.install();
  // The cases share one installation, which works only because a refused input leaves no file
  // behind; the empty folder is therefore checked in each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = sign_up(*a->engine, c.name, c.username, pw(c.password));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The field is compared by itself as well, so the test holds whatever the equality of two
    // errors takes into account: the caller needs to know which input to correct.
    EXPECT_EQ(r.error().field(), c.error.field());
    EXPECT_EQ(w.total_requests(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(a->path()));
  }
}

// The username first reaches the relay with the account creation, when the local account is
// already written. This refusal therefore runs through sign_up's undo, unlike a taken account
// name, which is refused earlier. "ALICE" against "alice" also shows that case does not make a
// username different.
TEST(SignUpTest, TakenUsernameLeavesNoTraceAndAnotherNameWorks) {
  AccountsWorld w;
  auto first = w.install();
  testing::sign_up_ok(*first, "alice", "alice");
  auto second = w.install();
  auto taken = sign_up(*second->engine, "bob", "ALICE", pw("correct horse"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), EngineError::relay(RelayErrorCode::kUsernameTaken));
  EXPECT_TRUE(std::filesystem::is_empty(second->path()));
  EXPECT_TRUE(std::holds_alternative<NoVault>(second->engine->status()));

  // The same engine is used again: the retry gets past the check for an existing vault only if the
  // undo removed the files and dropped the session.
  auto retry = sign_up(*second->engine, "bob", "bob", pw("correct horse"));
  ASSERT_TRUE(retry.has_value()) << retry.error().code();
  EXPECT_TRUE(retry->session.online);
}

TEST(SignUpTest, TakenAccountNameIsRefusedAtTheRegistrationStart) {
  AccountsWorld w;
  auto first = w.install();
  testing::sign_up_ok(*first, "alice", "alice");
  auto second = w.install();
  auto taken = sign_up(*second->engine, "Alice", "bob", pw("correct horse"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), EngineError::relay(RelayErrorCode::kAccountNameTaken));
  // The refusal comes while the password is being registered, before create_local_account runs, so
  // here there are no local files to take back.
  EXPECT_EQ(w.requests(RouteId::kPostAccountCreate), 1u) << "only the first account was created";
  EXPECT_TRUE(std::filesystem::is_empty(second->path()));
}

TEST(SignUpTest, ForeignRelayFailsBeforeAnyKeyIsSent) {
  AccountsWorld w;
  auto a = w.install(testing::kTestKdf);
  // Another engine configured for a relay id one bit off.
  EngineConfig config = a->engine->config();
  config.relay_id[0] ^= 0x80;
  auto client = relay::RelayHttpClient::create(w.server->base_url());
  auto engine = Engine::create(std::move(config), *client, w.clock);
  auto r = sign_up(*engine, "alice", "alice", pw("correct horse"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay_untrusted());
  // sign_up asks for the relay's description before it registers the password, so a relay with the
  // wrong id is turned away before the first password message.
  EXPECT_EQ(w.requests(RouteId::kPostPasswordRegisterStart), 0u);
}

TEST(SignUpTest, UnreachableRelayAfterTheAccountCreationStillSignsUp) {
  AccountsWorld w;
  auto a = w.install();
  // The relay stops answering authentication once the account exists.
  w.server->set_fault(RouteId::kPostAuthChallenge, test_relay::FaultMode::dropped_connection());
  auto r = sign_up(*a->engine, "alice", "alice", pw("correct horse"));
  ASSERT_TRUE(r.has_value()) << r.error().code();
  // The creation itself was answered, so sign_up neither undoes it nor tries to register again;
  // only the sync after it fails. That sync is what would have reported the session online and the
  // password account present, so both stay false.
  EXPECT_FALSE(r->session.online);
  EXPECT_FALSE(r->session.password_account);
  EXPECT_TRUE(std::holds_alternative<Unlocked>(a->engine->status()));
}

// Each file replace of a sign-up fails in turn. A sign-up that fails for it
// leaves no vault here and no account on the relay, and signing up again
// with the same name works; one that goes on holds its account on both
// sides.
TEST(SignUpTest, AFailedLocalWriteLeavesTheAccountNowhereOrOnBothSides) {
  AccountsWorld w;
  int replaces = 0;
  {
    // A run without faults counts the renames, one for each atomic replace, so the loop below
    // follows the code when a sign-up gains or loses a file. The file system is declared before
    // the installation that points to it and so outlives it.
    fs::FaultInjectingFileSystem counting(fs::PosixFileSystem::instance());
    auto a = w.install(testing::kTestKdf, {}, &counting);
    testing::sign_up_ok(*a, "counted", "counted");
    replaces = counting.calls(fs::FsOp::kRename);
  }
  ASSERT_GE(replaces, 3) << "the phrase, the seed file, the vault at least";
  for (int n = 1; n <= replaces; ++n) {
    SCOPED_TRACE("replace " + std::to_string(n) + " fails");
    // All rounds share one relay, and a round that succeeds keeps its account there. A name of its
    // own for each round keeps "taken" from hiding the result of the failed write.
    const std::string name = "acct" + std::to_string(n);
    fs::FaultInjectingFileSystem faulty(fs::PosixFileSystem::instance());
    auto a = w.install(testing::kTestKdf, {}, &faulty);
    faulty.fail_on(fs::FsOp::kRename, 5, n);
    auto r = sign_up(*a->engine, name, name, pw("correct horse"));
    // Cleared before the login and the second sign-up, so that whatever these find comes from the
    // first attempt and not from a fault still armed.
    faulty.clear_faults();
    auto login = password_login(*a->engine, *records::AccountName::normalize(name), pw("correct horse"), {});
    // A late write may fail without failing the sign-up: sign_up ignores the result of saving the
    // registered flag, for example, since a later sync can make up for it. The account must then
    // exist on both sides.
    if (r) {
      EXPECT_TRUE(a->exists("vault.bin"));
      ASSERT_TRUE(login.has_value()) << login.error().code();
      EXPECT_EQ(login->account_key, r->session.identity);
      continue;
    }
    // The local account is written before the relay is asked to create anything, so a write that
    // fails there ends the sign-up with nothing on the relay but a reserved registration. The
    // retry below shows that this reservation does not block the name.
    EXPECT_EQ(r.error(), EngineError::storage());
    EXPECT_FALSE(a->exists("vault.bin"));
    EXPECT_FALSE(a->exists("vault.key.seed"));
    EXPECT_FALSE(a->exists("vault.phrase"));
    EXPECT_TRUE(std::holds_alternative<NoVault>(a->engine->status()));
    EXPECT_FALSE(login.has_value()) << "the relay holds no account for it";
    auto again = sign_up(*a->engine, name, name, pw("correct horse"));
    ASSERT_TRUE(again.has_value()) << again.error().code();
    EXPECT_TRUE(again->session.password_account);
  }
}

TEST(SignUpTest, AnEarlierAccountsLeftoversAreClearedBeforeTheNewOne) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  // Gives the earlier account a second identity, with files at index 1 that a new account does not
  // overwrite by itself.
  ASSERT_TRUE(create_identity(*a->engine, "alice_burner").has_value());
  lock_engine(*a->engine);
  // Account A's vault and seed file are gone; its other files are not.
  std::filesystem::remove(a->file("vault.bin"));
  std::filesystem::remove(a->file("vault.key.seed"));
  // Makes sure that there is something left to clear; without it the checks after the second
  // sign-up could pass for no reason.
  ASSERT_TRUE(a->exists("device-1.bin"));

  auto b = sign_up(*a->engine, "bob", "bob", pw("correct horse"));
  ASSERT_TRUE(b.has_value()) << b.error().code();
  // Only the files of index 1 tell anything: those of index 0 exist again under the same names,
  // written for the new account.
  for (const char* f : {"device-1.bin", "identity-1.state", "identity-1.db"}) {
    EXPECT_FALSE(a->exists(f)) << f << " of the earlier account";
  }
  // B's first burner takes index 1 without meeting A's files.
  auto burner = create_identity(*a->engine, "bob_burner");
  ASSERT_TRUE(burner.has_value()) << burner.error().code();
  EXPECT_EQ(burner->index, 1u);
}

// A new device's first sign-in killed right after each file it writes (the
// four atomic replaces, then the store): after the restart the installation
// is either empty, and the sign-in runs again, or a main device whose
// recovery phrase works. Never a main device that reads as a linked one.
TEST(SignUpTest, AFirstSignInKilledAtAnyFileLeavesARecoverableInstallation) {
  AccountsWorld w;
  auto first = w.install();
  auto acc = testing::sign_up_ok(*first, "alice", "alice");
  // A copy that changes: each reset below sets a new password on the relay, and later rounds must
  // sign in with it. After a reset in round 2, round 3 signs in with "reset password 2".
  std::string password = acc.password;
  const char* const steps[] = {"vault.key.seed", "vault.bin", "device-0.bin", "identity-0.state"};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(std::string("killed after ") + steps[n - 1]);
    fs::FaultInjectingFileSystem faulty(fs::PosixFileSystem::instance());
    auto b = w.install(testing::kTestKdf, {}, &faulty);
    faulty.crash_after(fs::FsOp::kRename, n);
    auto in = sign_in_account(*b->engine, "alice", pw(password));
    ASSERT_FALSE(in.has_value());
    faulty.clear_faults();  // the restart
    if (b->exists("vault.bin")) {
      // The pair matters: a vault without its seed file would read as a linked device, which
      // cannot be recovered with the phrase. This is why the seed file is written first.
      ASSERT_TRUE(b->exists("vault.key.seed"));
      EXPECT_TRUE(std::holds_alternative<Locked>(b->engine->status()));
      EXPECT_FALSE(b->engine->state().linked_device);
      password = "reset password " + std::to_string(n);
      // Recovers with the phrase on the half-written installation itself, and must arrive at the
      // identity of the first device, not at a new one.
      auto reset = reset_account_password(*b->engine, "alice", acc.phrase, pw(password));
      ASSERT_TRUE(reset.has_value()) << reset.error().code();
      EXPECT_EQ(reset->identity, acc.session.identity);
    } else {
      EXPECT_TRUE(std::holds_alternative<NoVault>(b->engine->status()));
      auto again = sign_in_account(*b->engine, "alice", pw(password));
      ASSERT_TRUE(again.has_value()) << again.error().code();
      EXPECT_TRUE(b->exists("vault.key.seed"));
    }
  }
}

TEST(SignUpTest, ALinkAtAVaultFileNameIsAStorageErrorEverywhere) {
  for (const char* name : {"vault.bin", "vault.key.seed"}) {
    SCOPED_TRACE(name);
    AccountsWorld w;
    auto a = w.install();
    // The link points at another account's vault.
    auto other = w.install();
    testing::sign_up_ok(*other, "carol", "carol");
    lock_engine(*other->engine);
    // Kept to show after the wipe that the other account's file still holds the same bytes.
    const Bytes target = *fs::PosixFileSystem::instance().read_file(other->file(name), 1 << 20);
    std::filesystem::create_symlink(other->file(name), a->file(name));
    const uint64_t requests = w.total_requests();

    EXPECT_TRUE(std::holds_alternative<Locked>(a->engine->status())) << "something is there: not an empty folder";
    // The error is a storage error, not vault_exists: the link is neither taken for a vault of
    // this installation nor replaced by a new one.
    EXPECT_EQ(sign_up(*a->engine, "alice", "alice", pw("correct horse")).error(), EngineError::storage());
    EXPECT_EQ(unlock_engine(*a->engine, pw("correct horse")).error(), EngineError::storage());
    EXPECT_EQ(sign_in_account(*a->engine, "carol", pw("correct horse")).error(), EngineError::storage());
    EXPECT_EQ(w.total_requests(), requests) << "refused before any relay traffic";
    EXPECT_FALSE(a->exists("vault.bin.tmp"));

    // The wipe has to remove the link itself; following it would destroy the file of another
    // account.
    ASSERT_TRUE(panic_wipe(*a->engine).has_value());
    EXPECT_FALSE(std::filesystem::is_symlink(a->file(name))) << "the link is gone";
    EXPECT_EQ(*fs::PosixFileSystem::instance().read_file(other->file(name), 1 << 20), target)
        << "its target is untouched";
    EXPECT_TRUE(std::holds_alternative<NoVault>(a->engine->status()));
  }
}

TEST(SignUpTest, AnExistingAccountsFilesAreNeverTouchedByACreation) {
  AccountsWorld w;
  auto a = w.install();
  testing::sign_up_ok(*a, "alice", "alice");
  lock_engine(*a->engine);
  const Bytes vault = *fs::PosixFileSystem::instance().read_file(a->file("vault.bin"), 1 << 20);
  // The creation itself refuses with "an account already exists" and
  // removes nothing, even called past the sign-up's own check.
  SessionGuard guard = a->engine->lock_session();
  auto device = identity::new_olm_account();
  auto name = records::AccountName::normalize("alice");
  SecretArray<32> seed;
  // Called directly, with the session lock held as sign_up holds it, to show that the creation has
  // its own check and does not depend on its caller's.
  auto created = create_local_account(*a->engine, std::move(device).value(), {}, *name, pw("other password"), seed,
                                      Id16{}, false);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), EngineError::vault_exists());
  // Comparing the bytes also catches a vault that was rewritten in place, which a check that the
  // file exists would miss.
  EXPECT_EQ(*fs::PosixFileSystem::instance().read_file(a->file("vault.bin"), 1 << 20), vault);
  for (const char* f : {"vault.key.seed", "device-0.bin", "identity-0.state", "identity-0.db"}) {
    EXPECT_TRUE(a->exists(f)) << f;
  }
}

}  // namespace
}  // namespace orv::engine
