/*
 * Runs the vault jobs against real files in a temporary directory and checks the outcome a user
 * would see. The fixture makes a vault with password "pw" and a seed file for master seed 0x11;
 * the tests then try wrong keys, damaged bytes and the normal sequence of password changes. The
 * last test runs an unlock on a blocking pool and counts timer ticks on the calling thread
 * meanwhile.
 */
#include "core/storage/vault_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/concurrency/blocking_pool.h"
#include "core/crypto/argon2.h"
#include "core/storage/keys.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using records::EngineError;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// 8 KiB, 1 pass and 1 lane are the lowest costs the vault accepts, so each stretch is quick.
constexpr VaultKdfParams kFast{8, 1, 1};

Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, 32);
  return k;
}

VaultRecord record() {
  VaultRecord r;
  r.secret = MasterSeed{key_of(0x11)};
  r.account_name = "bob_1";
  r.identity_indexes = {0};
  return r;
}

// Joins code and field with a colon, so an error without a field ends in one: "wrong_password:"
// against "invalid_input:password".
std::string show(const EngineError& e) { return std::string(e.code()) + ":" + std::string(e.field()); }
template <typename T>
std::string show(const EngineResult<T>& r) {
  return r ? "ok" : show(r.error());
}

class VaultJobsTest : public ::testing::Test {
 protected:
  // The vault key is kept because later tests compare it with what an open returns, and save_vault
  // needs it. The seed file must be wrapped with wrap(0x11), since record() holds that master
  // seed.
  void SetUp() override {
    auto made = job_create(files_, dir_.path(), password_secret("pw"), kFast, record());
    ASSERT_TRUE(made.has_value());
    vault_key_ = std::move(made->vault_key);
    ASSERT_TRUE(write_seed_wrapped_key(files_, dir_.path(), wrap(0x11), vault_key_).has_value());
  }
  // Gives the seed-wrap key of a master seed of 32 equal bytes: 0x11 fits the fixture's vault,
  // 0x12 stands for another account.
  static Key32 wrap(uint8_t master) { return seed_wrap_key(key_of(master)).value(); }

  TempDir dir_;
  fs::PosixFileSystem files_;
  Key32 vault_key_;
};

TEST_F(VaultJobsTest, ErrorsAsTheUserSeesThem) {
  const std::string d = dir_.path();
  EXPECT_EQ(show(job_unlock(files_, d, password_secret("wrong"))), "wrong_password:");
  EXPECT_EQ(show(job_check_password(files_, d, password_secret("wrong"))), "wrong_password:");
  EXPECT_EQ(show(job_open_with_seed(files_, d, wrap(0x12))), "wrong_recovery_phrase:");
  // The same key that does not fit gave wrong_recovery_phrase one line up; here the sign-in table
  // turns it into vault_exists.
  EXPECT_EQ(show(job_rekey_at_sign_in(files_, d, wrap(0x12), password_secret("pw2"))), "vault_exists:");
  EXPECT_EQ(show(job_change_password(files_, d, password_secret("pw"), password_secret(""))),
            "invalid_input:password");
  EXPECT_EQ(show(job_reset_with_seed(files_, d, wrap(0x11), password_secret(""))), "invalid_input:password");
  EXPECT_EQ(show(job_create(files_, d, password_secret(""), kFast, record())), "invalid_input:password");
  EXPECT_EQ(EngineError::invalid_input("password").display(), "invalid password");

  // A newer vault format: every opening job reports it as corrupt, and
  // creating over it is refused because the file exists.
  Bytes file = read_all(dir_ / "vault.bin");
  // Byte 5 is the format version, after four bytes of magic and the kind byte.
  file[5] = 2;
  write_all(dir_ / "vault.bin", file);
  EXPECT_EQ(show(job_unlock(files_, d, password_secret("pw"))), "vault_corrupt:");
  EXPECT_EQ(show(job_check_password(files_, d, password_secret("pw"))), "vault_corrupt:");
  EXPECT_EQ(show(job_open_with_seed(files_, d, wrap(0x11))), "vault_corrupt:");
  EXPECT_EQ(show(job_reset_with_seed(files_, d, wrap(0x11), password_secret("x"))), "vault_corrupt:");
  EXPECT_EQ(show(job_rekey_at_sign_in(files_, d, wrap(0x11), password_secret("x"))), "vault_corrupt:");
  EXPECT_EQ(show(job_change_password(files_, d, password_secret("pw"), password_secret("x"))), "vault_corrupt:");
  EXPECT_EQ(show(job_create(files_, d, password_secret("pw"), kFast, record())), "vault_exists:");
}

// One changed byte of "vault.bin"'s header or of "vault.key.seed", as the
// user sees it: the account is damaged, where a key that did not fit would
// say the password or phrase is wrong, and still says so for a wrong one.
TEST_F(VaultJobsTest, OneChangedByteIsDamageNotAWrongKey) {
  const std::string d = dir_.path();
  struct Case {
    const char* why;
    const char* file;
    size_t at;
    std::function<std::string()> job;
    std::string want;
  };
  // Offset 7 lies in memory_kib, bytes 6 to 9: flipping 0x40 turns 8 into 16,392 KiB, still in
  // range, so the password gives another key and only the copy of the wrapped key can show that it
  // was right. Offset 25 is in the salt and 70 in the wrapped key; 40 is in the seed file's
  // wrapped key. The two rows with a key that does not fit keep their usual answer, because it
  // does not open the copy either.
  const Case cases[] = {
      {"unlock, header", "vault.bin", 7, [&] { return show(job_unlock(files_, d, password_secret("pw"))); },
       "vault_corrupt:"},
      {"unlock with a wrong password, header", "vault.bin", 7,
       [&] { return show(job_unlock(files_, d, password_secret("wrong"))); }, "wrong_password:"},
      {"password check, salt", "vault.bin", 25,
       [&] { return show(job_check_password(files_, d, password_secret("pw"))); }, "vault_corrupt:"},
      {"password change, wrapped key", "vault.bin", 70,
       [&] { return show(job_change_password(files_, d, password_secret("pw"), password_secret("pw2"))); },
       "vault_corrupt:"},
      {"recovery phrase, seed file", "vault.key.seed", 40,
       [&] { return show(job_open_with_seed(files_, d, wrap(0x11))); }, "vault_corrupt:"},
      {"another account's phrase, seed file", "vault.key.seed", 40,
       [&] { return show(job_open_with_seed(files_, d, wrap(0x12))); }, "wrong_recovery_phrase:"},
      {"reset, seed file", "vault.key.seed", 40,
       [&] { return show(job_reset_with_seed(files_, d, wrap(0x11), password_secret("pw2"))); }, "vault_corrupt:"},
      {"sign-in re-key, seed file", "vault.key.seed", 40,
       [&] { return show(job_rekey_at_sign_in(files_, d, wrap(0x11), password_secret("pw2"))); },
       "vault_corrupt:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes good = read_all(dir_ / c.file);
    Bytes changed = good;
    changed[c.at] ^= 0x40;
    write_all(dir_ / c.file, changed);
    EXPECT_EQ(c.job(), c.want);
    // Put back before the next row, so each row has one change only and the unlock after the loop
    // meets the original bytes.
    write_all(dir_ / c.file, good);
  }
  EXPECT_EQ(show(job_unlock(files_, d, password_secret("pw"))), "ok") << "nothing was written over";
}

// The steps depend on each other: the password goes from pw to pw2, pw3 and pw4, and each job
// needs what the one before it left. The vault key stays the same throughout, as re-key and reset
// only wrap it again.
TEST_F(VaultJobsTest, SuccessPaths) {
  const std::string d = dir_.path();
  EXPECT_EQ(show(job_check_password(files_, d, password_secret("pw"))), "ok");
  EXPECT_EQ(show(job_change_password(files_, d, password_secret("pw"), password_secret("pw2"))), "ok");
  auto rekeyed = job_rekey_at_sign_in(files_, d, wrap(0x11), password_secret("pw3"));
  ASSERT_TRUE(rekeyed.has_value());
  EXPECT_TRUE(rekeyed->vault_key == vault_key_);
  auto unlocked = job_unlock(files_, d, password_secret("pw3"));
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_TRUE(unlocked->record.same_as(record()));
  auto reset = job_reset_with_seed(files_, d, wrap(0x11), password_secret("pw4"));
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(job_open_with_seed(files_, d, wrap(0x11))->vault_key == vault_key_);
}

TEST_F(VaultJobsTest, SaveVaultStoresActiveIdentityZero) {
  VaultRecord session = record();
  session.identity_indexes = {0, 1};
  session.active_identity = 1;
  ASSERT_TRUE(save_vault(files_, dir_.path(), vault_key_, session).has_value());
  EXPECT_EQ(session.active_identity, 1u);
  auto reopened = job_unlock(files_, dir_.path(), password_secret("pw"));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->record.active_identity, 0u);
  EXPECT_EQ(reopened->record.identity_indexes, (std::vector<uint32_t>{0, 1}));

  // A session key that no longer fits the file.
  EXPECT_EQ(save_vault(files_, dir_.path(), key_of(1), session).error(), EngineError::wrong_password());
  // The failed save must restore the value too, not just the successful one.
  EXPECT_EQ(session.active_identity, 1u);
}

// The caller's thread stands in for an asynchronous worker running a timer;
// the engine's kind of blocking pool runs the job. While Argon2id runs on the
// pool thread, the timer keeps firing on the caller's thread.
TEST_F(VaultJobsTest, ArgonRunsOnTheBlockingWorkerWhileATimerKeepsFiring) {
  // Real work: 16 MiB and 2 passes takes tens of milliseconds.
  TempDir heavy;
  ASSERT_TRUE(create_vault(files_, heavy.path(), "pw", {16384, 2, 1}, record()).has_value());

  conc::BlockingPool pool(conc::BlockingPool::Options{1, 4});

  std::atomic<uint64_t> ticks{0};
  std::atomic<uint64_t> ticks_at_start{0}, ticks_at_end{0};
  std::atomic<bool> started{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ran_elsewhere{false};

  // The closure owns its directory name and password, so nothing secret is shared with the
  // caller's thread. It is mutable because both are moved out of it into the job.
  auto handle = pool.submit([&, dir = heavy.path(), pw = password_secret("pw")]() mutable {
    ran_elsewhere = std::this_thread::get_id() != caller;
    // Both tick readings are taken on the pool thread right around the unlock, so time spent
    // waiting for the pool does not count.
    ticks_at_start = ticks.load();
    started = true;
    auto r = job_unlock(files_, std::move(dir), std::move(pw));
    ticks_at_end = ticks.load();
    return r;
  });
  ASSERT_TRUE(handle.has_value());

  // The timer: fires every millisecond until the job is done.
  std::mutex mu;
  std::condition_variable cv;
  while (!handle->ready()) {
    std::unique_lock<std::mutex> lock(mu);
    // Nothing notifies cv, so the wait ends by its 1 ms timeout and serves as the timer's period.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    ++ticks;
  }
  auto result = handle->wait();

  // There are two results to check: the outer one from the pool, the inner one from the unlock.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(started);
  EXPECT_TRUE(ran_elsewhere);
  EXPECT_GE(ticks_at_end - ticks_at_start, 3u) << "the timer did not fire while Argon2id ran";
}

}  // namespace
}  // namespace orv::storage
