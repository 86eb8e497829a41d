// FakeSfuClient: a call-server client that records the frames it is asked
// to send instead of sending them, for engine tests that need a connected
// call without a server.
//
// Thread contract: safe for concurrent use, like the real client.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/calls/sfu_client.h"

namespace orv::engine::testing {

class FakeSfuClient final : public calls::SfuClient {
 public:
  // record receives each frame's line ("subscribe <slot> <kind> <option>",
  // "unsubscribe <slot> <kind>") and says whether that send succeeds. Left
  // empty, every send succeeds and lines() keeps them.
  using Recorder = std::function<bool(const std::string& line)>;
  explicit FakeSfuClient(uint64_t slot = 1, Recorder record = {})
      : slot_(slot), record_(std::move(record)) {}

  uint64_t slot() const override { return slot_; }
  const conc::Watch<bool>& closed() const override { return closed_; }

  Result<std::monostate, calls::SfuError> subscribe(uint64_t slot,
                                                    records::MediaKind kind) override {
    return send("subscribe " + std::to_string(slot) + " " +
                std::to_string(static_cast<uint32_t>(kind)) + " 0");
  }
  Result<std::monostate, calls::SfuError> unsubscribe(uint64_t slot,
                                                      records::MediaKind kind) override {
    return send("unsubscribe " + std::to_string(slot) + " " +
                std::to_string(static_cast<uint32_t>(kind)));
  }

  // close makes the connection end, as a lost server would; later sends
  // fail with Frame Io.
  void close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_flag_ = true;
    }
    closed_.set(true);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  Result<std::monostate, calls::SfuError> send(const std::string& line) {
    bool ok = true;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_flag_) {
        return Err(
            calls::SfuError::frame_error(calls::FrameError::io_error("the stream is closed")));
      }
      lines_.push_back(line);
    }
    if (record_) ok = record_(line);
    if (!ok) return Err(calls::SfuError::frame_error(calls::FrameError::io_error("send failed")));
    return std::monostate{};
  }

  const uint64_t slot_;
  Recorder record_;
  conc::Watch<bool> closed_{false};
  mutable std::mutex mu_;
  bool closed_flag_ = false;
  std::vector<std::string> lines_;
};

}  // namespace orv::engine::testing
