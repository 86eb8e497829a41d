// Key publication: how many of this device's one-time keys and key packages
// the relay still holds, the publication that refills them with a fallback
// key, the 30-day renewal clock of the key packages, and the top-up that
// the mailbox pass and the send path run.
//
// A publication stores every key it makes before the upload and marks the
// keys published only once the relay accepted them: an upload that fails
// leaves them waiting, and the next publication sends the same keys again
// (making only the shortfall) instead of discarding them. The relay stores
// a one-time key id once, so a key sent twice is never handed out twice.
//
// Every function runs with the engine's session lock held by its caller and
// takes no lock of its own beyond the relay session cache's slot.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/messaging/olm/account.h"

namespace orv::engine {

// The stock this device keeps on the relay, and the top-up's floors.
inline constexpr uint32_t kOneTimeKeyTarget = 50;
inline constexpr uint32_t kKeyPackageTarget = 20;
inline constexpr uint32_t kOneTimeKeyFloor = 20;
inline constexpr uint32_t kKeyPackageFloor = 5;
// kKeyPackageRenewalMs: key packages are replaced whole this long after
// their last renewal (30 days).
inline constexpr uint64_t kKeyPackageRenewalMs = 2'592'000'000;

inline constexpr std::string_view kKeyPackagesNamespace = "mls-packages";
inline constexpr std::string_view kReplacedAtKey = "replaced-at";

// KeyStock is what the relay still holds for this device.
struct KeyStock {
  uint32_t one_time_keys = 0;
  uint32_t key_packages = 0;
  bool operator==(const KeyStock&) const = default;
};

// KeyPlan is one publication: how many keys of each kind to add, and
// whether the key packages are replaced rather than added to.
struct KeyPlan {
  uint32_t one_time_keys = 0;
  uint32_t key_packages = 0;
  bool replace = false;
  bool operator==(const KeyPlan&) const = default;
};

// sync_key_plan is the account sync's rule: fill both stocks up to their
// targets (all key packages anew when due); nullopt when nothing is added.
std::optional<KeyPlan> sync_key_plan(KeyStock left, bool due);
// top_up_key_plan is the top-up's rule: a full batch of a kind only once
// its stock fell below the floor (key packages also when due); nullopt
// when neither is low and the packages are not due.
std::optional<KeyPlan> top_up_key_plan(KeyStock left, bool due);

// save_device_account writes `account` as the active identity's device
// state (the consumed one-time keys with it); the caller swaps it in as
// the held account only once this succeeded.
EngineResult<void> save_device_account(Engine& engine, UnlockedSession& session, const olm::Account& account);

// count_relay_keys asks the relay for this device's stock (retry rule).
EngineResult<KeyStock> count_relay_keys(Engine& engine, UnlockedSession& session, std::stop_token stop);

// key_packages_due reads the renewal time: absent or not exactly 8 bytes is
// due; otherwise due once the engine clock is at least 30 days past it (a
// time ahead of the clock counts as now). A failed read is not due.
bool key_packages_due(Engine& engine, UnlockedSession& session);

// new_key_packages makes m key packages for this device and stores their
// private parts (with the rest of the MLS state, in one batch) before any
// is returned; none is made and nothing stored for m = 0. Private parts of
// expired packages are dropped on the way. Defined with the group engine
// (groups/key_packages.cc).
EngineResult<std::vector<Bytes>> new_key_packages(Engine& engine, UnlockedSession& session, uint32_t m);

// kUnpublishedPackagesKey, in kKeyPackagesNamespace: the references (each
// one length byte, then the reference) of the key packages last handed out
// for an upload that the relay has not accepted yet.
inline constexpr std::string_view kUnpublishedPackagesKey = "unpublished";

// key_packages_to_publish gives m key packages for an upload: first those
// of the last upload that was not accepted, while their private parts are
// kept and their lifetime lasts, then new ones as new_key_packages makes
// them. The references handed out are recorded with the MLS state in one
// batch, and the oldest private parts beyond the bound are dropped. None is
// made or recorded for m = 0. Defined with the group engine.
EngineResult<std::vector<Bytes>> key_packages_to_publish(Engine& engine, UnlockedSession& session, uint32_t m);

// key_packages_published forgets the recorded references once the relay
// accepted them: sent again, they would stand twice on the relay, and the
// second claim of one could never be joined.
EngineResult<void> key_packages_published(UnlockedSession& session);

// kLastResortKey, in kKeyPackagesNamespace: the reference of this device's
// current last-resort key package; kLastResortPublishedKey: the reference
// of the one the relay last accepted.
inline constexpr std::string_view kLastResortKey = "last-resort";
inline constexpr std::string_view kLastResortPublishedKey = "last-resort-published";

// LastResortPackage: the encoding of the device's last-resort key package
// and its reference.
struct LastResortPackage {
  Bytes package;
  Bytes ref;
};

// last_resort_to_publish gives the device's current last-resort key
// package, made anew (its private parts stored with the MLS state and its
// reference recorded in one batch, before it is sent) when there is none,
// when its private parts are gone, or once less than kKeyPackageRenewalMs
// of its lifetime is left. Defined with the group engine.
EngineResult<LastResortPackage> last_resort_to_publish(Engine& engine, UnlockedSession& session);

// last_resort_unpublished: the relay has not accepted the device's current
// last-resort package (or there is none yet). A failed read counts as
// unpublished: one more upload costs little.
bool last_resort_unpublished(UnlockedSession& session);

// last_resort_published records that the relay accepted the package of
// `ref`.
EngineResult<void> last_resort_published(UnlockedSession& session, const Bytes& ref);

// publish_key_packages: the one-time keys still waiting plus the shortfall
// up to plan.one_time_keys, the fallback key (a new one unless the current
// one was never accepted), saved in the device state before anything is
// sent; the key packages (key_packages_to_publish: those of a refused
// upload first) and the last-resort package (last_resort_to_publish);
// one upload (retry rule). Accepted: the keys are marked
// published and the device state saved again, the packages' references are
// forgotten (key_packages_published), then, when replacing,
// the renewal time is written (a failed write is Storage and the packages
// stay due). A failure leaves the keys waiting for the next publication.
EngineResult<void> publish_key_packages(Engine& engine, UnlockedSession& session, const KeyPlan& plan,
                                        std::stop_token stop);

// top_up_device_keys counts, asks whether the packages are due, and
// publishes by top_up_key_plan, or with nothing else to add when the relay
// lacks the current last-resort package; every failure is dropped.
void top_up_device_keys(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

}  // namespace orv::engine
