// Opening an identity of an unlocked account over real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/crypto/random.h"
#include "core/identity/identity_context.h"
#include "core/storage/state_files.h"

namespace orv::identity {
namespace {

// Gives each test its own directory of real files. The destructor removes the tree even when a
// failed ASSERT returns from the test early.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orv-identity-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in the buffer it is given, so it needs a writable
    // string rather than a literal.
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each call draws a new random master seed, so a test that opens the same identity twice has to
// reuse one record. The index list names only 0, but open_identity does not read it, and other
// indexes can still be opened.
storage::VaultRecord main_record(const Id16& device) {
  storage::VaultRecord r;
  r.secret = storage::MasterSeed{*crypto::random_secret<32>()};
  r.account_name = "alice";
  r.device_id = device;
  r.identity_indexes = {0};
  return r;
}

TEST(IdentityContextTest, FreshDeviceStateIsMadeOnceAndReused) {
  TempDir dir;
  fs::FileSystem& fs = fs::PosixFileSystem::instance();
  const SecretArray<32> vault_key = *crypto::random_secret<32>();
  const storage::VaultRecord record = main_record(Id16{4, 2});

  auto first = open_identity(fs, dir.path(), vault_key, record, 0);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->device_id, record.device_id);
  EXPECT_EQ(first->account.relay_version, 0u);
  EXPECT_FALSE(first->account.state.username.has_value());
  ASSERT_TRUE(first->store != nullptr);
  EXPECT_TRUE(std::filesystem::exists(storage::device_state_path(dir.path(), 0)));
  // These values are copied out because the first context is destroyed before the second open.
  const auto curve = first->device_state.curve25519_key();
  const auto identity = first->keys.identity_key();
  first = Err(EngineError::internal());  // close the store

  auto again = open_identity(fs, dir.path(), vault_key, record, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->device_state.curve25519_key(), curve) << "the saved Olm account is reused";
  EXPECT_EQ(again->keys.identity_key(), identity);

  // The same master seed and vault key serve index 1, yet its keys and device id have to differ
  // from those of index 0.
  auto burner = open_identity(fs, dir.path(), vault_key, record, 1);
  ASSERT_TRUE(burner.has_value());
  EXPECT_NE(burner->device_id, record.device_id);
  EXPECT_EQ(burner->device_id, identity_device_id(vault_key, record.device_id, 1));
  EXPECT_NE(burner->keys.identity_key(), identity);
}

TEST(IdentityContextTest, LinkedDeviceWithoutTheIdentity) {
  TempDir dir;
  fs::FileSystem& fs = fs::PosixFileSystem::instance();
  const SecretArray<32> vault_key = *crypto::random_secret<32>();
  storage::VaultRecord record = main_record(Id16{9});
  storage::IdentitySeeds seeds;
  // The gap at 1 shows that seeds are found by their stored index and not by position: the second
  // entry belongs to identity 2.
  seeds.push_back({0, *crypto::random_secret<32>()});
  seeds.push_back({2, *crypto::random_secret<32>()});
  record.secret = std::move(seeds);

  EXPECT_TRUE(open_identity(fs, dir.path(), vault_key, record, 2).has_value());
  auto missing = open_identity(fs, dir.path(), vault_key, record, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), EngineError::crypto());
}

TEST(IdentityContextTest, DamagedDeviceStateIsNotReplaced) {
  TempDir dir;
  fs::FileSystem& fs = fs::PosixFileSystem::instance();
  const SecretArray<32> vault_key = *crypto::random_secret<32>();
  const storage::VaultRecord record = main_record(Id16{1});
  // This first open creates the device state file that is damaged below.
  ASSERT_TRUE(open_identity(fs, dir.path(), vault_key, record, 0).has_value());
  const std::string path = storage::device_state_path(dir.path(), 0);
  {
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Flip the byte rather than overwrite it: a fixed value would leave the
    // file intact whenever the random ciphertext already held it.
    fseek(f, 40, SEEK_SET);
    const int old = fgetc(f);
    ASSERT_NE(old, EOF);
    // Reading moved the position past the byte, and C requires a positioning call between a read
    // and a write on the same stream.
    fseek(f, 40, SEEK_SET);
    fputc(old ^ 0x55, f);
    fclose(f);
  }
  const auto size_before = std::filesystem::file_size(path);
  auto opened = open_identity(fs, dir.path(), vault_key, record, 0);
  ASSERT_FALSE(opened.has_value());
  // The damage has to surface as an error. Treated as a missing file, it would lead open_identity
  // to save a fresh account over the old one.
  EXPECT_EQ(opened.error(), EngineError::vault_corrupt());
  EXPECT_EQ(std::filesystem::file_size(path), size_before);
}

}  // namespace
}  // namespace orv::identity
