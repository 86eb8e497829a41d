#include "desktop/commands/events/transfer_progress.h"

#include <algorithm>

namespace orv::desktop {

void TransferProgressReporter::report_transfer_progress(uint64_t done) {
  done = std::min(done, total_);
  conc::MutexLock lock(mu_);
  if (last_ && *last_ == done) return;
  last_ = done;
  // Sent under the lock: a second reporter's check waits until this send
  // is in the broadcast, so two sends never swap places.
  state_->page_events.send(TransferProgress{transfer_, done, total_});
}

}  // namespace orv::desktop
