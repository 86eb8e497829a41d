// DesktopState: the one shared object of the desktop shell, handed to every
// page command. It holds the data locations, the pinned relay, the saved
// configuration and the engine handle behind read-write locks, the change
// signals and the broadcast the page's event task follows, the books of
// uploads and running transfers that must not outlive an engine, the sync
// interval and the stop slots of the three background tasks.
//
// Thread contract: safe for concurrent use. Lock order: `config_mu` before
// `engine_mu` (both read-write locks, taken only by the operations here and
// by save_config), then the engine's own session lock; `uploads_mu`,
// `transfers_mu` and the stop-slot mutexes are leaves, held for a few steps
// and never across a wait, and never together. No desktop lock is taken by
// anything that holds an engine's session lock. The signals and the
// broadcast need no lock of the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/blocking_pool.h"
#include "core/concurrency/broadcast.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/rwlock.h"
#include "core/concurrency/task_pool.h"
#include "core/concurrency/watch.h"
#include "core/engine/engine.h"
#include "core/fs/fs.h"
#include "desktop/config/checks.h"
#include "desktop/config/config.h"
#include "desktop/error/error.h"

namespace orv::desktop {

using EngineHandle = std::shared_ptr<engine::Engine>;

// UploadedFile stands for the record an upload produces and a message
// attaches; the file transfer area gives it its real fields. The state only
// stores, copies and drops it.
struct UploadedFile {
  std::string name;
  uint64_t size = 0;
  bool operator==(const UploadedFile&) const = default;
};

// The shell's own events for the page.
struct LockRequested {
  bool operator==(const LockRequested&) const = default;
};
struct TransferProgress {
  std::string transfer;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  bool operator==(const TransferProgress&) const = default;
};
using PageEvent = std::variant<LockRequested, TransferProgress>;

inline constexpr size_t kPageEventCapacity = 256;
inline constexpr uint64_t kSyncIntervalMs = 15000;

// UploadBook: files uploaded for the current engine and not yet sent.
struct UploadBook {
  std::map<std::string, UploadedFile> pending;
  // generation counts the times cancel_engine_work emptied the book.
  uint64_t generation = 0;
};

// TransferBook: the running transfer tasks, each stopped through its
// stop source (its abort handle).
struct TransferBook {
  std::map<uint64_t, std::stop_source> running;
  uint64_t next_key = 0;
};

// DesktopDeps: what the state builds engines with; a null member takes its
// default. This is the one place tests lower the Argon2id cost.
struct DesktopDeps {
  // relay_client_factory: the relay client for an engine (default: HTTP).
  engine::RelayClientFactory relay_client_factory;
  // fs: the file system for the configuration file and the engines
  // (default: the real one).
  fs::FileSystem* fs = nullptr;
  // blocking: the engines' blocking pool (default: one per engine).
  std::shared_ptr<conc::BlockingPool> blocking;
  // tasks: the pool that runs background work such as locking a replaced
  // engine (default: that work runs on the caller's thread).
  std::shared_ptr<conc::TaskPool> tasks;
  // sync: the engines' account sync (default: the engine's own pass).
  std::shared_ptr<engine::AccountSync> sync;
  // vault_kdf: replaces the Argon2id parameters of every engine built.
  std::optional<storage::VaultKdfParams> vault_kdf;
  // sync_interval_ms: replaces the sync loop's pause (tests only; the
  // product always pauses kSyncIntervalMs).
  std::optional<uint64_t> sync_interval_ms;
};

class DesktopState {
 public:
  DesktopState(std::string path, std::string dir, std::optional<PinnedRelay> pin, std::optional<AppConfig> saved,
               EngineHandle built, DesktopDeps with);
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  const std::string config_path;
  const std::string engine_dir;
  const std::optional<PinnedRelay> pinned_relay;
  // engine_changed: bumped whenever the engine slot gets another engine or
  // loses it.
  conc::Watch<uint64_t> engine_changed{0};
  // resync: bumped when the page must refetch everything.
  conc::Watch<uint64_t> resync{0};
  // page_events: the shell's own events; the event task subscribes.
  conc::Broadcast<PageEvent> page_events{kPageEventCapacity};
  // lock_count: bumped at the start of every lock, sign-out and wipe.
  conc::Watch<uint64_t> lock_count{0};

  conc::RwLock config_mu;
  std::optional<AppConfig> config ORV_GUARDED_BY(config_mu);
  conc::RwLock engine_mu;
  EngineHandle engine ORV_GUARDED_BY(engine_mu);

  conc::Mutex uploads_mu;
  UploadBook uploads ORV_GUARDED_BY(uploads_mu);
  conc::Mutex transfers_mu;
  TransferBook transfers ORV_GUARDED_BY(transfers_mu);

  // sync_interval_ms: the pause between two sync cycles; kSyncIntervalMs
  // unless a test's deps shorten it.
  const uint64_t sync_interval_ms;

  conc::Mutex sync_stop_mu;
  std::optional<std::stop_source> sync_stop ORV_GUARDED_BY(sync_stop_mu);
  // The sync loop's threads (desktop/sync): the latest one with its alive
  // mark, which it clears on exit, and replaced ones still finishing a
  // cycle. Declared after everything a loop reads, so that destroying the
  // state stops and joins them before those members go.
  std::jthread sync_thread ORV_GUARDED_BY(sync_stop_mu);
  std::shared_ptr<std::atomic<bool>> sync_alive ORV_GUARDED_BY(sync_stop_mu);
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> sync_retired ORV_GUARDED_BY(sync_stop_mu);
  // sync_shut_down: set once shutdown began; no start spawns a loop after.
  bool sync_shut_down ORV_GUARDED_BY(sync_stop_mu) = false;
  conc::Mutex events_stop_mu;
  std::optional<std::stop_source> events_stop ORV_GUARDED_BY(events_stop_mu);
  conc::Mutex accept_stop_mu;
  std::optional<std::stop_source> accept_stop ORV_GUARDED_BY(accept_stop_mu);

  const DesktopDeps deps;

  // file_system is deps.fs or the real file system.
  fs::FileSystem& file_system() const;
  // bump adds one (wrapping) to a count signal and wakes its observers.
  void bump(conc::Watch<uint64_t>& signal) ORV_EXCLUDES(bump_mu_);

 private:
  conc::Mutex bump_mu_;
};

using SharedState = std::shared_ptr<DesktopState>;

// new_desktop_state builds the state around the values given, unchanged.
SharedState new_desktop_state(std::string config_path, std::string engine_dir, std::optional<PinnedRelay> pinned,
                              std::optional<AppConfig> config, EngineHandle engine, DesktopDeps deps = {});

// load_desktop_state reads the saved configuration and, when there is one,
// builds its engine (locked); a configuration that names another relay than
// the pinned one is refused with the pinned-relay message. Any error leaves
// no state; the caller starts from the defaults.
Result<SharedState, AppError> load_desktop_state(std::string config_path, std::string engine_dir,
                                                 std::optional<PinnedRelay> pinned, DesktopDeps deps = {});

// build_engine turns a configuration into a locked engine. An input the
// engine constructor refuses is config_invalid "invalid <input>"; other
// engine errors go through the page table.
Result<EngineHandle, AppError> build_engine(const AppConfig& config, const std::string& engine_dir,
                                            const DesktopDeps& deps);

// current_engine copies the engine handle, or fails with not_configured.
Result<EngineHandle, AppError> current_engine(DesktopState& state);
// current_config copies the saved configuration; it never fails.
std::optional<AppConfig> current_config(DesktopState& state);

// forget_engine deletes the configuration files, clears the configuration
// and the engine (bumping engine_changed when there was one) and cancels
// the engine's work; the deletion's error is returned after all of that.
Result<void, AppError> forget_engine(DesktopState& state);
// forget_saved_config deletes the configuration files and keeps the
// configuration in memory.
Result<void, AppError> forget_saved_config(DesktopState& state);

// cancel_engine_work drops every pending upload (raising the generation)
// and stops every running transfer.
void cancel_engine_work(DesktopState& state);

// lock_replaced_engine locks an engine that left the slot, as background
// work on `tasks` (on the caller's thread without one), ignoring the
// outcome, and lets go of it.
void lock_replaced_engine(const std::shared_ptr<conc::TaskPool>& tasks, EngineHandle engine);

// Uploads.
uint64_t upload_generation(DesktopState& state);
// new_upload_id registers the file under a fresh random id while the
// generation read before the upload is still current; invalid_input
// "upload" otherwise, crypto when the random source fails.
Result<std::string, AppError> new_upload_id(DesktopState& state, uint64_t generation, UploadedFile file);
// find_uploads copies the records in order; one unknown id fails the whole
// lookup with invalid_input "upload". The entries stay.
Result<std::vector<UploadedFile>, AppError> find_uploads(DesktopState& state, const std::vector<std::string>& ids);
void forget_uploads(DesktopState& state, const std::vector<std::string>& ids);

// TransferGuard keeps a transfer task registered; dropping it (or
// untrack_transfer) removes the task and stops it. Move-only.
class TransferGuard {
 public:
  TransferGuard(SharedState state, uint64_t key) : state_(std::move(state)), key_(key) {}
  TransferGuard(TransferGuard&& o) noexcept : state_(std::move(o.state_)), key_(o.key_) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  ~TransferGuard();
  uint64_t key() const { return key_; }

 private:
  friend void untrack_transfer(TransferGuard& guard);
  SharedState state_;
  uint64_t key_;
};

TransferGuard track_transfer(const SharedState& state, std::stop_source abort);
void untrack_transfer(TransferGuard& guard);

}  // namespace orv::desktop
