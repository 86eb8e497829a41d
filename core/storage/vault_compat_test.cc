// A "vault.bin" written by an earlier build, at the product's Argon2id costs
// (65,536 KiB, 3 passes, 1 lane), must keep opening: the password key is
// Argon2id output, and a change of the library computing it that changed a
// single byte would lock every existing user out.
#include <gtest/gtest.h>

#include <cstring>

#include "core/storage/test_support.h"
#include "core/storage/vault.h"

namespace orv::storage {
namespace {

// Written by create_vault with the password below and the record that
// expected_record() builds; the vault key it returned is kVaultKeyHex.
constexpr char kVaultHex[] =
    "4f52564e0101000001000300000001000000fb94d4ac7d0cdc336361d72f4c77f72731b5db189673709c8454b35073641b7a68"
    "11d1beb7c76a0426d9a01037ed4a0abdca3e9ac33f6438f36024d13f70ce2b446afd415a2ca3f3213092c2819cabc141b3e4e7"
    "c1875863b42b0f95904dffd947906e748875e329e7304135fe3e580e4d3ebf0c4cd28194f0bc030c4a55b5f8d01b69146d6e42"
    "f15af2b89a55457f9cf5bd7379002e52b4983deb07957620f24a062b46c3975fbe301aae3b1e72c36523df056bdc51664ca210"
    "7e8984a48a650cd9b881";
constexpr char kVaultKeyHex[] = "4ff1c77f45ebdc9f9c3e1e2820df41b6b19cc9aa4f01e861f9c3bc2f62f582a1";
constexpr char kPassword[] = "correct horse battery staple";

VaultRecord expected_record() {
  VaultRecord r;
  Key32 seed;
  for (size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<uint8_t>(0xa0 + i);
  r.secret = MasterSeed{std::move(seed)};
  r.account_name = "alice.smith";
  r.device_id = testing::id16(0x42);
  r.identity_indexes = {0, 1};
  r.active_identity = 1;
  r.relay_registered = true;
  return r;
}

TEST(VaultCompatTest, VaultWrittenByAnEarlierBuildOpens) {
  testing::TempDir dir;
  testing::write_all(dir / "vault.bin", *hex_decode(kVaultHex));
  auto& files = fs::PosixFileSystem::instance();

  auto params = read_vault_file(files, dir.path());
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, (VaultKdfParams{65536, 3, 1}));

  auto opened = open_vault_with_password(files, dir.path(), kPassword);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex_encode(opened->vault_key.span()), kVaultKeyHex);
  EXPECT_TRUE(opened->record.same_as(expected_record()));

  auto wrong = open_vault_with_password(files, dir.path(), "correct horse battery stapler");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), VaultError::wrong_key());
}

}  // namespace
}  // namespace orv::storage
