// LoopSlot: the slot of one of the desktop's background loops (the sync
// loop, the accept loop): the thread that runs the loop's body, that
// thread's stop source, the alive mark the thread clears once the body has
// returned, however it returned, the replaced threads that may still be
// ending, and whether shutdown began.
//
// A loop runs while the slot holds a stop source not asked to stop and its
// alive mark is set. A start that finds no loop running replaces the
// thread: the old one is asked to stop and left to end by itself, since a
// stop does not interrupt what its body is doing, so the two may overlap
// for a while. Replaced threads are joined at a later start once they have
// ended, and all of them at shutdown or when the slot goes.
//
// Thread contract: safe for concurrent use from any thread except one of
// this slot's own loop threads (shutdown and the destructor join them).
// The mutex is a leaf, held only for the running test, the swap and the
// joins of threads whose body has returned; never across a body. A body
// may use other slots, never its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

namespace orv::desktop {

class LoopSlot {
 public:
  // Body is a loop: it runs until it ends by itself or soon after its stop
  // token is asked to stop.
  using Body = std::function<void(std::stop_token)>;

  LoopSlot() = default;
  // The destructor asks every thread still kept to stop and joins it.
  ~LoopSlot() = default;
  LoopSlot(const LoopSlot&) = delete;
  LoopSlot& operator=(const LoopSlot&) = delete;

  // start runs body on a new thread unless a loop runs (see above) or
  // shutdown began; true when it started one. It never waits for a loop
  // that has not ended.
  bool start(Body body) ORV_EXCLUDES(mu_);

  // stop asks the running loop to end and does not wait for it; the source
  // stays in the slot, so the next start makes a new loop. With an empty
  // slot nothing happens.
  void stop() ORV_EXCLUDES(mu_);

  // shutdown asks every loop to stop, joins their threads (after letting go
  // of the mutex, so it waits for a body to notice its stop) and makes later
  // starts do nothing.
  void shutdown() ORV_EXCLUDES(mu_);

  // running is start's running test.
  bool running() ORV_EXCLUDES(mu_);

  // alive_mark is the latest loop's alive mark (null before the first
  // start); it turns false, with a notify, once that loop's body returned.
  std::shared_ptr<std::atomic<bool>> alive_mark() ORV_EXCLUDES(mu_);

  // Contents is what the slot holds (tests and diagnostics).
  struct Contents {
    bool has_source = false;      // a stop source, asked to stop or not
    bool stop_requested = false;  // and it was asked to stop
    bool has_thread = false;      // the latest thread, not joined yet
    size_t retired_threads = 0;   // replaced threads not joined yet
  };
  Contents contents() ORV_EXCLUDES(mu_);

 private:
  bool running_locked() ORV_REQUIRES(mu_);

  conc::Mutex mu_;
  std::optional<std::stop_source> stop_ ORV_GUARDED_BY(mu_);
  // The threads come after the mutex, so the destructor joins them before
  // the mutex goes.
  std::jthread thread_ ORV_GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> alive_ ORV_GUARDED_BY(mu_);
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> retired_ ORV_GUARDED_BY(mu_);
  bool shut_down_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace orv::desktop
