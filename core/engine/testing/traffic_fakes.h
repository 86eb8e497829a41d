// Doubles for the steps the incoming-traffic dispatcher awaits: the group
// engine, the servers area and the active call. Each logs every call in
// one readable line ("catch_up server-a", "subscribe 7 1 0") and fails the
// calls a test names; LossyRelay raises the relay client's transport-failure
// count as a request that failed to reach the relay would.
//
// Key packages are real: made with core/mls, their basic credential carries
// a signed MlsLeafBinding, and the fake checks it as the group engine does.
//
// Thread contract: FakeCallSteps is safe for concurrent use (two flushes at
// once); the other doubles are used under the engine's session lock, one
// call at a time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/engine/hub/seams/seams.h"
#include "core/engine/testing/fake_sfu_client.h"
#include "core/engine/testing/forwarding_relay.h"

namespace orv::engine::testing {

// LossyRelay passes every call on and adds lose()'s count to the inner
// client's transport-failure count.
class LossyRelay final : public ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  uint64_t transport_failure_count() const override {
    return ForwardingRelay::transport_failure_count() + lost_.load(std::memory_order_acquire);
  }
  void lose() { lost_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> lost_{0};
};

// StepLog collects the lines of every double; safe from any thread.
class StepLog {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fault: what a named call does instead of succeeding.
struct Fault {
  std::optional<records::EngineError> error;  // the call's result
  bool lose_relay = false;                    // a request failed to reach the relay
};

// Names gives rooms and devices readable labels in the log.
class Names {
 public:
  void name(const records::Id16& id, std::string label) { labels_[id] = std::move(label); }
  std::string of(const records::Id16& id) const;

 private:
  std::map<records::Id16, std::string> labels_;
};

// FakeGroupSteps is the group engine and the servers area in one double.
// Its log lines: "catch_up <room>", "pending <room>", "upkeep <room>",
// "refresh_list", "missing <room>", "claim", "commit <room> <packages>:
// <devices>", "outbox".
// Leaves are kept per room: own_devices_missing_from_group answers from
// them (for a channel, only devices with a leaf in the server's own group
// count) and a successful commit adds the leaves its packages bind.
class FakeGroupSteps final : public GroupSteps, public ServerSteps {
 public:
  FakeGroupSteps(std::shared_ptr<StepLog> log, std::shared_ptr<LossyRelay> relay)
      : log_(std::move(log)), relay_(std::move(relay)) {}

  Names names;
  // fail makes the call whose log line is `line` do what `fault` says,
  // every time it comes.
  void fail(const std::string& line, Fault fault) { faults_[line] = std::move(fault); }
  // on_step runs after a call is logged, with its line, before its fault.
  std::function<void(const std::string&)> on_step;
  // own_list is what refresh_device_list answers for the own identity.
  std::optional<records::DeviceList> own_list;
  // packages is what claim_member_key_packages answers.
  std::vector<Bytes> packages;
  // leaves[room] holds the own devices with a leaf in the room.
  std::map<records::Id16, std::set<records::Id16>> leaves;
  // commit_error, when set, is what every commit answers (no leaf added).
  std::optional<records::EngineError> commit_error;

  StepResult catch_up_group(Engine&, UnlockedSession&, const records::Id16& room,
                            std::vector<EngineEvent>&, std::stop_token) override {
    return step("catch_up " + names.of(room));
  }
  StepResult process_pending_groups(Engine&, UnlockedSession&, const records::Id16& room,
                                    std::vector<EngineEvent>&, std::stop_token) override {
    return step("pending " + names.of(room));
  }
  StepResult server_upkeep(Engine&, UnlockedSession&, const records::Id16& room,
                           std::vector<EngineEvent>&, std::stop_token) override {
    return step("upkeep " + names.of(room));
  }
  std::optional<records::DeviceList> refresh_device_list(Engine&, UnlockedSession&,
                                                         const records::Key32&,
                                                         std::stop_token) override {
    if (!step("refresh_list")) return std::nullopt;
    return own_list;
  }
  Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(
      Engine&, UnlockedSession&, const records::Key32&, std::stop_token) override {
    ORV_TRY(step("claim"));
    return packages;
  }
  StepResult commit_group_change(Engine&, UnlockedSession&, std::vector<EngineEvent>&,
                                 const records::Id16& room,
                                 const std::vector<records::Key32>& members,
                                 std::vector<Bytes> key_packages, std::stop_token) override;
  StepResult flush_group_outbox(Engine&, UnlockedSession&, std::stop_token) override {
    return step("outbox");
  }
  Result<std::vector<records::Id16>, records::EngineError> own_devices_missing_from_group(
      Engine&, UnlockedSession&, const GroupRecord& record, const records::Key32& identity,
      const std::vector<records::Id16>& candidates) override;
  std::optional<storage::LeafBinding> check_leaf_credential(const mls::Credential& credential,
                                                            ByteView signature_key) override;

 private:
  StepResult step(const std::string& line);

  std::shared_ptr<StepLog> log_;
  std::shared_ptr<LossyRelay> relay_;
  std::map<std::string, Fault> faults_;
};

// FakeCallSteps holds a call state behind its own mutex, as the calls area
// does: whether a call is active, its room, connection and action queue.
class FakeCallSteps final : public CallSteps {
 public:
  explicit FakeCallSteps(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}

  void start_call(const records::Id16& room);
  void queue(CallAction action);
  size_t queued() const;
  // take_count is how many times take_call_actions found an active call.
  size_t take_count() const;
  // fail_line makes the send whose log line is `line` fail.
  void fail_line(const std::string& line);
  // on_send runs after every send is logged (outside any lock), e.g. to
  // queue another action mid-flush.
  void set_on_send(std::function<void()> hook) { on_send_ = std::move(hook); }

  std::optional<TakenCallActions> take_call_actions(Engine&) override;
  StepResult send_call_signal(Engine&, UnlockedSession&, const records::Id16& room,
                              const records::CallSignal& signal, std::stop_token) override;

 private:
  StepResult sent(std::string line);

  std::shared_ptr<StepLog> log_;
  std::function<void()> on_send_;
  mutable std::mutex mu_;
  bool active_ = false;
  records::Id16 room_{};
  std::shared_ptr<FakeSfuClient> connection_;
  std::vector<CallAction> queue_;
  size_t takes_ = 0;
  std::set<std::string> failing_;
};

// check_member_credential checks a leaf credential as the group engine
// does: a basic credential whose bytes are version 1 and a whole signed
// MlsLeafBinding, signed by the identity it names, binding exactly
// signature_key.
std::optional<storage::LeafBinding> check_member_credential(const mls::Credential& credential,
                                                            ByteView signature_key);

// KeyPackageOptions bend one part of a made key package.
struct KeyPackageOptions {
  // signed_by: the binding's signer instead of the identity itself (a bad
  // credential).
  const crypto::Ed25519KeyPair* signed_by = nullptr;
};

// make_member_key_package makes a real key package for (identity, device).
Bytes make_member_key_package(const crypto::Ed25519KeyPair& identity, const records::Id16& device,
                              KeyPackageOptions options = {});

}  // namespace orv::engine::testing
