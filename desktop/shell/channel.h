// PageChannel: the host's end of a channel the page passed in a call's
// arguments as {"__orvaneChannel": id}. Each record the host sends is
// {"index": n, "message": …}, the last one {"index": n, "end": true}.
//
// Thread contract: send and end may be called from any thread at once.
// Indexes are taken and handed to the poster under one lock, so the poster
// sees them in index order with none skipped; the page therefore never
// waits on a gap. The poster must keep that order (the main loop does: it
// runs what it is handed in turn).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

namespace orv::desktop {

class PageChannel {
 public:
  // Poster hands a record for the page's callback `id` to the main thread.
  using Poster = std::function<void(uint64_t id, std::string record)>;

  PageChannel(uint64_t id, Poster post) : id_(id), post_(std::move(post)) {}

  // send posts {"index":n,"message":<message_json>}; false once ended.
  bool send(std::string_view message_json) ORV_EXCLUDES(mu_);
  // end posts the closing record once; later calls do nothing.
  void end() ORV_EXCLUDES(mu_);

  uint64_t id() const { return id_; }

 private:
  const uint64_t id_;
  const Poster post_;
  conc::Mutex mu_;
  uint64_t next_ ORV_GUARDED_BY(mu_) = 0;
  bool ended_ ORV_GUARDED_BY(mu_) = false;
};

// channel_id_of reads {"__orvaneChannel": id} (a whole non-negative
// integer) out of a JSON argument's text; none for anything else.
std::optional<uint64_t> channel_id_of(std::string_view json);

}  // namespace orv::desktop
