/*
 * Exercises sealing, atomic writes, shredding and the wipe on real files in a temporary folder,
 * and checks the error conversion tables at the end. Failures come from wrappers around the real
 * file system: one fails a chosen operation, the other refuses to delete one path. When a late
 * step is made to fail, the files left behind show what the earlier steps did to them, which a
 * successful run would have deleted. WipeTest extends the basic fixture with names that must go
 * and near misses that must stay.
 */
#include "core/storage/sealed_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fs/fault_injection.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::path_exists;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, 32);
  return k;
}

class SealedFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The fault wrappers in the tests forward to this one, so a step that is not made to fail really
  // happens on disk.
  fs::PosixFileSystem files_;
};

TEST_F(SealedFileTest, RoundTripAndLayout) {
  const std::string path = dir_ / "device-0.bin";
  ASSERT_TRUE(write_sealed_file(files_, path, kKindDeviceState, key_of(1), as_bytes("hello")).has_value());
  const Bytes file = read_all(path);
  // 46 is 6 bytes of header, 24 of nonce and 16 of tag. The header stays in the clear: the magic,
  // then kind 2 and version 1.
  ASSERT_EQ(file.size(), 5u + 46u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 6), std::string("ORVN\x02\x01"));
  EXPECT_EQ(testing::mode_of(path), 0600u);
  auto plain = read_sealed_file(files_, path, kKindDeviceState, key_of(1));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), "hello");
}

TEST_F(SealedFileTest, DamagedAndForeignFiles) {
  const std::string path = dir_ / "f";
  ASSERT_TRUE(write_sealed_file(files_, path, kKindDeviceState, key_of(1), as_bytes("secret")).has_value());
  const Bytes good = read_all(path);
  struct Case {
    const char* why;
    Bytes bytes;
    uint8_t kind;
    uint8_t key;
    VaultError want;
  };
  Bytes v2 = good;
  // Byte 5 is the version. It is checked before decryption, so the error names the version,
  // although the changed associated data would also keep the file from opening.
  v2[5] = 2;
  Bytes flipped = good;
  // The last byte belongs to the tag, so a single flipped bit there must reject contents that are
  // otherwise intact.
  flipped.back() ^= 0x80;
  // Header and nonce with nothing after them: this passes the length and header checks and fails
  // only when opened.
  Bytes header_only(good.begin(), good.begin() + 30);
  const Case cases[] = {
      {"29 bytes", Bytes(good.begin(), good.begin() + 29), kKindDeviceState, 1, VaultError::damaged()},
      {"30 bytes with a correct header", header_only, kKindDeviceState, 1, VaultError::damaged()},
      {"kind 2 read as kind 4", good, kKindAccountState, 1, VaultError::damaged()},
      {"version 2", v2, kKindDeviceState, 1, VaultError::unsupported_version(2)},
      {"another key", good, kKindDeviceState, 2, VaultError::damaged()},
      {"altered ciphertext", flipped, kKindDeviceState, 1, VaultError::damaged()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_all(path, c.bytes);
    auto r = read_sealed_file(files_, path, c.kind, key_of(c.key));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want) << vault_error_name(r.error());
  }
  // The detail is the system's error number; 2 is ENOENT.
  EXPECT_EQ(read_sealed_file(files_, dir_ / "absent", kKindDeviceState, key_of(1)).error(), VaultError::missing(2));
}

TEST_F(SealedFileTest, AFailedRenameLeavesTheTargetAndTheTemporary) {
  const std::string path = dir_ / "vault.bin";
  write_all(path, as_bytes("old"));
  fs::FaultInjectingFileSystem faulty(files_);
  // The rename is the step that replaces the target. With it failing, the new bytes sit in the
  // temporary file and the old ones are still in place. The 5 expected below is EIO.
  faulty.fail_on(fs::FsOp::kRename);
  EXPECT_EQ(storage::write_file_atomic(faulty, path, as_bytes("new")).error(), VaultError::io(5));
  EXPECT_EQ(read_all(path), to_bytes("old"));
  EXPECT_TRUE(path_exists(path + ".tmp"));
  // The next write clears the leftover and lands.
  ASSERT_TRUE(storage::write_file_atomic(files_, path, as_bytes("new")).has_value());
  EXPECT_EQ(read_all(path), to_bytes("new"));
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

TEST_F(SealedFileTest, ReadErrorsOtherThanNotFoundAreIo) {
  fs::FaultInjectingFileSystem faulty(files_);
  // A file that is there but cannot be opened must not look absent, so Missing is kept for
  // not-found and other error numbers pass through as the detail of Io.
  faulty.fail_on(fs::FsOp::kOpen, 13 /* EACCES */);
  EXPECT_EQ(read_file_or_missing(faulty, dir_ / "x").error(), VaultError::io(13));
}

TEST_F(SealedFileTest, Shred) {
  EXPECT_TRUE(shred_file(files_, dir_ / "absent").has_value());
  // An empty file needs no overwriting but must still be deleted.
  write_all(dir_ / "empty", {});
  EXPECT_TRUE(shred_file(files_, dir_ / "empty").has_value());
  EXPECT_FALSE(path_exists(dir_ / "empty"));

  // With the delete failing, the file is left behind overwritten with zeros
  // over its whole length, in pieces of at most 8,192 bytes.
  const std::string big = dir_ / "big";
  write_all(big, Bytes(20000, 0x5a));
  fs::FaultInjectingFileSystem faulty(files_);
  faulty.fail_on(fs::FsOp::kRemove);
  EXPECT_EQ(shred_file(faulty, big).error(), VaultError::io(5));
  EXPECT_EQ(read_all(big), Bytes(20000, 0));
  // 20,000 bytes are 8,192 + 8,192 + 3,616, hence three writes, with one flush after the last.
  EXPECT_EQ(faulty.calls(fs::FsOp::kWrite), 3);
  EXPECT_EQ(faulty.calls(fs::FsOp::kSync), 1);
}

class WipeTest : public SealedFileTest {
 protected:
  void SetUp() override {
    // "vault", "blob" and "identity.db" lack the dot or dash that ends the account prefixes, so
    // they must stay. "vault.bin.tmp" and "identity-0.db-wal" are not names the wipe knows in
    // full; they go because their prefix matches.
    for (const char* name : {"notes.txt", "identity-0.db-wal", "vault.bin.tmp", "blob-1", "vault", "blob",
                             "identity.db", "identity-0.db", "device-0.bin", "identity-0.state"}) {
      write_all(dir_ / name, as_bytes("contents"));
    }
    // The folder's name matches a prefix, yet it must stay with what it holds, since the wipe
    // skips folders.
    ASSERT_EQ(::mkdir((dir_ / "vault.old").c_str(), 0700), 0);
    write_all(dir_ / "vault.old/inside", as_bytes("x"));
    // The target's own name matches no prefix, so any change to notes.txt means that the link was
    // followed.
    ASSERT_EQ(::symlink((dir_ / "notes.txt").c_str(), (dir_ / "vault.link").c_str()), 0);
    write_all(dir_ / "vault.key.seed", Bytes(72, 7));
    write_all(dir_ / "vault.key.seed.copy", Bytes(72, 7));
    // vault.bin is not made here, because its size decides whether the key bytes are overwritten;
    // each test writes the one it needs.
    write_all(dir_ / "vault.key.copy", Bytes(106, 3));
  }
  // A link at an account name ("vault.link") is removed; its target
  // ("notes.txt") is kept as it was.
  static constexpr const char* kKept[] = {"notes.txt", "vault", "blob", "identity.db", "vault.old/inside"};
  static constexpr const char* kRemoved[] = {"identity-0.db-wal", "vault.bin.tmp",       "blob-1",        "identity-0.db",
                                             "device-0.bin",      "identity-0.state",    "vault.bin",     "vault.key.seed",
                                             "vault.link",        "vault.key.seed.copy", "vault.key.copy"};
};

TEST_F(WipeTest, RemovesTheAccountAndLeavesEverythingElse) {
  write_all(dir_ / "vault.bin", Bytes(300, 3));
  ASSERT_TRUE(wipe_vault_files(files_, dir_.path()).has_value());
  for (const char* name : kKept) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(path_exists(dir_ / name));
  }
  for (const char* name : kRemoved) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(path_exists(dir_ / name));
  }
  EXPECT_EQ(read_all(dir_ / "notes.txt"), to_bytes("contents"));  // the link was not followed
}

TEST_F(WipeTest, LinksAtTheKeyFileNamesGoAndTheirTargetsStay) {
  // A vault elsewhere, reached through links planted at the names the wipe
  // takes by name: the links go, the files behind them are not touched.
  TempDir elsewhere;
  write_all(elsewhere / "vault.bin", Bytes(300, 3));
  write_all(elsewhere / "vault.key.seed", Bytes(72, 7));
  const char* const names[] = {"vault.bin", "vault.key.seed", "vault.key.protected", "vault.key.copy",
                               "vault.key.seed.copy"};
  // SetUp has already put real files at some of these names, and symlink fails on an existing
  // name, so they are removed first. All five links lead to the outside vault.bin, which would
  // show a write through any of them.
  for (const char* name : names) {
    std::remove((dir_ / name).c_str());
    ASSERT_EQ(::symlink((elsewhere / "vault.bin").c_str(), (dir_ / name).c_str()), 0);
  }
  // vault.bin takes a different way from the other four: the wipe first tries to open it for
  // writing, and only when that fails does it find the link and remove it. The others go straight
  // to shred_file.
  ASSERT_TRUE(wipe_vault_files(files_, dir_.path()).has_value());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(path_exists(dir_ / name));
  }
  EXPECT_EQ(read_all(elsewhere / "vault.bin"), Bytes(300, 3));
  EXPECT_EQ(read_all(elsewhere / "vault.key.seed"), Bytes(72, 7));
}

TEST_F(WipeTest, DestroysTheWrappedKeyFirst) {
  // With the listing failing, only the steps by name run; the vault's
  // bytes 34-105 are replaced by random bytes, the rest stays, and the copy
  // of the wrapped key is gone with the seed file and its copy.
  for (size_t size : {size_t{300}, size_t{106}, size_t{100}}) {
    SCOPED_TRACE(size);
    const Bytes before(size, 3);
    write_all(dir_ / "vault.bin", before);
    for (const char* name : {"vault.key.copy", "vault.key.seed", "vault.key.seed.copy"}) {
      write_all(dir_ / name, Bytes(72, 7));
    }
    fs::FaultInjectingFileSystem faulty(files_);
    // Step 4 is what deletes vault.bin, and it needs the listing. Without it the file survives and
    // its bytes can be compared.
    faulty.fail_on(fs::FsOp::kList);
    EXPECT_EQ(wipe_vault_files(faulty, dir_.path()).error(), VaultError::io(5));
    for (const char* name : {"vault.key.copy", "vault.key.seed", "vault.key.seed.copy"}) {
      EXPECT_FALSE(path_exists(dir_ / name)) << name;
    }
    const Bytes after = read_all(dir_ / "vault.bin");
    ASSERT_EQ(after.size(), size);
    if (size >= 106) {
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + 34, after.begin()));
      // The old bytes are all 3; that 72 random bytes come out the same is too unlikely to matter.
      EXPECT_FALSE(std::equal(before.begin() + 34, before.begin() + 106, after.begin() + 34));
      // At size 106 there is no tail, and two empty ranges compare equal.
      EXPECT_TRUE(std::equal(before.begin() + 106, before.end(), after.begin() + 106));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// UndeletableFs refuses to delete one path, always; everything else goes
// to the real file system.
class UndeletableFs final : public fs::FileSystem {
 public:
  // The base is held by reference and must outlive this object. The path is compared as a plain
  // string, so it has to be spelled just as the wipe joins it.
  UndeletableFs(fs::FileSystem& base, std::string path) : base_(base), path_(std::move(path)) {}
  fs::FsResult<Bytes> read_file(const std::string& p, size_t max) override { return base_.read_file(p, max); }
  fs::FsResult<std::unique_ptr<fs::File>> open_for_write(const std::string& p, fs::OpenMode m) override {
    return base_.open_for_write(p, m);
  }
  fs::FsResult<void> rename(const std::string& a, const std::string& b) override { return base_.rename(a, b); }
  fs::FsResult<void> sync_dir(const std::string& p) override { return base_.sync_dir(p); }
  fs::FsResult<fs::FileInfo> stat(const std::string& p) override { return base_.stat(p); }
  fs::FsResult<void> remove(const std::string& p) override {
    // Only the delete is refused; opening and writing still reach the disk, which is how the test
    // can find the file zeroed.
    if (p == path_) return Err(fs::FsError{fs::FsOp::kRemove, 1 /* EPERM */});
    return base_.remove(p);
  }
  fs::FsResult<std::vector<fs::DirEntry>> list_dir(const std::string& p) override { return base_.list_dir(p); }
  fs::FsResult<void> create_dirs(const std::string& p) override { return base_.create_dirs(p); }
  fs::FsResult<std::unique_ptr<fs::ReadFile>> open_for_read(const std::string& p) override {
    return base_.open_for_read(p);
  }

 private:
  fs::FileSystem& base_;
  std::string path_;
};

TEST_F(WipeTest, OneUndeletableFileDoesNotStopTheOthers) {
  write_all(dir_ / "vault.bin", Bytes(300, 3));
  // One file that the wipe takes by name and one that it finds in the listing. The first is met
  // twice, by name and again by prefix, and fails both times, yet a single error comes back. In
  // the second round vault.bin is already gone, which the wipe accepts.
  for (const char* stuck : {"vault.key.seed", "identity-0.db"}) {
    SCOPED_TRACE(stuck);
    write_all(dir_ / stuck, Bytes(72, 7));
    UndeletableFs refusing(files_, dir_ / stuck);
    EXPECT_EQ(wipe_vault_files(refusing, dir_.path()).error(), VaultError::io(1));
    EXPECT_EQ(read_all(dir_ / stuck), Bytes(72, 0));  // zeroed, though still there
    for (const char* name : kRemoved) {
      // The stuck file is in kRemoved too, and is the one name there that has to be still present.
      if (std::string_view(name) == stuck) continue;
      SCOPED_TRACE(name);
      EXPECT_FALSE(path_exists(dir_ / name));
    }
    // The refusal lives in the wrapper, so a direct unlink clears the file before the next round.
    ASSERT_EQ(::unlink((dir_ / stuck).c_str()), 0);
  }
}

TEST(WipeMissingDirTest, Succeeds) {
  fs::PosixFileSystem files;
  // The steps by name find nothing to do, and the listing's not-found then ends the wipe as
  // success.
  EXPECT_TRUE(wipe_vault_files(files, "/nonexistent/orv-wipe-test").has_value());
}

TEST_F(SealedFileTest, RemoveIdentityFilesTakesTheDatabaseSidesToo) {
  const char* names[] = {"device-1.bin", "identity-1.state", "identity-1.db", "identity-1.db-journal",
                         "identity-1.db-wal", "identity-1.db-shm"};
  for (const char* n : names) write_all(dir_ / n, as_bytes("x"));
  // "identity-10" begins with "identity-1", so this file would be lost if the index were matched
  // by prefix and not by whole name. The other index's WAL file must stay as well.
  write_all(dir_ / "identity-10.db", as_bytes("x"));
  write_all(dir_ / "identity-0.db-wal", as_bytes("x"));
  remove_identity_files(files_, dir_.path(), 1);
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(path_exists(dir_ / n));
  }
  EXPECT_TRUE(path_exists(dir_ / "identity-10.db"));
  EXPECT_TRUE(path_exists(dir_ / "identity-0.db-wal"));
  remove_identity_files(files_, dir_.path(), 1);  // nothing left: no failure
}

TEST(VaultErrorTest, ConversionTables) {
  using records::EngineError;
  struct Case {
    VaultError e;
    EngineError common, recovery, sign_in;
  };
  const EngineError invalid = EngineError::invalid_input("password");
  // Only the wrong key converts differently by table: wrong password, wrong recovery phrase, or
  // vault exists for sign-in. The other rows give the same error in all three. An unsupported
  // version is reported as a corrupt vault, like damage, and a failed KDF or random source both
  // become the crypto error.
  const Case cases[] = {
      {VaultError::missing(2), EngineError::no_vault(), EngineError::no_vault(), EngineError::no_vault()},
      {VaultError::exists(), EngineError::vault_exists(), EngineError::vault_exists(), EngineError::vault_exists()},
      {VaultError::wrong_key(), EngineError::wrong_password(), EngineError::wrong_recovery_phrase(),
       EngineError::vault_exists()},
      {VaultError::damaged(), EngineError::vault_corrupt(), EngineError::vault_corrupt(),
       EngineError::vault_corrupt()},
      {VaultError::unsupported_version(2), EngineError::vault_corrupt(), EngineError::vault_corrupt(),
       EngineError::vault_corrupt()},
      {VaultError::empty_password(), invalid, invalid, invalid},
      {VaultError::io(5), EngineError::storage(), EngineError::storage(), EngineError::storage()},
      {VaultError::kdf_failed(), EngineError::crypto(), EngineError::crypto(), EngineError::crypto()},
      {VaultError::random_failed(), EngineError::crypto(), EngineError::crypto(), EngineError::crypto()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vault_error_name(c.e));
    EXPECT_EQ(to_engine_error(c.e, VaultErrorTable::kCommon), c.common);
    EXPECT_EQ(to_engine_error(c.e, VaultErrorTable::kRecovery), c.recovery);
    EXPECT_EQ(to_engine_error(c.e, VaultErrorTable::kSignIn), c.sign_in);
  }
  // The error is built from the field name alone; the word before it is added for display.
  EXPECT_EQ(invalid.display(), "invalid password");
}

}  // namespace
}  // namespace orv::storage
