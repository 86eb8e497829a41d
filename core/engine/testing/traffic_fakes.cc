/*
 * Scripted group, server and call steps that turn what the dispatcher asks for into log lines and
 * fail the lines a test names. Group and server calls pass through step; call signals and the fake
 * connection's frames pass through sent. Commits and missing-device queries share the leaves map,
 * so a successful commit changes a later query's answer. The key packages made here carry signed
 * bindings, which a commit checks before it counts a device.
 */
#include "core/engine/testing/traffic_fakes.h"

#include <algorithm>
#include <limits>

#include "core/engine/hub/engine.h"
#include "core/mls/key_package.h"
#include "core/mls/storage.h"
#include "core/records/signing.h"

namespace orv::engine::testing {

std::string Names::of(const records::Id16& id) const {
  auto it = labels_.find(id);
  if (it != labels_.end()) return it->second;
  std::string hex;
  records::fmt_hex16(id, hex);
  return hex;
}

// The fault is looked up after the hook has run, so a hook can set or replace the fault of the
// very call it sees.
StepResult FakeGroupSteps::step(const std::string& line) {
  log_->add(line);
  if (on_step) on_step(line);
  auto it = faults_.find(line);
  if (it == faults_.end()) return Ok();
  if (it->second.lose_relay && relay_) relay_->lose();
  if (it->second.error) return Err(*it->second.error);
  return Ok();
}

StepResult FakeGroupSteps::commit_group_change(Engine&, UnlockedSession&, std::vector<EngineEvent>&,
                                               const records::Id16& room,
                                               const std::vector<records::Key32>& members,
                                               std::vector<Bytes> key_packages, std::stop_token) {
  std::vector<records::Id16> devices;
  for (const Bytes& package : key_packages) {
    auto parsed = mls::validate_key_package(package, std::nullopt);
    // A package that does not parse, or that binds no listed member, adds no device but still
    // counts in the log: d1's package and a stranger's give "commit room 2: d1".
    if (!parsed) continue;
    auto binding =
        check_leaf_credential(parsed->leaf_node.credential, parsed->leaf_node.signature_key);
    if (binding && std::find(members.begin(), members.end(), binding->identity) != members.end()) {
      devices.push_back(binding->device);
    }
  }
  // "commit <room> <packages handed in>: <devices they add>"
  std::string line = "commit " + names.of(room) + " " + std::to_string(key_packages.size()) + ":";
  for (const records::Id16& d : devices) line += " " + names.of(d);
  ORV_TRY(step(line));
  if (commit_error) return Err(*commit_error);
  std::set<records::Id16>& held = leaves[room];
  // Growth decides the result: if d1 is the only leaf, another package for d1 keeps the size at 1
  // and the commit answers kNothingToDo.
  size_t before = held.size();
  held.insert(devices.begin(), devices.end());
  if (held.size() == before) return Err(records::EngineError::invalid_input(kNothingToDo));
  return Ok();
}

Result<std::vector<records::Id16>, records::EngineError>
FakeGroupSteps::own_devices_missing_from_group(Engine&, UnlockedSession&, const GroupRecord& record,
                                               const records::Key32&,
                                               const std::vector<records::Id16>& candidates) {
  ORV_TRY(step("missing " + names.of(record.room)));
  // An unknown room gets an empty set here. The reference survives the insertion that the server
  // lookup below may make, because std::map does not move its nodes.
  const std::set<records::Id16>& held = leaves[record.room];
  const std::set<records::Id16>* server = nullptr;
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind)) {
    server = &leaves[channel->server];
  }
  std::vector<records::Id16> missing;
  for (const records::Id16& c : candidates) {
    if (held.count(c) != 0) continue;
    // With candidates d1, d2 and d3, channel leaves {d1} and server leaves {d1, d2}, only d2 is
    // reported.
    if (server != nullptr && server->count(c) == 0) continue;
    missing.push_back(c);
  }
  return missing;
}

std::optional<storage::LeafBinding> FakeGroupSteps::check_leaf_credential(
    const mls::Credential& credential, ByteView signature_key) {
  return check_member_credential(credential, signature_key);
}

std::optional<storage::LeafBinding> check_member_credential(const mls::Credential& credential,
                                                            ByteView signature_key) {
  if (credential.type != mls::kCredentialBasic) return std::nullopt;
  auto binding = records::SignedMlsLeafBinding::from_versioned(credential.identity);
  if (!binding) return std::nullopt;
  // The key comes from the binding itself, so this shows only who signed; commit_group_change
  // compares that identity with its members.
  if (!records::verify_mls_leaf_binding(*binding, binding->body.identity_key)) return std::nullopt;
  const Bytes& bound = binding->body.mls_signature_key;
  if (!std::equal(bound.begin(), bound.end(), signature_key.begin(), signature_key.end()))
    return std::nullopt;
  return storage::LeafBinding{binding->body.identity_key, binding->body.device_id};
}

Bytes make_member_key_package(const crypto::Ed25519KeyPair& identity, const records::Id16& device,
                              KeyPackageOptions options) {
  mls::Storage storage;
  auto signer = mls::generate_signature_key(storage);
  if (!signer) std::abort();
  records::MlsLeafBinding binding{identity.public_key(), device,
                                  Bytes(signer->public_key().begin(), signer->public_key().end())};
  const crypto::Ed25519KeyPair& by = options.signed_by != nullptr ? *options.signed_by : identity;
  records::SignedMlsLeafBinding signed_binding = records::sign_mls_leaf_binding(binding, by);
  // The name is put back after signing, so the binding claims the identity while the signature is
  // another key's, and check_member_credential rejects it.
  if (options.signed_by != nullptr) signed_binding.signer = identity.public_key();
  const Bytes credential = signed_binding.to_versioned();
  auto made = mls::create_key_package(storage, *signer, mls::Credential::basic(credential),
                                      mls::Lifetime{0, std::numeric_limits<uint64_t>::max()});
  if (!made) std::abort();
  return std::move(made).value();
}

// A second start swaps room and connection but keeps the actions still queued. The connection's
// callback holds a plain this, so this double must outlive the connection's use.
void FakeCallSteps::start_call(const records::Id16& room) {
  std::lock_guard<std::mutex> lock(mu_);
  active_ = true;
  room_ = room;
  // The call's connection logs its frames with the signals, and fails the
  // lines fail_line names, like any other send.
  connection_ = std::make_shared<FakeSfuClient>(
      1, [this](const std::string& line) { return sent(line).has_value(); });
}

void FakeCallSteps::queue(CallAction action) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(action));
}

size_t FakeCallSteps::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

size_t FakeCallSteps::take_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return takes_;
}

void FakeCallSteps::fail_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_.insert(line);
}

std::optional<TakenCallActions> FakeCallSteps::take_call_actions(Engine&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return std::nullopt;
  ++takes_;
  TakenCallActions taken;
  taken.room = room_;
  taken.connection = connection_;
  taken.actions = std::move(queue_);
  queue_.clear();
  return taken;
}

// The failure is decided before the hook runs, so a fail_line made in the hook affects later sends
// only. The hook runs with mu_ released because it may call queue, which takes the same
// non-recursive mutex.
StepResult FakeCallSteps::sent(std::string line) {
  bool fails = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fails = failing_.count(line) != 0;
  }
  log_->add(std::move(line));
  if (on_send_) on_send_();
  if (fails) return Err(records::EngineError::relay_unreachable());
  return Ok();
}

StepResult FakeCallSteps::send_call_signal(Engine&, UnlockedSession&, const records::Id16& room,
                                           const records::CallSignal& signal, std::stop_token) {
  std::string hex;
  records::fmt_hex16(room, hex);
  // A room whose hex starts with 4001 and a signal at variant index 2 give "signal 2 4001"; labels
  // play no part here.
  return sent("signal " + std::to_string(signal.v.index()) + " " + hex.substr(0, 4));
}

}  // namespace orv::engine::testing
