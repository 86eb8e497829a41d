// DesktopState: the one shared object of the desktop shell, handed to every
// page command. It holds the data locations, the pinned relay, the saved
// configuration and the engine handle behind read-write locks, the change
// signals and the broadcast the page's event task follows, the books of
// uploads, running transfers and dialog-granted paths that must not outlive
// a session, the sync interval, the stop slots of the three background
// tasks and the commands' shutdown stop.
//
// Thread contract: safe for concurrent use. Lock order: `config_mu` before
// `engine_mu` (both read-write locks, taken only by the operations here and
// by save_config), then the engine's own session lock; `uploads_mu`,
// `transfers_mu`, `grants_mu` and the stop-slot mutexes are leaves, held
// for a few steps and never across a wait, and never together. No desktop lock is taken by
// anything that holds an engine's session lock. The signals and the
// broadcast need no lock of the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "core/engine/hub/engine.h"
#include "core/engine/room_logic/body.h"
#include "core/fs/fs.h"
#include "desktop/config/checks.h"
#include "desktop/config/config.h"
#include "desktop/error/error.h"
#include "desktop/state/loop_slot.h"

namespace orv::desktop {

using EngineHandle = std::shared_ptr<engine::Engine>;

// Attachment is what an upload leaves for a message to carry: the file's
// name, size and media type and its blob with the keys to fetch and open
// it. The keys are wiped whenever an attachment is dropped; copy_attachment
// is the one way to copy it.
using Attachment = engine::rooms::body::Attachment;
Attachment copy_attachment(const Attachment& a);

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
// SessionRefused: the relay refused this account as suspended or this
// device as revoked, and the session was ended; kind is the page error's
// kind ("relay_account_suspended", "relay_device_revoked").
struct SessionRefused {
  std::string kind;
  bool operator==(const SessionRefused&) const = default;
};
// Synced: a mailbox pass went through, so what the relay held for the
// account when it began is on this device now.
struct Synced {
  bool operator==(const Synced&) const = default;
};
using PageEvent = std::variant<LockRequested, TransferProgress, SessionRefused, Synced>;

inline constexpr size_t kPageEventCapacity = 256;
inline constexpr uint64_t kSyncIntervalMs = 15000;

// UploadBook: files uploaded for the current engine and not yet sent.
struct UploadBook {
  std::map<std::string, Attachment> pending;
  // generation counts the times cancel_engine_work emptied the book.
  uint64_t generation = 0;
};

// TransferBook: the running transfer tasks, each stopped through its
// stop source (its abort handle).
struct TransferBook {
  std::map<uint64_t, std::stop_source> running;
  uint64_t next_key = 0;
};

// PathGrant: what a native dialog let the page name a path for: a file
// the user chose to open is granted for reading, one chosen to save to for
// writing.
enum class PathGrant : uint8_t { kRead, kWrite };

// kMaxDialogGrants: the most paths kept granted; the oldest goes first.
inline constexpr size_t kMaxDialogGrants = 64;

// DialogGrants: the paths the dialogs answered this session, in the order
// they were answered, each good for one command.
struct DialogGrants {
  std::deque<std::pair<PathGrant, std::string>> paths;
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

// EventThread: the thread of one page event task, and whether its body has
// returned (after which joining it does not wait for any work).
struct EventThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

// DesktopState is always made by new_desktop_state, in a shared handle;
// a command that starts a task holding the state takes one from it.
class DesktopState : public std::enable_shared_from_this<DesktopState> {
 public:
  DesktopState(std::string path, std::string dir, std::optional<PinnedRelay> pin, std::optional<AppConfig> saved,
               EngineHandle built, DesktopDeps with);
  // The destructor joins the event task threads still kept. Each holds a
  // handle to the state while it works, so by now their bodies have
  // returned; one of them may be the thread dropping the last handle, and
  // that one is left to finish by itself.
  ~DesktopState();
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
  // call_began: bumped when this device's call has begun, so the sync
  // loop's pause ends and its passes keep up with the call from then on.
  conc::Watch<uint64_t> call_began{0};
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
  // grants_mu is a leaf like the two above.
  conc::Mutex grants_mu;
  DialogGrants grants ORV_GUARDED_BY(grants_mu);

  // sync_interval_ms: the pause between two sync cycles; kSyncIntervalMs
  // unless a test's deps shorten it.
  const uint64_t sync_interval_ms;

  // sync_loop: the sync loop's slot (desktop/sync), its threads with it.
  // Declared after everything a loop reads, so that destroying the state
  // stops and joins them before those members go.
  LoopSlot sync_loop;
  // events_stop: the stop source of the running page event task's thread.
  // event_threads: every event task thread started and not yet joined.
  // events_closed: shutdown has begun, and no event task starts any more.
  conc::Mutex events_stop_mu;
  std::optional<std::stop_source> events_stop ORV_GUARDED_BY(events_stop_mu);
  std::vector<EventThread> event_threads ORV_GUARDED_BY(events_stop_mu);
  bool events_closed ORV_GUARDED_BY(events_stop_mu) = false;
  // commands_stop is requested once, when the program shuts down: the page
  // commands pass its token to their relay calls, which then end at once,
  // as the loops' calls end on their stop sources. A stop source needs no
  // lock.
  std::stop_source commands_stop;

  const DesktopDeps deps;

  // accept_loop: the accept loop's slot (desktop/accept), its threads with
  // it. Declared last, so that destroying the state stops and joins them
  // before anything they read goes.
  LoopSlot accept_loop;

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

// close_event_tasks begins the shutdown of page events: no event task
// starts from now on, and the running one is told to stop. It does not wait
// for the task; the state joins its thread later.
void close_event_tasks(DesktopState& state);

// cancel_engine_work drops every pending upload (raising the generation)
// and every dialog grant, then stops every running transfer.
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
Result<std::string, AppError> new_upload_id(DesktopState& state, uint64_t generation, Attachment file);
// find_uploads copies the records in order; one unknown id fails the whole
// lookup with invalid_input "upload". The entries stay.
Result<std::vector<Attachment>, AppError> find_uploads(DesktopState& state, const std::vector<std::string>& ids);
void forget_uploads(DesktopState& state, const std::vector<std::string>& ids);

// Dialog grants. A command takes a path from the page only when a native
// dialog of this session answered exactly that text, so a script in the page
// can name no file the user did not choose.
//
// grant_dialog_paths records the paths a dialog answered, under `kind`,
// dropping the oldest grants past kMaxDialogGrants.
void grant_dialog_paths(DesktopState& state, PathGrant kind, const std::vector<std::string>& paths);
// take_dialog_grant uses up one grant of `kind` for exactly `path`; false
// when there is none.
bool take_dialog_grant(DesktopState& state, PathGrant kind, const std::string& path);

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
