/*
 * Exercises the device-state and account-state files on a real temporary folder, with small fake
 * account types in place of the real ones. The tests save through the header's templates, look at
 * or swap the raw files, then load again to see which error comes back. Wrong keys, copied files,
 * undecodable contents and injected file system failures must each give their own kind of error,
 * and must leave the good file as it was. The pending phrase and the revocation mark are not
 * exercised here.
 */
#include "core/storage/state_files.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/fs/fault_injection.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Equal fill bytes give equal keys, so 0x77 and 0x78 stand for two different installations.
Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, 32);
  return k;
}

// FakeAccount stands in for the Olm account: its export is hex text of the
// state sealed under the given key, and import fails under another key.
struct FakeAccount {
  std::string state;

  // The codes 1, 2 and 3 only tell the fake's own failures apart. The templates drop them and
  // report each as Damaged.
  Result<std::string, int> export_encrypted(const SecretArray<32>& key) const {
    auto sealed = crypto::xchacha20poly1305_seal_random(key, {}, as_bytes(state));
    if (!sealed) return Err(1);
    return hex_encode(*sealed);
  }
  static Result<FakeAccount, int> import_encrypted(std::string_view text, const SecretArray<32>& key) {
    auto bytes = hex_decode(text);
    if (!bytes) return Err(2);
    auto plain = crypto::xchacha20poly1305_open_random(key, {}, *bytes);
    if (!plain) return Err(3);
    return FakeAccount{std::string(plain->begin(), plain->end())};
  }
};

// FakeAccountState stands in for the identity's account record.
struct FakeAccountState {
  uint64_t revision = 0;
  Bytes to_versioned() const {
    // The writer starts from a buffer already holding the version byte 1, and the revision follows
    // it. from_versioned relies on decode_versioned_with to deal with that byte before its lambda
    // reads the number.
    records::CompactWriter w(Bytes{1});
    w.u64(revision);
    return std::move(w).take();
  }
  static Result<FakeAccountState, records::RecordError> from_versioned(ByteView b) {
    return records::decode_versioned_with(b, [](records::CompactReader& r) -> records::CompactResult<FakeAccountState> {
      return FakeAccountState{ORV_TRY(r.u64())};
    });
  }
};

// GoogleTest builds a new fixture object for each test, so both tests can use index 0 without
// sharing dir_.
class StateFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::PosixFileSystem files_;
  const Key32 vault_key_ = key_of(0x77);
};

TEST_F(StateFilesTest, DeviceStateRoundTrip) {
  ASSERT_TRUE(save_device_state(FakeAccount{"olm keys"}, files_, dir_.path(), vault_key_, 0).has_value());
  const Bytes file = read_all(dir_ / "device-0.bin");
  // The sealed file carries its kind at byte 4, readable without opening it.
  EXPECT_EQ(file[4], kKindDeviceState);
  EXPECT_FALSE(testing::contains(file, "olm keys"));
  auto loaded = load_device_state<FakeAccount>(files_, dir_.path(), vault_key_, 0);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->state, "olm keys");
}

TEST_F(StateFilesTest, DeviceStateFailures) {
  ASSERT_TRUE(save_device_state(FakeAccount{"zero"}, files_, dir_.path(), vault_key_, 0).has_value());
  // Turns the outcome into one string, "ok" or the number of the error kind, so success and
  // failure compare in the same way. With the enum's order, Missing is "0", Damaged "1" and Io
  // "3".
  auto kind = [&](uint32_t index, const Key32& vk, fs::FileSystem& f) {
    auto r = load_device_state<FakeAccount>(f, dir_.path(), vk, index);
    return r ? std::string("ok") : std::to_string(static_cast<int>(r.error().kind));
  };
  const std::string missing = std::to_string(static_cast<int>(DeviceStateErrorKind::kMissing));
  const std::string damaged = std::to_string(static_cast<int>(DeviceStateErrorKind::kDamaged));
  const std::string io = std::to_string(static_cast<int>(DeviceStateErrorKind::kIo));

  EXPECT_EQ(kind(3, vault_key_, files_), missing);
  // Another installation's vault key.
  EXPECT_EQ(kind(0, key_of(0x78), files_), damaged);
  // Identity 0's file copied to identity 1's name: the index is in the key.
  write_all(dir_ / "device-1.bin", read_all(dir_ / "device-0.bin"));
  EXPECT_EQ(kind(1, vault_key_, files_), damaged);
  // A plaintext that is not UTF-8.
  ASSERT_TRUE(write_sealed_file(files_, dir_ / "device-2.bin", kKindDeviceState,
                                device_state_file_key(vault_key_, 2), Bytes{0xff, 0xfe})
                  .has_value());
  // The file was sealed with the right kind and the right key for index 2, so it opens, and it is
  // the UTF-8 check in load_device_state_text that refuses it.
  EXPECT_EQ(kind(2, vault_key_, files_), damaged);
  // A read that fails for another reason than absence is never "missing",
  // so the engine does not replace the account with a fresh one.
  fs::FaultInjectingFileSystem faulty(files_);
  // The wrapper sits over the same files, where device-0.bin is present and sound, so only the
  // injected open failure can cause the error. Its code 5 must come back unchanged in the io
  // field.
  faulty.fail_on(fs::FsOp::kOpen, 5);
  auto r = load_device_state<FakeAccount>(faulty, dir_.path(), vault_key_, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (DeviceStateError{DeviceStateErrorKind::kIo, 5}));
  EXPECT_EQ(device_state_engine_error(r.error()), records::EngineError::storage());
  EXPECT_EQ(device_state_engine_error({DeviceStateErrorKind::kDamaged, 0}), records::EngineError::vault_corrupt());
  EXPECT_EQ(device_state_engine_error({DeviceStateErrorKind::kRandomFailed, 0}), records::EngineError::crypto());
  // Identity 0 still loads through the plain file system: none of the failed loads above changed
  // its file.
  EXPECT_EQ(kind(0, vault_key_, files_), "ok");
}

TEST_F(StateFilesTest, AccountState) {
  // Must run before anything is written for identity 0, whose file is later filled with a copy of
  // identity 1's.
  auto missing = load_account_state_file<FakeAccountState>(files_, dir_.path(), vault_key_, 0);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->revision, 0u);

  ASSERT_TRUE(save_account_state_file(FakeAccountState{42}, files_, dir_.path(), vault_key_, 1).has_value());
  EXPECT_EQ(read_all(dir_ / "identity-1.state")[4], kKindAccountState);
  EXPECT_EQ(load_account_state_file<FakeAccountState>(files_, dir_.path(), vault_key_, 1)->revision, 42u);

  // Identity 1's file under identity 0's key, and a plaintext that does not decode.
  write_all(dir_ / "identity-0.state", read_all(dir_ / "identity-1.state"));
  EXPECT_EQ(load_account_state_file<FakeAccountState>(files_, dir_.path(), vault_key_, 0).error(),
            records::EngineError::vault_corrupt());
  // The save does not look at what it seals, so these bytes are stored without complaint. The load
  // then opens the file, and the failure comes from from_versioned: after the version byte 1, a
  // lone 0x80 is not a number it accepts.
  ASSERT_TRUE(save_account_state_plaintext(files_, dir_.path(), 2, vault_key_, Bytes{1, 0x80}).has_value());
  EXPECT_EQ(load_account_state_file<FakeAccountState>(files_, dir_.path(), vault_key_, 2).error(),
            records::EngineError::vault_corrupt());

  fs::FaultInjectingFileSystem faulty(files_);
  // Failing the rename stops the save at the point where the new contents would take the file's
  // name. The save must report Storage, and the load below must still find revision 42, not 43.
  faulty.fail_on(fs::FsOp::kRename);
  EXPECT_EQ(save_account_state_file(FakeAccountState{43}, faulty, dir_.path(), vault_key_, 1).error(),
            records::EngineError::storage());
  EXPECT_EQ(load_account_state_file<FakeAccountState>(files_, dir_.path(), vault_key_, 1)->revision, 42u);
}

}  // namespace
}  // namespace orv::storage
