// Vault work for the engine: one job per password-bearing vault operation,
// each converting its VaultError to the EngineError the user sees, and a
// thin adapter that runs a job on a blocking executor so Argon2id never runs
// on the engine's asynchronous workers.
//
// The jobs are plain synchronous functions: each takes ownership of its
// secrets (passwords, seed-wrap keys) and wipes them when it returns; on
// success the vault key and record move into the result. The FileSystem
// passed in must outlive every job that uses it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/fs/fs.h"
#include "core/records/engine_error.h"
#include "core/storage/vault.h"
#include "core/storage/vault_error.h"

namespace orv::storage {

template <typename T>
using EngineResult = Result<T, records::EngineError>;

// password_secret copies a typed password into a buffer that is wiped on drop.
inline SecretBuffer password_secret(std::string_view password) { return SecretBuffer(as_bytes(password)); }

// Jobs, with the conversion table each uses (vault_error.h).
// job_open_with_seed: open through "vault.key.seed" (recovery table).
EngineResult<OpenedVault> job_open_with_seed(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key);
// job_reset_with_seed: rewrap under a new password through the seed (common).
EngineResult<OpenedVault> job_reset_with_seed(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key,
                                              SecretBuffer new_password);
// job_unlock: open with the password (common).
EngineResult<OpenedVault> job_unlock(fs::FileSystem& fs, std::string dir, SecretBuffer password);
// job_create: create the vault; gives the new key and the same record (common).
EngineResult<OpenedVault> job_create(fs::FileSystem& fs, std::string dir, SecretBuffer password,
                                     VaultKdfParams params, VaultRecord record);
// job_check_password: open and drop the result at once (common).
EngineResult<void> job_check_password(fs::FileSystem& fs, std::string dir, SecretBuffer password);
// job_change_password (common).
EngineResult<void> job_change_password(fs::FileSystem& fs, std::string dir, SecretBuffer old_password,
                                       SecretBuffer new_password);
// job_rekey_at_sign_in: rewrap under the password the relay just accepted;
// a seed file that does not open means another account's vault (sign-in
// table: VaultExists).
EngineResult<OpenedVault> job_rekey_at_sign_in(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key,
                                               SecretBuffer password);

// save_vault writes the unlocked record back without stretching, on the
// calling thread, while the caller holds its unlocked-session lock. The file
// always gets active_identity 0; the caller's record keeps its value
// whatever the outcome. WrongKey (the session key no longer fits the file)
// shows as WrongPassword.
EngineResult<void> save_vault(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                              VaultRecord& record);

// BlockingExecutor runs a job on a blocking worker; wired to the blocking
// pool by the engine. An executor that drops a job without running it makes
// the job's handle give Internal.
using BlockingExecutor = std::function<void(std::function<void()>)>;

namespace internal {

template <typename R>
struct JobSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<R> result;  // guarded by mu

  void set(R r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (result) return;
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

// JobRunner runs its job at most once; destroyed unrun, it reports Internal
// so a waiter never hangs on a job the executor dropped.
template <typename R, typename F>
class JobRunner {
 public:
  JobRunner(std::shared_ptr<JobSlot<R>> slot, F job) : slot_(std::move(slot)), job_(std::move(job)) {}
  ~JobRunner() {
    if (job_) slot_->set(R(Err(records::EngineError::internal())));
  }
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  void run() {
    if (!job_) return;
    std::optional<F> job = std::move(job_);
    job_.reset();
    slot_->set((*job)());
  }

 private:
  std::shared_ptr<JobSlot<R>> slot_;
  std::optional<F> job_;
};

}  // namespace internal

// VaultJobHandle is the one-shot result of a submitted job. Thread contract:
// one waiting thread at a time; the job's thread completes it.
template <typename R>
class VaultJobHandle {
 public:
  explicit VaultJobHandle(std::shared_ptr<internal::JobSlot<R>> slot) : slot_(std::move(slot)) {}

  // ready reports whether the job has finished (or was dropped).
  bool ready() const {
    std::lock_guard<std::mutex> lock(slot_->mu);
    return slot_->result.has_value();
  }
  // wait blocks until the job is done and takes its result.
  R wait() {
    std::unique_lock<std::mutex> lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->result.has_value(); });
    R r = std::move(*slot_->result);
    slot_->result.reset();
    slot_->result.emplace(R(Err(records::EngineError::internal())));  // a second wait gets Internal
    return r;
  }

 private:
  std::shared_ptr<internal::JobSlot<R>> slot_;
};

// submit_vault_job hands job (a callable returning an EngineResult) to the
// executor and returns its handle at once; the caller's thread never runs it.
template <typename F>
auto submit_vault_job(const BlockingExecutor& executor, F job) -> VaultJobHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<internal::JobSlot<R>>();
  auto runner = std::make_shared<internal::JobRunner<R, F>>(slot, std::move(job));
  executor([runner] { runner->run(); });
  return VaultJobHandle<R>(std::move(slot));
}

}  // namespace orv::storage
