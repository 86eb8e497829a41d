// RecordingPageChannel: a page channel for tests. What it is sent goes to
// a ChannelLog that outlives the channel, so a test can read it after the
// task that owned the channel let go of it. The log can refuse every
// message from the k-th on, and can hold one send inside the channel until
// the test releases it, which holds the sender still at a known point
// without any clock.
//
// Thread contract: a ChannelLog is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"
#include "desktop/channel/page_channel.h"

namespace orv::desktop::bridge::testing {

class ChannelLog {
 public:
  // fail_from: message k (from 0) and every later one are refused.
  void fail_from(size_t k) ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    fail_from_ = k;
  }
  // hold_at: the send of message k waits inside the channel until
  // release(); held() waits until it does.
  void hold_at(size_t k) ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    hold_at_ = k;
  }
  bool held() ORV_EXCLUDES(mu_) {
    return wait([&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return holding_; });
  }
  void release() ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    hold_at_.reset();
    cv_.notify_all();
  }

  std::vector<std::string> messages() ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    return messages_;
  }
  // wait_for waits until n messages were accepted; false if the channel
  // was dropped with fewer, or at the failure guard.
  bool wait_for(size_t n) ORV_EXCLUDES(mu_) {
    return wait([&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return messages_.size() >= n || dropped_; }) &&
           messages().size() >= n;
  }
  // wait_dropped waits until the channel's owner let go of it.
  bool wait_dropped() ORV_EXCLUDES(mu_) {
    return wait([&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return dropped_; });
  }
  bool dropped() ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    return dropped_;
  }

  Result<void, std::string> record(std::string json) ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    const size_t index = attempts_++;
    if (hold_at_ && *hold_at_ == index) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(mu_, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return !hold_at_; });
      holding_ = false;
    }
    if (refused_ || (fail_from_ && index >= *fail_from_)) {
      refused_ = true;
      return Err(std::string("the page is gone"));
    }
    messages_.push_back(std::move(json));
    cv_.notify_all();
    return {};
  }
  void drop() ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    dropped_ = true;
    cv_.notify_all();
  }

 private:
  template <typename Pred>
  bool wait(Pred pred) ORV_EXCLUDES(mu_) {
    // A failure guard only: the tests' waits end long before it.
    const conc::Deadline guard = conc::deadline_after(std::chrono::seconds(60));
    conc::MutexLock l(mu_);
    return cv_.wait_until(mu_, guard, pred);
  }

  conc::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> messages_ ORV_GUARDED_BY(mu_);
  size_t attempts_ ORV_GUARDED_BY(mu_) = 0;
  std::optional<size_t> fail_from_ ORV_GUARDED_BY(mu_);
  std::optional<size_t> hold_at_ ORV_GUARDED_BY(mu_);
  bool holding_ ORV_GUARDED_BY(mu_) = false;
  bool refused_ ORV_GUARDED_BY(mu_) = false;
  bool dropped_ ORV_GUARDED_BY(mu_) = false;
};

class RecordingPageChannel final : public PageChannel {
 public:
  explicit RecordingPageChannel(std::shared_ptr<ChannelLog> log) : log_(std::move(log)) {}
  ~RecordingPageChannel() override { log_->drop(); }
  Result<void, std::string> send(std::string json) override { return log_->record(std::move(json)); }

 private:
  std::shared_ptr<ChannelLog> log_;
};

}  // namespace orv::desktop::bridge::testing
