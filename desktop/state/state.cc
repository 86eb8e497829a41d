/*
 * Builds the shared desktop state from the saved configuration and keeps what commands share: the
 * engine, the configuration, pending uploads, dialog path grants and running transfers. Each of
 * these has its own mutex. Forgetting the engine holds the configuration and engine locks and
 * takes the other three inside them, one after another, so code holding one of those three must
 * not ask for the outer two. An upload generation number ties pending files to the engine they
 * were made for.
 */
#include "desktop/state/state.h"

#include "core/crypto/random.h"
#include "core/engine/hub/http_relay.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/records/names.h"

namespace orv::desktop {

// Members are initialised in the order of their declaration, not of this list, so the interval
// must stay declared before deps, which takes over the object it is read from.
DesktopState::DesktopState(std::string path, std::string dir, std::optional<PinnedRelay> pin,
                           std::optional<AppConfig> saved, EngineHandle built, DesktopDeps with)
    : config_path(std::move(path)),
      engine_dir(std::move(dir)),
      pinned_relay(std::move(pin)),
      config(std::move(saved)),
      engine(std::move(built)),
      sync_interval_ms(with.sync_interval_ms.value_or(kSyncIntervalMs)),
      deps(std::move(with)) {}

// Takes the event threads out under the lock, asks each to stop, and lets the local vector join
// them as it goes out of scope. That is after the mutex is released and before the members are
// destroyed.
DesktopState::~DesktopState() {
  std::vector<EventThread> threads;
  {
    conc::MutexLock lock(events_stop_mu);
    threads.swap(event_threads);
  }
  for (EventThread& t : threads) {
    t.thread.request_stop();
    // A thread cannot join itself; this one is past the task's body.
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
}

// Sets the closed mark and asks for the stop under one lock, so no holder of that mutex sees one
// without the other. It does not wait for the tasks.
void close_event_tasks(DesktopState& state) {
  conc::MutexLock lock(state.events_stop_mu);
  state.events_closed = true;
  if (state.events_stop) state.events_stop->request_stop();
}

fs::FileSystem& DesktopState::file_system() const {
  return deps.fs != nullptr ? *deps.fs : fs::PosixFileSystem::instance();
}

void DesktopState::bump(conc::Watch<uint64_t>& signal) {
  // get and set are separate steps; the mutex keeps two bumps from landing
  // as one.
  conc::MutexLock lock(bump_mu_);
  // Without the mutex, two bumps that both read 5 would both store 6, and one change would be lost
  // to whoever compares the numbers.
  signal.set(signal.get() + 1);
}

SharedState new_desktop_state(std::string config_path, std::string engine_dir, std::optional<PinnedRelay> pinned,
                              std::optional<AppConfig> config, EngineHandle engine, DesktopDeps deps) {
  return std::make_shared<DesktopState>(std::move(config_path), std::move(engine_dir), std::move(pinned),
                                        std::move(config), std::move(engine), std::move(deps));
}

// A missing file is a success with neither configuration nor engine. An error means that a file
// was there but could not be read, parsed, built or accepted under the pin.
Result<SharedState, AppError> load_desktop_state(std::string config_path, std::string engine_dir,
                                                 std::optional<PinnedRelay> pinned, DesktopDeps deps) {
  // The same choice as file_system(), repeated because no state exists yet to ask.
  fs::FileSystem& fs = deps.fs != nullptr ? *deps.fs : fs::PosixFileSystem::instance();
  auto loaded = load_config(fs, config_path);
  if (!loaded) return Err(std::move(loaded).error());
  // The outer result tells whether loading worked, the inner optional whether there was a
  // configuration.
  if (!loaded->has_value()) {
    return new_desktop_state(std::move(config_path), std::move(engine_dir), std::move(pinned), std::nullopt,
                             nullptr, std::move(deps));
  }
  AppConfig config = std::move(**loaded);
  // The engine is built before the pin is checked, so a configuration that fails both reports the
  // build error. Moving the check up would change the message the user sees.
  auto built = build_engine(config, engine_dir, deps);
  if (!built) return Err(std::move(built).error());
  // No other relay is accepted, also from a file edited by hand.
  if (!is_pinned_relay(pinned, config.relay_url, config.relay_id)) {
    return Err(config_invalid_error(std::string(kPinnedRelayMessage)));
  }
  return new_desktop_state(std::move(config_path), std::move(engine_dir), std::move(pinned), std::move(config),
                           std::move(built).value(), std::move(deps));
}

Result<EngineHandle, AppError> build_engine(const AppConfig& config, const std::string& engine_dir,
                                            const DesktopDeps& deps) {
  auto engine_config = engine_config_from(config, engine_dir);
  if (!engine_config) return Err(std::move(engine_config).error());
  if (deps.vault_kdf) engine_config->vault_kdf = *deps.vault_kdf;
  engine::EngineDeps engine_deps;
  engine_deps.fs = deps.fs;
  engine_deps.blocking = deps.blocking;
  engine_deps.sync = deps.sync;
  // A factory given in deps replaces the HTTP one, which lets a caller supply its own relay
  // client.
  const engine::RelayClientFactory factory =
      deps.relay_client_factory ? deps.relay_client_factory : engine::http_relay_client_factory();
  auto made = engine::Engine::from_config(std::move(engine_config).value(), factory, std::move(engine_deps));
  if (!made) {
    const records::EngineError& e = made.error();
    // Bad input with a named field is reported as a configuration error, for example "invalid
    // relay url"; other engine errors keep their own mapping.
    if (e.kind() == records::EngineErrorKind::kInvalidInput && !e.field().empty()) {
      return Err(config_invalid_error("invalid " + std::string(e.field())));
    }
    return Err(app_error_from_engine(e));
  }
  return std::move(made).value();
}

// Returns a handle of the caller's own, so the engine stays alive during a command even when
// forget_engine drops the slot's handle meanwhile.
Result<EngineHandle, AppError> current_engine(DesktopState& state) {
  conc::ReadLock lock(state.engine_mu);
  if (!state.engine) return Err(not_configured_error());
  return state.engine;
}

void tell_relay_state(DesktopState& state, bool reachable) {
  (void)state.page_events.send(PageEvent{RelayState{reachable}});
}

// Held posts ask for another pass and report the relay as unreachable; a moved relay counter only
// reports it. Nothing here reports the relay as reachable.
void after_post(DesktopState& state, engine::Engine& engine, uint64_t relay_mark) {
  const bool held = engine.relay_held_posts();
  if (held) state.bump(state.pass_wanted);
  if (held || engine::relay_counter_moved(engine, relay_mark)) tell_relay_state(state, false);
}

std::optional<AppConfig> current_config(DesktopState& state) {
  conc::ReadLock lock(state.config_mu);
  return state.config;
}

// The memory is cleared even when deleting the files fails; the caller still gets that error. The
// configuration lock comes before the engine lock, and code that needs both must keep this order.
Result<void, AppError> forget_engine(DesktopState& state) {
  EngineHandle old;
  Result<void, AppError> deleted;
  {
    conc::WriteLock config_lock(state.config_mu);
    conc::WriteLock engine_lock(state.engine_mu);
    deleted = delete_config_files(state.file_system(), state.config_path);
    state.config.reset();
    old = std::move(state.engine);
    state.engine.reset();
    // Watchers are told only when there was an engine to lose.
    if (old) state.bump(state.engine_changed);
    cancel_engine_work(state);
    engine_lock.release();
  }
  // The last holder of the old engine may be this call: its memory goes
  // outside the locks.
  old.reset();
  return deleted;
}

// Deletes the files only: the configuration and engine in memory stay as they are. The write lock
// keeps this apart from other holders of the configuration lock.
Result<void, AppError> forget_saved_config(DesktopState& state) {
  conc::WriteLock lock(state.config_mu);
  return delete_config_files(state.file_system(), state.config_path);
}

// Drops what belongs to the old engine. The maps are swapped into locals, so their contents are
// destroyed after the mutex that guards each is released.
void cancel_engine_work(DesktopState& state) {
  std::map<std::string, Attachment> dropped;
  {
    conc::MutexLock lock(state.uploads_mu);
    dropped.swap(state.uploads.pending);
    // Uploads still being prepared carry the old number, and new_upload_id refuses them from here
    // on.
    ++state.uploads.generation;
  }
  {
    conc::MutexLock lock(state.grants_mu);
    state.grants.paths.clear();
  }
  std::map<uint64_t, std::stop_source> running;
  {
    conc::MutexLock lock(state.transfers_mu);
    running.swap(state.transfers.running);
    // Stop callbacks run inside request_stop on this thread, so one that takes the transfers mutex
    // would deadlock.
    for (auto& [key, abort] : running) abort.request_stop();
  }
}

// Locks the engine on the pool when there is one. The job is passed as a copy, so it can still run
// on the calling thread when the pool refuses it.
void lock_replaced_engine(const std::shared_ptr<conc::TaskPool>& tasks, EngineHandle engine) {
  if (!engine) return;
  auto job = [engine]() mutable {
    engine::lock_engine(*engine);
    engine.reset();
  };
  if (tasks && tasks->submit(job)) return;
  job();
}

// Read this when an upload begins and hand it to new_upload_id at its end, so a change of engine
// in between is noticed.
uint64_t upload_generation(DesktopState& state) {
  conc::MutexLock lock(state.uploads_mu);
  return state.uploads.generation;
}

// The two keys are copied with clone() and the rest by assignment. A field added to Attachment has
// to be added here too, or copies will lack it.
Attachment copy_attachment(const Attachment& a) {
  Attachment out;
  out.blob.id = a.blob.id;
  out.blob.read_key = a.blob.read_key.clone();
  out.blob.file_key = a.blob.file_key.clone();
  out.blob.size = a.blob.size;
  out.blob.kind = a.blob.kind;
  out.name = a.name;
  out.size = a.size;
  out.media_type = a.media_type;
  return out;
}

// Keeps the newest kMaxDialogGrants entries over all kinds and drops the oldest. A path granted
// twice takes two places and can be taken twice.
void grant_dialog_paths(DesktopState& state, PathGrant kind, const std::vector<std::string>& paths) {
  conc::MutexLock lock(state.grants_mu);
  for (const std::string& p : paths) {
    state.grants.paths.emplace_back(kind, p);
    if (state.grants.paths.size() > kMaxDialogGrants) state.grants.paths.pop_front();
  }
}

// Uses up one grant for each success. Kind and path must both be equal, and the path is compared
// as plain text, so another spelling of the same file is refused.
bool take_dialog_grant(DesktopState& state, PathGrant kind, const std::string& path) {
  conc::MutexLock lock(state.grants_mu);
  auto& paths = state.grants.paths;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (it->first == kind && it->second == path) {
      paths.erase(it);
      return true;
    }
  }
  return false;
}

Result<std::string, AppError> new_upload_id(DesktopState& state, uint64_t generation, Attachment file) {
  auto bytes = crypto::random_array<16>();
  if (!bytes) return Err(app_error_from_engine(records::EngineError::crypto()));
  std::string id = records::hex16_string(*bytes);
  conc::MutexLock lock(state.uploads_mu);
  // If the upload began at generation 3 and cancel_engine_work has since made it 4, the file is
  // refused and not stored. The test and the insert share one lock, so no cancel can fall between
  // them.
  if (state.uploads.generation != generation) {
    return Err(app_error_from_engine(records::EngineError::invalid_input("upload")));
  }
  state.uploads.pending.insert_or_assign(id, std::move(file));
  return id;
}

// All or nothing: one unknown id fails the whole call. The files found are copied and stay pending
// until forget_uploads, so the same ids can be looked up again.
Result<std::vector<Attachment>, AppError> find_uploads(DesktopState& state, const std::vector<std::string>& ids) {
  std::vector<Attachment> out;
  conc::MutexLock lock(state.uploads_mu);
  for (const std::string& id : ids) {
    auto it = state.uploads.pending.find(id);
    if (it == state.uploads.pending.end()) {
      return Err(app_error_from_engine(records::EngineError::invalid_input("upload")));
    }
    out.push_back(copy_attachment(it->second));
  }
  return out;
}

// Ids that are not pending are passed over.
void forget_uploads(DesktopState& state, const std::vector<std::string>& ids) {
  conc::MutexLock lock(state.uploads_mu);
  for (const std::string& id : ids) state.uploads.pending.erase(id);
}

// Registers the stop source under a fresh key, so cancel_engine_work can reach the transfer for as
// long as it is in the map.
TransferGuard track_transfer(const SharedState& state, std::stop_source abort) {
  uint64_t key;
  {
    conc::MutexLock lock(state->transfers_mu);
    key = state->transfers.next_key++;
    state->transfers.running.insert_or_assign(key, std::move(abort));
  }
  return TransferGuard(state, key);
}

// The entry may already be gone when cancel_engine_work emptied the map, hence the lookup. An
// entry still there is asked to stop before it is erased, also when the transfer has finished.
void untrack_transfer(TransferGuard& guard) {
  if (!guard.state_) return;
  DesktopState& state = *guard.state_;
  conc::MutexLock lock(state.transfers_mu);
  auto it = state.transfers.running.find(guard.key_);
  if (it != state.transfers.running.end()) {
    it->second.request_stop();
    state.transfers.running.erase(it);
  }
  guard.state_.reset();
}

TransferGuard::~TransferGuard() { untrack_transfer(*this); }

}  // namespace orv::desktop
