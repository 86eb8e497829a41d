#include "desktop/config/checks.h"
#include "desktop/commands/config/config_commands.h"

namespace orv::desktop {

namespace {

// SfuUpdate is the call-server change for a kept engine: none when nothing
// changes, or the new settings (themselves none for "no calls").
using SfuUpdate = std::optional<std::optional<engine::SfuSettings>>;

Result<SfuUpdate, AppError> sfu_update(const std::optional<SfuConfig>& saved, const std::optional<SfuConfig>& next) {
  if (!next) {
    if (!saved) return SfuUpdate();
    return SfuUpdate(std::optional<engine::SfuSettings>());
  }
  if (saved && saved->addr == next->addr && saved->cert_der_b64 == next->cert_der_b64) return SfuUpdate();
  auto checked = check_sfu_config(*next);
  if (!checked) return Err(std::move(checked).error());
  return SfuUpdate(std::optional<engine::SfuSettings>(std::move(checked).value()));
}

// Retirement holds the old engine's retired mark until the new engine is
// in the slot; a save that fails after the mark takes it back, so the
// engine that stays keeps accepting sign-ups.
class Retirement {
 public:
  Retirement() = default;
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;
  ~Retirement() {
    if (engine_) engine_->keep_after_all();
  }
  void hold(EngineHandle engine) { engine_ = std::move(engine); }
  void done() { engine_.reset(); }

 private:
  EngineHandle engine_;
};

}  // namespace

Result<void, AppError> save_config(DesktopState& state, AppConfig config) {
  auto normalised = normalise_relay_id(std::move(config));
  if (!normalised) return Err(std::move(normalised).error());
  AppConfig next = std::move(normalised).value();

  EngineHandle replaced;
  EngineHandle built;
  Retirement retirement;
  {
    conc::WriteLock config_lock(state.config_mu);
    const std::optional<AppConfig> saved = state.config;
    const bool relay_changes = !saved || !is_same_relay(*saved, next);
    if ((!saved || saved->relay_url != next.relay_url) && is_insecure_relay_url(next.relay_url)) {
      return Err(config_invalid_error(std::string(kRelayAddressMessage)));
    }
    if (relay_changes && !is_pinned_relay(state.pinned_relay, next.relay_url, next.relay_id)) {
      return Err(config_invalid_error(std::string(kPinnedRelayMessage)));
    }

    conc::WriteLock engine_lock(state.engine_mu);
    if (saved && state.engine && relay_changes) {
      // The check and the mark are one hold of the engine's session lock:
      // a sign-up that took the old engine before the swap either made its
      // vault first (and the change is refused here) or is refused by the
      // mark. Waits for that lock while both desktop locks are held;
      // nothing that holds a session lock takes a desktop lock.
      if (!state.engine->retire_if_no_vault()) {
        engine_lock.release();
        return Err(config_invalid_error(std::string(kRelayChangeMessage)));
      }
      retirement.hold(state.engine);
    }
    const bool keep = state.engine && saved && !relay_changes;
    SfuUpdate update;
    if (keep) {
      auto u = sfu_update(saved->sfu, next.sfu);
      if (!u) {
        engine_lock.release();
        return Err(std::move(u).error());
      }
      update = std::move(u).value();
    } else {
      auto made = build_engine(next, state.engine_dir, state.deps);
      if (!made) {
        engine_lock.release();
        return Err(std::move(made).error());
      }
      built = std::move(made).value();
    }

    if (auto written = save_config_file(state.file_system(), state.config_path, next); !written) {
      engine_lock.release();
      // The new engine, never used, goes with `built` outside the locks.
      return Err(std::move(written).error());
    }

    if (built) {
      retirement.done();
      replaced = std::exchange(state.engine, built);
      state.bump(state.engine_changed);
      cancel_engine_work(state);
    } else if (update) {
      state.engine->set_sfu_config(std::move(*update));
    }
    state.config = std::move(next);
    engine_lock.release();
  }
  lock_replaced_engine(state.deps.tasks, std::move(replaced));
  return {};
}

AppError vault_step_error(engine::Engine& engine, const records::EngineError& e) {
  if (engine.retired()) return config_invalid_error(std::string(kConfigChangedMessage));
  return app_error_from_engine(e);
}

std::string get_config(DesktopState& state) {
  auto config = current_config(state);
  if (!config) return "null";
  return config_json(*config);
}

}  // namespace orv::desktop
