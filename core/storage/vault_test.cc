/*
 * Checks the vault functions on real files in temporary directories. One vault key is wrapped by
 * the password in vault.bin and, on a main device, by a key from the master seed in
 * vault.key.seed; a copy of each wrapped key lies beside it. The copies let an open tell damage
 * from a wrong key, so many tests change one thing and then look at the error, the bytes left on
 * disk and the number of Argon2id runs. An open by the right password can itself write files, so
 * the order of opens and file checks matters.
 */
#include "core/storage/vault.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/crypto/argon2.h"
#include "core/fs/fault_injection.h"
#include "core/storage/keys.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::path_exists;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Cheap parameters keep each stretch well under a millisecond.
constexpr VaultKdfParams kFast{8, 1, 1};

// A key of 32 equal bytes. Filled with 0x11 it is the master seed of main_record, so the seed-wrap
// key made from it opens that vault's seed file; 0x12 plays another account.
Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, 32);
  return k;
}

VaultRecord main_record() {
  VaultRecord r;
  r.secret = MasterSeed{key_of(0x11)};
  r.account_name = "alice.smith";
  r.device_id = testing::id16(0x42);
  r.identity_indexes = {0, 1};
  r.active_identity = 1;
  r.relay_registered = true;
  return r;
}

// Identity seeds in place of the master seed make this a linked device's record. create_vault then
// writes no vault.key.seed, as there is no master seed to derive the seed-wrap key from. The
// indexes 0 and 2 match those of the two seeds.
VaultRecord linked_record() {
  VaultRecord r = main_record();
  IdentitySeeds seeds;
  seeds.push_back({0, key_of(0x21)});
  seeds.push_back({2, key_of(0x22)});
  r.secret = std::move(seeds);
  r.identity_indexes = {0, 2};
  return r;
}

class VaultTest : public ::testing::Test {
 protected:
  std::string vault_path() const { return dir_ / "vault.bin"; }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failure
  // the test goes on with a default Key32.
  Key32 create(const VaultRecord& r, std::string_view pw = "correct horse") {
    auto key = create_vault(files_, dir_.path(), pw, kFast, r);
    EXPECT_TRUE(key.has_value());
    return key ? std::move(key).value() : Key32();
  }
  // open_result runs the password open and reports its error name, or "ok".
  std::string open_result(std::string_view pw) {
    auto v = open_vault_with_password(files_, dir_.path(), pw);
    return v ? "ok" : vault_error_name(v.error());
  }

  std::string open_result_in(const TempDir& dir, std::string_view pw) {
    auto v = open_vault_with_password(files_, dir.path(), pw);
    return v ? "ok" : vault_error_name(v.error());
  }

  TempDir dir_;
  fs::PosixFileSystem files_;
};

TEST_F(VaultTest, CreateThenOpenGivesTheSameKeyAndRecord) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked device" : "main device");
    TempDir dir;
    const VaultRecord record = linked ? linked_record() : main_record();
    auto key = create_vault(files_, dir.path() + "/engine/data", "pw", kFast, record);
    ASSERT_TRUE(key.has_value());
    auto opened = open_vault_with_password(files_, dir.path() + "/engine/data", "pw");
    ASSERT_TRUE(opened.has_value()) << vault_error_name(opened.error());
    EXPECT_TRUE(opened->vault_key == *key);
    EXPECT_TRUE(opened->record.same_as(record));
    EXPECT_EQ(testing::mode_of(dir / "engine"), 0700u);
    EXPECT_EQ(testing::mode_of(dir / "engine/data/vault.bin"), 0600u);
    EXPECT_EQ(read_vault_file(files_, dir.path() + "/engine/data").value(), kFast);
  }
}

TEST_F(VaultTest, AMainDeviceVaultGetsItsSeedFileFirst) {
  struct Case {
    const char* why;
    int crash_after_rename;  // 0: no crash
    bool vault, seed;
  };
  // The seed file is renamed into place first and vault.bin second, so a stop after rename 1
  // leaves the seed file alone and a stop after rename 2 leaves both.
  const Case cases[] = {
      {"complete", 0, true, true},
      {"killed after the first file: a seed file without a vault", 1, false, true},
      {"killed after the second file", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    fs::FaultInjectingFileSystem faulty(files_);
    if (c.crash_after_rename != 0) faulty.crash_after(fs::FsOp::kRename, c.crash_after_rename);
    (void)create_vault(faulty, dir.path(), "pw", kFast, main_record());
    EXPECT_EQ(path_exists(dir / "vault.bin"), c.vault);
    EXPECT_EQ(path_exists(dir / "vault.key.seed"), c.seed);
    // Never a vault without its seed file, which would read as a linked
    // device and refuse the recovery phrase.
    EXPECT_FALSE(is_linked_device(files_, dir.path(), nullptr));
    if (c.vault) {
      const Key32 wrap = seed_wrap_key(key_of(0x11)).value();
      EXPECT_TRUE(open_vault_with_seed(files_, dir.path(), wrap).has_value());
    }
  }
  // A failed vault write takes the seed file it made with it; a linked
  // device's vault never has one.
  TempDir dir;
  fs::FaultInjectingFileSystem faulty(files_);
  // The second rename is that of vault.bin, so error 5 comes when the seed file is already in
  // place.
  faulty.fail_on(fs::FsOp::kRename, 5, 2);
  EXPECT_EQ(create_vault(faulty, dir.path(), "pw", kFast, main_record()).error(), VaultError::io(5));
  EXPECT_FALSE(path_exists(dir / "vault.key.seed"));
  TempDir linked;
  create_vault(files_, linked.path(), "pw", kFast, linked_record()).value();
  EXPECT_FALSE(path_exists(linked / "vault.key.seed"));
}

TEST_F(VaultTest, AnythingButAFileAtAVaultNameIsRefused) {
  struct Case {
    const char* why;
    const char* name;
    bool pipe;  // else a link to a real vault elsewhere
  };
  const Case cases[] = {
      {"vault.bin a link", "vault.bin", false},
      {"vault.key.seed a link", "vault.key.seed", false},
      {"vault.key.protected a link", "vault.key.protected", false},
      {"vault.bin a pipe (a read would never end)", "vault.bin", true},
  };
  TempDir elsewhere;
  const Key32 key = create_vault(files_, elsewhere.path(), "pw", kFast, main_record()).value();
  const Key32 wrap = seed_wrap_key(key_of(0x11)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    // The row for vault.key.protected starts from a complete vault, so create_vault below must
    // answer Io and not Exists: the names are checked before the question whether a vault is
    // there. The other rows start empty, because create_vault would put a real file at the very
    // name the link or pipe needs.
    if (std::string_view(c.name) != "vault.bin" && std::string_view(c.name) != "vault.key.seed") {
      ASSERT_TRUE(create_vault(files_, dir.path(), "pw", kFast, main_record()).has_value());
    }
    if (c.pipe) {
      ASSERT_EQ(::mkfifo((dir / c.name).c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink((elsewhere / c.name).c_str(), (dir / c.name).c_str()), 0);
    }
    auto present = vault_file_present(files_, dir.path());
    ASSERT_FALSE(present.has_value());
    EXPECT_EQ(present.error().kind, VaultErrorKind::kIo);
    EXPECT_EQ(to_engine_error(present.error()), records::EngineError::storage());
    EXPECT_EQ(create_vault(files_, dir.path(), "pw", kFast, main_record()).error().kind, VaultErrorKind::kIo);
    // On Linux 40 is ELOOP, here for a link that must not be followed, and 22 is EINVAL.
    if (std::string_view(c.name) == "vault.bin") {
      // Reads would follow the link to the other vault; they are refused.
      EXPECT_EQ(open_result_in(dir, "pw"), c.pipe ? "Io(22)" : "Io(40)");
      // In the link row the key fits the vault behind the link, so a rewrite that followed it
      // could succeed and change the other vault.
      EXPECT_EQ(rewrite_vault_body(files_, dir.path(), key, main_record()).error().kind, VaultErrorKind::kIo);
    }
    if (std::string_view(c.name) == "vault.key.seed") {
      EXPECT_EQ(open_vault_with_seed(files_, dir.path(), wrap).error().kind, VaultErrorKind::kIo);
    }
  }
  EXPECT_EQ(open_result_in(elsewhere, "pw"), "ok") << "the link's target is untouched";
}

TEST_F(VaultTest, FileLayout) {
  Key32 key = create(main_record());
  Bytes file = read_all(vault_path());
  const size_t plain = encode_vault_record(main_record()).size();
  // The 130 bytes before the sealed record are the 34-byte header, the 24-byte key nonce, the
  // wrapped key of 48 bytes (32 of key and a 16-byte tag) and the 24-byte record nonce. The final
  // 16 are the record's own tag.
  ASSERT_EQ(file.size(), 130 + plain + 16);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 6), std::string("ORVN\x01\x01"));
  // memory_kib, time_cost, lanes as u32 little-endian.
  const uint8_t params[12] = {8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(file.data() + 6, params, 12), 0);
  // The record opens under the vault key with the 34-byte header as AAD.
  VaultHeader h;
  std::memcpy(h.bytes.data(), file.data(), 34);
  // The nonce is at 106 to 129 and the sealed record runs from 130 to the end. With the header as
  // associated data, a changed cost or salt byte makes the record fail to open even under the
  // right vault key.
  auto rec = decrypt_vault_body(key, h, ByteView(file).subspan(106, 24), ByteView(file).subspan(130));
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->same_as(main_record()));
}

TEST_F(VaultTest, WrongPasswordIsWrongKey) {
  create(main_record());
  EXPECT_EQ(open_result("wrong"), "WrongKey");
  EXPECT_EQ(open_result("correct horse"), "ok");
}

// One changed byte or length at a time, with the right password; the
// argon2 column says how often the password was stretched before the
// failure showed (twice when the copy of the header had to be tried too).
TEST_F(VaultTest, DamagedFiles) {
  struct Case {
    const char* why;
    std::function<void(Bytes&)> change;
    const char* want;
    // The Argon2id runs the open may take; 0 means the file is refused before any stretching, so
    // costs out of range are never put to use.
    uint64_t stretches;
  };
  // Writes v little-endian, as the header stores it: 1048577 is 0x00100001 and becomes 01 00 10
  // 00.
  auto set32 = [](Bytes& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Length, magic, kind, version and ranges are checked before stretching, hence 0 runs. A changed
  // salt or an in-range cost gives another password key, so a second run with the copy's header
  // has to prove the password right. A flip at 40 or 70 leaves the header equal to the copy's, and
  // one password key serves for both. At 140 the wrapped key opens and only the record fails. 146
  // bytes is the smallest length let through: 130 plus a 16-byte tag.
  const Case cases[] = {
      {"salt byte flipped: another password key, the copy's opens", [](Bytes& f) { f[20] ^= 1; }, "Damaged", 2},
      {"memory_kib byte changed within range", [](Bytes& f) { f[7] ^= 0x40; }, "Damaged", 2},
      {"time_cost 4", [&](Bytes& f) { set32(f, 10, 4); }, "Damaged", 2},
      {"wrapped key flipped: the same password key opens the copy's", [](Bytes& f) { f[70] ^= 1; }, "Damaged", 1},
      {"key nonce flipped", [](Bytes& f) { f[40] ^= 1; }, "Damaged", 1},
      {"record byte flipped", [](Bytes& f) { f[140] ^= 1; }, "Damaged", 1},
      {"145 bytes", [](Bytes& f) { f.resize(145); }, "Damaged", 0},
      {"146 bytes passes the length check", [](Bytes& f) { f.resize(146); }, "Damaged", 1},
      {"magic", [](Bytes& f) { f[0] = 'X'; }, "Damaged", 0},
      {"kind byte 2", [](Bytes& f) { f[4] = 2; }, "Damaged", 0},
      {"version byte 2", [](Bytes& f) { f[5] = 2; }, "UnsupportedVersion(2)", 0},
      {"memory_kib 7", [&](Bytes& f) { set32(f, 6, 7); }, "Damaged", 0},
      {"memory_kib over 1 GiB", [&](Bytes& f) { set32(f, 6, 1048577); }, "Damaged", 0},
      {"time_cost 0", [&](Bytes& f) { set32(f, 10, 0); }, "Damaged", 0},
      {"time_cost 17", [&](Bytes& f) { set32(f, 10, 17); }, "Damaged", 0},
      {"lanes 0", [&](Bytes& f) { set32(f, 14, 0); }, "Damaged", 0},
      {"lanes 9", [&](Bytes& f) { set32(f, 14, 9); }, "Damaged", 0},
      {"memory_kib 8 with lanes 2", [&](Bytes& f) { set32(f, 14, 2); }, "Damaged", 0},
  };
  create(main_record());
  const Bytes good = read_all(vault_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes f = good;
    c.change(f);
    write_all(vault_path(), f);
    const uint64_t runs = crypto::argon2id_run_count();
    EXPECT_EQ(open_result("correct horse"), c.want);
    EXPECT_EQ(crypto::argon2id_run_count() - runs, c.stretches);
  }
  write_all(vault_path(), good);
  EXPECT_EQ(open_result("correct horse"), "ok");
}

// A wrong password stays WrongKey whatever state "vault.bin" and its copy
// are in; the right one meets Damaged only where the copy proves it right.
// Each row changes one thing; the argon2 column counts the stretches.
TEST_F(VaultTest, DamageOrAWrongPassword) {
  struct Case {
    const char* why;
    std::function<void(Bytes& vault, std::optional<Bytes>& copy)> change;
    const char* right;  // with the right password
    const char* wrong;  // with a wrong one
    uint64_t stretches_wrong;
  };
  // Starting under another password gives an old_copy that is well formed but has the earlier salt
  // and wrapped key, for the last row and the check after the loop.
  create(main_record(), "old pw");
  const Bytes old_copy = read_all(dir_ / "vault.key.copy");
  ASSERT_TRUE(change_vault_password(files_, dir_.path(), "old pw", "correct horse").has_value());
  const Bytes good = read_all(vault_path());
  const Bytes good_copy = read_all(dir_ / "vault.key.copy");
  // A wrong password costs a second run only when the copy's header differs from the file's, since
  // equal salt and costs give the same password key. Byte 7 of the file or byte 20 of the copy
  // makes them differ: 2 runs. Byte 70 is past the 34-byte header: 1 run. A copy one byte short is
  // not tried at all: 1 run. With the right password, Damaged needs a copy whose wrapped key still
  // opens; without one the answer falls back to WrongKey.
  const Case cases[] = {
      {"nothing changed: the copy is the file's, one stretch", [](Bytes&, std::optional<Bytes>&) {}, "ok",
       "WrongKey", 1},
      {"a header byte changed", [](Bytes& f, std::optional<Bytes>&) { f[7] ^= 0x40; }, "Damaged", "WrongKey", 2},
      {"a wrapped key byte changed", [](Bytes& f, std::optional<Bytes>&) { f[70] ^= 1; }, "Damaged", "WrongKey", 1},
      {"no copy (a vault from before them): a header byte changed",
       [](Bytes& f, std::optional<Bytes>& c) {
         f[7] ^= 0x40;
         c.reset();
       },
       "WrongKey", "WrongKey", 1},
      {"a copy byte changed, the file whole", [](Bytes&, std::optional<Bytes>& c) { (*c)[20] ^= 1; }, "ok",
       "WrongKey", 2},
      {"a copy byte changed and a file byte", [](Bytes& f, std::optional<Bytes>& c) {
         f[7] ^= 0x40;
         (*c)[70] ^= 1;
       }, "WrongKey", "WrongKey", 2},
      {"a copy cut short", [](Bytes& f, std::optional<Bytes>& c) {
         f[7] ^= 0x40;
         c->pop_back();
       }, "WrongKey", "WrongKey", 1},
      {"the copy of the earlier password, the file whole", [&](Bytes&, std::optional<Bytes>& c) { c = old_copy; },
       "ok", "WrongKey", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes f = good;
    std::optional<Bytes> copy = good_copy;
    c.change(f, copy);
    for (auto [password, want] : {std::pair{"correct horse", c.right}, std::pair{"not it", c.wrong}}) {
      SCOPED_TRACE(password);
      // Both files are put back before each open, not once per row: the open by the right password
      // writes a missing or differing copy again, which would change what the wrong password then
      // meets.
      write_all(vault_path(), f);
      std::remove((dir_ / "vault.key.copy").c_str());
      if (copy) write_all(dir_ / "vault.key.copy", *copy);
      const uint64_t runs = crypto::argon2id_run_count();
      EXPECT_EQ(open_result(password), want);
      if (std::string_view(password) != "correct horse") {
        EXPECT_EQ(crypto::argon2id_run_count() - runs, c.stretches_wrong);
      }
    }
  }
  // The earlier password opens its own copy, but the record no longer opens
  // under that copy's header: the file is whole and the password wrong.
  write_all(vault_path(), good);
  // The password change kept the vault key, so this old copy yields a key that does belong to the
  // vault.
  write_all(dir_ / "vault.key.copy", old_copy);
  EXPECT_EQ(open_result("old pw"), "WrongKey");
}

// Every whole write of "vault.bin" leaves a copy of its first 106 bytes,
// and the seed file's write a copy of it; a record rewrite keeps both.
TEST_F(VaultTest, TheCopiesFollowTheirFiles) {
  // The size is compared first, so std::equal reads just the first 106 bytes of the file: header,
  // key nonce and wrapped key.
  auto copy_matches = [&] {
    const Bytes file = read_all(vault_path());
    const Bytes copy = read_all(dir_ / "vault.key.copy");
    return copy.size() == kVaultKeyPartSize && std::equal(copy.begin(), copy.end(), file.begin());
  };
  Key32 key = create(main_record(), "first");
  EXPECT_TRUE(copy_matches()) << "created";
  EXPECT_EQ(read_all(dir_ / "vault.key.seed.copy"), read_all(dir_ / "vault.key.seed"));
  EXPECT_EQ(testing::mode_of(dir_ / "vault.key.copy"), 0600u);
  EXPECT_EQ(testing::mode_of(dir_ / "vault.key.seed.copy"), 0600u);
  const Bytes created = read_all(dir_ / "vault.key.copy");
  ASSERT_TRUE(change_vault_password(files_, dir_.path(), "first", "second").has_value());
  EXPECT_TRUE(copy_matches()) << "password changed";
  // Rules out a trivial match above: the copied bytes themselves changed with the password.
  EXPECT_NE(read_all(dir_ / "vault.key.copy"), created);
  VaultRecord changed = main_record();
  changed.relay_registered = false;
  ASSERT_TRUE(rewrite_vault_body(files_, dir_.path(), key, changed).has_value());
  EXPECT_TRUE(copy_matches()) << "record rewritten";
  ASSERT_TRUE(reset_vault_password(files_, dir_.path(), seed_wrap_key(key_of(0x11)).value(), "third").has_value());
  EXPECT_TRUE(copy_matches()) << "password reset";
  TempDir linked;
  create_vault(files_, linked.path(), "pw", kFast, linked_record()).value();
  EXPECT_TRUE(path_exists(linked / "vault.key.copy"));
  EXPECT_FALSE(path_exists(linked / "vault.key.seed.copy"));
}

// A vault whose copies are missing (one made before they existed) gets them
// at the next open by its password, written from what just opened whole,
// and from then on tells damage from a wrong password. One thing differs
// per row; the copies are rendered as "the file's", "none" or "other".
// A damaged or missing "vault.key.seed", or a damaged copy of it, is found
// when the vault opens by its password, not on the day a recovery-phrase
// reset needs it: the record's master seed gives the seed-wrap key, so the
// file is written again and the phrase opens the vault afterwards. One
// change per row, on a fresh vault.
TEST_F(VaultTest, AnOpenByThePasswordMendsTheSeedFile) {
  const auto flip = [](const std::string& path, size_t at) {
    Bytes b = read_all(path);
    b[at] ^= 1;
    write_all(path, b);
  };
  struct Case {
    const char* why;
    std::function<void(const std::string& dir)> change;
  };
  // Byte 3 lies in the seed file's 24-byte nonce; 36 and 40 lie in the 48 bytes of wrapped key
  // after it. Where both are damaged the offsets differ, so file and copy do not agree with each
  // other either. The last two rows leave 30 of 72 bytes, or no file.
  const Case cases[] = {
      {"a byte of the seed file", [&](const std::string& d) { flip(d + "/vault.key.seed", 40); }},
      {"a byte of its nonce", [&](const std::string& d) { flip(d + "/vault.key.seed", 3); }},
      {"a byte of its copy", [&](const std::string& d) { flip(d + "/vault.key.seed.copy", 36); }},
      {"both damaged", [&](const std::string& d) {
         flip(d + "/vault.key.seed", 40);
         flip(d + "/vault.key.seed.copy", 36);
       }},
      {"the seed file cut short", [](const std::string& d) { write_all(d + "/vault.key.seed", Bytes(30, 0)); }},
      {"the seed file gone", [](const std::string& d) { std::remove((d + "/vault.key.seed").c_str()); }},
  };
  const Key32 wrap = seed_wrap_key(key_of(0x11)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const Key32 key = create_vault(files_, dir.path(), "correct horse", kFast, main_record()).value();
    c.change(dir.path());
    // The open must succeed whatever state the seed file is in, since the password path gets its
    // key from vault.bin; the mending comes on top.
    ASSERT_TRUE(open_vault_with_password(files_, dir.path(), "correct horse").has_value());
    auto by_seed = open_vault_with_seed(files_, dir.path(), wrap);
    ASSERT_TRUE(by_seed.has_value()) << vault_error_name(by_seed.error());
    EXPECT_TRUE(by_seed->vault_key == key);
    EXPECT_EQ(read_all(dir / "vault.key.seed.copy"), read_all(dir / "vault.key.seed"));
  }
}

TEST_F(VaultTest, AnOpenByThePasswordWritesTheMissingCopies) {
  struct Case {
    const char* why;
    bool linked;
    std::function<void(const std::string& dir)> change;
    const char* password;
    std::string want;
  };
  const auto drop = [](const std::string& dir, const char* name) { std::remove((dir + "/" + name).c_str()); };
  const auto both_gone = [&](const std::string& dir) {
    drop(dir, "vault.key.copy");
    drop(dir, "vault.key.seed.copy");
  };
  const std::string kRight = "correct horse";
  // Each want string holds the open's outcome and the state of both copies, so one comparison
  // covers a row. The wrong-password row shows the rule: copies are written only after the file
  // has opened, because bytes not yet proved whole would make a copy that proves nothing.
  const Case cases[] = {
      {"nothing missing", false, [](const std::string&) {}, "correct horse", "ok; key copy the file's; seed copy the file's"},
      {"neither copy: both are written", false, both_gone, "correct horse", "ok; key copy the file's; seed copy the file's"},
      {"a wrong password writes neither", false, both_gone, "not it", "WrongKey; key copy none; seed copy none"},
      {"the key copy alone missing", false, [&](const std::string& d) { drop(d, "vault.key.copy"); }, "correct horse",
       "ok; key copy the file's; seed copy the file's"},
      {"a key copy of other bytes is replaced", false,
       [](const std::string& d) {
         Bytes c = read_all(d + "/vault.key.copy");
         c[70] ^= 1;
         write_all(d + "/vault.key.copy", c);
       },
       "correct horse", "ok; key copy the file's; seed copy the file's"},
      {"a seed file that does not open is written again, with its copy", false,
       [&](const std::string& d) {
         drop(d, "vault.key.seed.copy");
         Bytes seed = read_all(d + "/vault.key.seed");
         seed[40] ^= 1;
         write_all(d + "/vault.key.seed", seed);
       },
       "correct horse", "ok; key copy the file's; seed copy the file's"},
      {"a linked device has no seed file to copy", true, both_gone, "correct horse",
       "ok; key copy the file's; seed copy none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    ASSERT_TRUE(create_vault(files_, dir.path(), kRight, kFast, c.linked ? linked_record() : main_record()).has_value());
    c.change(dir.path());
    auto opened = open_vault_with_password(files_, dir.path(), c.password);
    // A copy counts as the file's when it has exactly the given size and equals the file's first
    // bytes: 106 for vault.bin, of which only the front is copied, and all 72 for the seed file.
    // The test on b.size() keeps std::equal from reading past a shorter file.
    const auto copy_of = [&](const char* copy, const char* file, size_t size) -> std::string {
      if (!path_exists(dir / copy)) return "none";
      const Bytes a = read_all(dir / copy);
      const Bytes b = read_all(dir / file);
      return a.size() == size && b.size() >= size && std::equal(a.begin(), a.end(), b.begin()) ? "the file's" : "other";
    };
    EXPECT_EQ((opened ? std::string("ok") : vault_error_name(opened.error())) + "; key copy " +
                  copy_of("vault.key.copy", "vault.bin", kVaultKeyPartSize) + "; seed copy " +
                  copy_of("vault.key.seed.copy", "vault.key.seed", kSeedFileSize),
              c.want);
  }

  // Once written, the copies tell a damaged header from a wrong password,
  // and a damaged seed file from another phrase.
  create(main_record(), kRight);
  std::remove((dir_ / "vault.key.copy").c_str());
  std::remove((dir_ / "vault.key.seed.copy").c_str());
  Bytes f = read_all(vault_path());
  // Byte 7 is the second byte of memory_kib, so this turns 8 KiB into 16,392; the same XOR again
  // restores the file.
  f[7] ^= 0x40;
  write_all(vault_path(), f);
  EXPECT_EQ(open_result(kRight), "WrongKey") << "without a copy, damage reads as a wrong password";
  f[7] ^= 0x40;
  write_all(vault_path(), f);
  // This open of the whole file is the step that writes the copies. The same damage put back after
  // it reads as Damaged, where it read as WrongKey before.
  EXPECT_EQ(open_result(kRight), "ok");
  f[7] ^= 0x40;
  write_all(vault_path(), f);
  EXPECT_EQ(open_result(kRight), "Damaged");
  EXPECT_EQ(open_result("not it"), "WrongKey");
  // The vault is made whole first, because an open by the phrase needs the record to prove the
  // key; the damage is then in the seed file alone.
  f[7] ^= 0x40;
  write_all(vault_path(), f);
  Bytes seed = read_all(dir_ / "vault.key.seed");
  seed[40] ^= 1;
  write_all(dir_ / "vault.key.seed", seed);
  auto by_phrase = open_vault_with_seed(files_, dir_.path(), seed_wrap_key(key_of(0x11)).value());
  EXPECT_EQ(by_phrase ? std::string("ok") : vault_error_name(by_phrase.error()), "Damaged");
}

// Error 2 is ENOENT: the directory is there but empty, and the number reaches the name through the
// detail byte.
TEST_F(VaultTest, MissingVault) { EXPECT_EQ(open_result("pw"), "Missing(2)"); }

TEST_F(VaultTest, RecordDecoding) {
  auto encoded = [](const VaultRecord& r) {
    SecretBuffer b = encode_vault_record(r);
    return Bytes(b.span().begin(), b.span().end());
  };
  const Bytes good = encoded(main_record());
  ASSERT_TRUE(decode_vault_record(good).has_value());
  ASSERT_TRUE(decode_vault_record(encoded(linked_record()))->same_as(linked_record()));

  // MasterSeed as a 31-byte string: well-formed, refused.
  Bytes short_seed = {1, 0, 31};
  // The three bytes before are record version 1, secret variant 0 and length 31, so the length
  // agrees with the 31 seed bytes added here; rest then skips the original 3 + 32 bytes. What the
  // decoder must refuse is the size itself, not a broken encoding.
  short_seed.insert(short_seed.end(), 31, 0x11);
  Bytes rest(good.begin() + 3 + 32, good.end());
  append(short_seed, rest);

  Bytes upper = good;
  const size_t name_at = 3 + 32 + 1;  // version, variant, length, seed, name length
  // Offset 36 is the first letter of alice.smith.
  upper[name_at] = 'A';
  struct Case {
    const char* why;
    Bytes bytes;
  };
  Bytes v2 = good;
  v2[0] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes variant2 = good;
  variant2[1] = 2;
  Bytes bad_bool = good;
  bad_bool.back() = 2;
  const Case cases[] = {
      {"empty", {}},
      {"record version 2 is damage, not a newer file", v2},
      {"byte left over", trailing},
      {"secret variant 2", variant2},
      {"bool byte 2", bad_bool},
      {"master seed of 31 bytes", short_seed},
      {"account name with upper case", upper},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = decode_vault_record(c.bytes);
    ASSERT_FALSE(r.has_value());
    // The comparison covers kind and detail, so record version 2 must not come out as
    // UnsupportedVersion; that error belongs to the version byte in the file header.
    EXPECT_EQ(r.error(), VaultError::damaged());
  }
}

TEST_F(VaultTest, CreateRefusals) {
  EXPECT_EQ(create_vault(files_, dir_.path(), "", kFast, main_record()).error(), VaultError::empty_password());
  create(main_record());
  const Bytes before = read_all(vault_path());
  // With a vault in place an empty password still gives EmptyPassword, so that check comes before
  // the one for an existing file.
  EXPECT_EQ(create_vault(files_, dir_.path(), "", kFast, main_record()).error(), VaultError::empty_password());
  EXPECT_EQ(create_vault(files_, dir_.path(), "other", kFast, main_record()).error(), VaultError::exists());
  EXPECT_EQ(read_all(vault_path()), before);
  EXPECT_FALSE(path_exists(dir_ / "vault.bin.tmp"));
}

TEST_F(VaultTest, ChangePasswordKeepsParametersAndDrawsANewSalt) {
  Key32 key = create(main_record(), "old pw");
  const Bytes before = read_all(vault_path());
  ASSERT_TRUE(change_vault_password(files_, dir_.path(), "old pw", "new pw").has_value());
  const Bytes after = read_all(vault_path());
  // Bytes 6 to 17 hold the three costs, which a change keeps; bytes 18 to 33 are the salt, which
  // has to be new.
  EXPECT_TRUE(std::equal(before.begin() + 6, before.begin() + 18, after.begin() + 6));
  EXPECT_FALSE(std::equal(before.begin() + 18, before.begin() + 34, after.begin() + 18));
  EXPECT_EQ(open_result("old pw"), "WrongKey");
  auto v = open_vault_with_password(files_, dir_.path(), "new pw");
  ASSERT_TRUE(v.has_value());
  // Only the wrapping changes. The vault key stays, so a seed file that wraps it goes on working.
  EXPECT_TRUE(v->vault_key == key);
  EXPECT_TRUE(v->record.same_as(main_record()));

  EXPECT_EQ(change_vault_password(files_, dir_.path(), "wrong", "x").error(), VaultError::wrong_key());
  EXPECT_EQ(change_vault_password(files_, dir_.path(), "new pw", "").error(), VaultError::empty_password());
}

TEST_F(VaultTest, RewriteBodyKeepsTheHeaderAndChecksTheKey) {
  Key32 key = create(main_record());
  const Bytes before = read_all(vault_path());
  VaultRecord changed = main_record();
  changed.identity_indexes = {0, 1, 2};
  changed.relay_registered = false;
  ASSERT_TRUE(rewrite_vault_body(files_, dir_.path(), key, changed).has_value());
  const Bytes after = read_all(vault_path());
  // These 106 bytes are the header, key nonce and wrapped key; as they stay, the same password
  // still opens the file after the rewrite.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 106, after.begin()));
  EXPECT_TRUE(open_vault_with_password(files_, dir_.path(), "correct horse")->record.same_as(changed));

  EXPECT_EQ(rewrite_vault_body(files_, dir_.path(), key_of(9), changed).error(), VaultError::wrong_key());
  Bytes flipped = after;
  // Byte 140 is in the sealed record. The key is right here, but a rewrite proves its key by
  // opening the present record and cannot tell a damaged record from a key that does not fit, so
  // both give WrongKey and nothing is written over.
  flipped[140] ^= 1;
  write_all(vault_path(), flipped);
  EXPECT_EQ(rewrite_vault_body(files_, dir_.path(), key, changed).error(), VaultError::wrong_key());
  EXPECT_EQ(read_all(vault_path()), flipped);
}

TEST_F(VaultTest, SeedFileResetsThePassword) {
  Key32 key = create(main_record(), "forgotten");
  const Key32 wrap = seed_wrap_key(key_of(0x11)).value();
  ASSERT_TRUE(write_seed_wrapped_key(files_, dir_.path(), wrap, key).has_value());
  EXPECT_EQ(read_all(dir_ / "vault.key.seed").size(), kSeedFileSize);
  EXPECT_EQ(testing::mode_of(dir_ / "vault.key.seed"), 0600u);

  auto reset = reset_vault_password(files_, dir_.path(), wrap, "fresh");
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->vault_key == key);
  EXPECT_TRUE(reset->record.same_as(main_record()));
  EXPECT_EQ(open_result("forgotten"), "WrongKey");
  EXPECT_EQ(open_result("fresh"), "ok");
  EXPECT_EQ(read_vault_file(files_, dir_.path()).value(), kFast);

  // The seed file of another master seed does not open.
  const Key32 other = seed_wrap_key(key_of(0x12)).value();
  EXPECT_EQ(open_vault_with_seed(files_, dir_.path(), other).error(), VaultError::wrong_key());
  EXPECT_EQ(reset_vault_password(files_, dir_.path(), wrap, "").error(), VaultError::empty_password());

  // create left a vault.key.seed.copy as well, but it does not stand in for the file: without
  // vault.key.seed the answer is Missing.
  std::remove((dir_ / "vault.key.seed").c_str());
  EXPECT_EQ(open_vault_with_seed(files_, dir_.path(), wrap).error().kind, VaultErrorKind::kMissing);
}

// One change to "vault.key.seed" or its copy at a time, opened with the
// right phrase's key and with another account's.
TEST_F(VaultTest, ADamagedSeedFileIsNoticed) {
  struct Case {
    const char* why;
    std::function<void(Bytes& seed, std::optional<Bytes>& copy)> change;
    const char* right;
    const char* other;
  };
  Key32 key = create(main_record());
  const Key32 wrap = seed_wrap_key(key_of(0x11)).value();
  const Key32 other = seed_wrap_key(key_of(0x12)).value();
  const Bytes good = read_all(dir_ / "vault.key.seed");
  // The rows with a length other than 72 are Damaged for both keys, as the length shows whichever
  // key is used. At 72 bytes a failed open is Damaged only if the copy opens with the same key, so
  // the other account's key gets WrongKey there. With no copy, or with byte 40 changed in one and
  // 41 in the other, nothing proves the right key and it gets WrongKey too.
  const Case cases[] = {
      {"nothing changed", [](Bytes&, std::optional<Bytes>&) {}, "ok", "WrongKey"},
      {"a byte of the wrapped key", [](Bytes& s, std::optional<Bytes>&) { s[40] ^= 1; }, "Damaged", "WrongKey"},
      {"a byte of the nonce", [](Bytes& s, std::optional<Bytes>&) { s[3] ^= 1; }, "Damaged", "WrongKey"},
      {"the tag's last byte", [](Bytes& s, std::optional<Bytes>&) { s[71] ^= 1; }, "Damaged", "WrongKey"},
      {"23 bytes", [](Bytes& s, std::optional<Bytes>&) { s.resize(23); }, "Damaged", "Damaged"},
      {"24 bytes: the nonce alone", [](Bytes& s, std::optional<Bytes>&) { s.resize(24); }, "Damaged", "Damaged"},
      {"71 bytes", [](Bytes& s, std::optional<Bytes>&) { s.pop_back(); }, "Damaged", "Damaged"},
      {"73 bytes", [](Bytes& s, std::optional<Bytes>&) { s.push_back(0); }, "Damaged", "Damaged"},
      {"no copy (a vault from before them): a byte of the wrapped key",
       [](Bytes& s, std::optional<Bytes>& c) {
         s[40] ^= 1;
         c.reset();
       },
       "WrongKey", "WrongKey"},
      {"a copy byte changed, the file whole", [](Bytes&, std::optional<Bytes>& c) { (*c)[40] ^= 1; }, "ok",
       "WrongKey"},
      {"a byte changed in both", [](Bytes& s, std::optional<Bytes>& c) {
         s[40] ^= 1;
         (*c)[41] ^= 1;
       }, "WrongKey", "WrongKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes seed = good;
    std::optional<Bytes> copy = good;
    c.change(seed, copy);
    write_all(dir_ / "vault.key.seed", seed);
    // Removed first, so a row that resets the copy really runs without one and not with the file
    // of the row before.
    std::remove((dir_ / "vault.key.seed.copy").c_str());
    if (copy) write_all(dir_ / "vault.key.seed.copy", *copy);
    auto opened = open_vault_with_seed(files_, dir_.path(), wrap);
    EXPECT_EQ(opened ? std::string("ok") : vault_error_name(opened.error()), c.right);
    if (opened) {
      EXPECT_TRUE(opened->vault_key == key);
    }
    auto refused = open_vault_with_seed(files_, dir_.path(), other);
    EXPECT_EQ(refused ? std::string("ok") : vault_error_name(refused.error()), c.other);
  }
  // The copy proves the key only together with the vault's record: a seed
  // file and copy of another vault, under the same phrase, prove nothing.
  TempDir elsewhere;
  create_vault(files_, elsewhere.path(), "pw", kFast, main_record()).value();
  Bytes foreign = read_all(elsewhere / "vault.key.seed");
  write_all(dir_ / "vault.key.seed.copy", foreign);
  foreign[40] ^= 1;
  write_all(dir_ / "vault.key.seed", foreign);
  // Both vaults have the same master seed, so the wrap key opens the foreign copy and gives the
  // other vault's key. That key does not open this vault's record, so the answer stays WrongKey
  // and not Damaged.
  EXPECT_EQ(vault_error_name(open_vault_with_seed(files_, dir_.path(), wrap).error()), "WrongKey");
}

TEST_F(VaultTest, AFailedWriteLeavesTheOldVault) {
  create(main_record(), "old pw");
  const Bytes before = read_all(vault_path());
  fs::FaultInjectingFileSystem faulty(files_);
  // Each operation in turn fails with error 28 and must leave vault.bin byte for byte as it was;
  // the new content takes the old one's place only with the rename.
  for (fs::FsOp op : {fs::FsOp::kOpen, fs::FsOp::kWrite, fs::FsOp::kSync, fs::FsOp::kRename}) {
    SCOPED_TRACE(fs::op_name(op));
    faulty.clear_faults();
    faulty.fail_on(op, 28 /* ENOSPC */);
    EXPECT_EQ(change_vault_password(faulty, dir_.path(), "old pw", "new pw").error(), VaultError::io(28));
    EXPECT_EQ(read_all(vault_path()), before);
  }
  EXPECT_EQ(open_result("old pw"), "ok");
}

// The copy of the wrapped key never costs the vault a write, and never
// outlives the wrapped key it copies: its own write may fail and the
// password change still lands; when the old copy cannot be removed, the
// change is not made.
TEST_F(VaultTest, TheKeyCopyAndAPasswordChange) {
  struct Case {
    const char* why;
    fs::FsOp op;
    int nth;
    std::string want;  // the change's outcome
    bool changed;      // the file holds the new password
    bool copy;         // a copy is there afterwards
  };
  // A change removes the old copy, puts the new vault.bin in place and then writes the new copy.
  // Write 1 is the new vault's and write 2 the copy's, so a fault there comes too late to stop the
  // change. The first remove comes before the vault is replaced, so a fault there stops the change
  // with the old file and its copy still in place.
  const Case cases[] = {
      // The opens: the two reads of the old vault, the new file's temporary,
      // then the copy.
      {"the copy cannot be made", fs::FsOp::kOpen, 4, "ok", true, false},
      {"the copy's write fails", fs::FsOp::kWrite, 2, "ok", true, false},
      {"the old copy cannot be removed", fs::FsOp::kRemove, 1, "Io(13)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    create_vault(files_, dir.path(), "old pw", kFast, main_record()).value();
    const Bytes before = read_all(dir / "vault.bin");
    fs::FaultInjectingFileSystem faulty(files_);
    faulty.fail_on(c.op, 13 /* EACCES */, c.nth);
    auto changed = change_vault_password(faulty, dir.path(), "old pw", "new pw");
    EXPECT_EQ(changed ? std::string("ok") : vault_error_name(changed.error()), c.want);
    // Looked at before the opens below, since an open by the right password writes a missing copy
    // and would hide the result.
    EXPECT_EQ(path_exists(dir / "vault.key.copy"), c.copy);
    EXPECT_EQ(open_result_in(dir, "new pw"), c.changed ? "ok" : "WrongKey");
    EXPECT_EQ(open_result_in(dir, "old pw"), c.changed ? "WrongKey" : "ok");
    if (!c.changed) {
      EXPECT_EQ(read_all(dir / "vault.bin"), before);
    }
    EXPECT_TRUE(path_exists(dir / "vault.key.copy")) << "the open by the right password writes a missing copy";
  }
}

TEST_F(VaultTest, LinkedDeviceQueries) {
  struct Case {
    const char* why;
    bool vault, seed;
    std::optional<bool> session_linked;
    bool want;
  };
  // When there is a session its record decides alone: identity seeds mean linked though both files
  // exist, the master seed means main though the seed file is absent. Without a session the files
  // decide, and only a vault.bin with no vault.key.seed means linked.
  const Case cases[] = {
      {"no session, both files", true, true, std::nullopt, false},
      {"no session, vault alone", true, false, std::nullopt, true},
      {"no session, no vault", false, true, std::nullopt, false},
      {"no session, nothing", false, false, std::nullopt, false},
      {"session with identity seeds", true, true, true, true},
      {"session with the master seed", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    // Filler bytes are enough, because the queries go by whether the files are there and not by
    // what they hold.
    if (c.vault) write_all(dir / "vault.bin", Bytes(200, 1));
    if (c.seed) write_all(dir / "vault.key.seed", Bytes(72, 1));
    std::optional<VaultRecord> session;
    if (c.session_linked) session = *c.session_linked ? linked_record() : main_record();
    const VaultRecord* s = session ? &*session : nullptr;
    EXPECT_EQ(is_linked_device(files_, dir.path(), s), c.want);
    auto main = require_main_device(files_, dir.path(), s);
    EXPECT_EQ(main.has_value(), !c.want);
    if (!main) {
      EXPECT_EQ(main.error(), records::EngineError::not_on_linked_device());
    }
  }
  // A folder or a link named vault.bin is no vault.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "vault.bin").c_str(), 0700), 0);
  EXPECT_FALSE(has_vault_file(files_, dir.path()));
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "vault.key.seed").c_str()), 0);
  EXPECT_FALSE(has_seed_file(files_, dir.path()));
}

TEST(VaultKdfParamsTest, Ranges) {
  struct Case {
    VaultKdfParams p;
    bool ok;
  };
  // The rows sit on the edges: memory_kib 8 to 1,048,576, time_cost 1 to 16, lanes 1 to 8, and at
  // least 8 KiB of memory per lane. So 64 KiB allows 8 lanes, while 8 KiB with 2 lanes fails
  // because 16 would be needed.
  const Case cases[] = {
      {{8, 1, 1}, true},       {{1048576, 16, 8}, true}, {{64, 1, 8}, true},  {{7, 1, 1}, false},
      {{1048577, 1, 1}, false}, {{8, 0, 1}, false},      {{8, 17, 1}, false}, {{64, 1, 9}, false},
      {{8, 1, 2}, false},      {{8, 1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.memory_kib) + "/" + std::to_string(c.p.time_cost) + "/" +
                 std::to_string(c.p.lanes));
    EXPECT_EQ(c.p.valid(), c.ok);
    if (c.ok) continue;  // the large valid ones would really stretch
    // Costs out of range must be refused before Argon2id starts, so the run count has to stay the
    // same.
    const uint64_t runs = crypto::argon2id_run_count();
    EXPECT_EQ(derive_vault_kek("pw", Bytes(16, 0), c.p).error(), VaultError::damaged());
    EXPECT_EQ(crypto::argon2id_run_count(), runs);
  }
}

}  // namespace
}  // namespace orv::storage
