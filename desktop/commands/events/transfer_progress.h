// TransferProgressReporter: the progress of one file transfer, as the page
// hears it through its event stream ("transferProgress").
//
// Thread contract: report_transfer_progress may be called from several
// threads at once (the transfer's blocking workers and its task): the
// check against the last value sent and the send happen under one lock, so
// the page sees the reports of one transfer in the order they were made,
// never one value twice in a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "desktop/state/state.h"

namespace orv::desktop {

class TransferProgressReporter {
 public:
  // `transfer` is the page's own transfer id; `total` the size in bytes.
  TransferProgressReporter(SharedState state, std::string transfer, uint64_t total)
      : state_(std::move(state)), transfer_(std::move(transfer)), total_(total) {}

  // report_transfer_progress sends `done` (at most the total) unless it is
  // the value sent last; the first report is always sent, 0 included. With
  // no event task listening the report is dropped. It cannot fail.
  void report_transfer_progress(uint64_t done) ORV_EXCLUDES(mu_);

 private:
  const SharedState state_;
  const std::string transfer_;
  const uint64_t total_;
  conc::Mutex mu_;
  std::optional<uint64_t> last_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::desktop
