/*
 * Starts a single endpoint on demand and keeps a list of links in step with a set of allowed
 * endpoint keys. Endpoint pointer, links and allowed set sit behind separate mutexes, so a slow
 * start does not block reads of the others. Shutdown swaps in an empty set, then closes the
 * endpoint.
 */
#include "core/transport/hub/transport_hub.h"

#include <algorithm>

#include "core/concurrency/blocking.h"

namespace orv::transport {

void drop_closed_links(LinkList& links) {
  links.erase(std::remove_if(links.begin(), links.end(),
                             [](const std::shared_ptr<PeerLink>& l) { return l->is_closed(); }),
              links.end());
}

void close_revoked_links(LinkList& links, const AllowedSet& allowed) {
  LinkList kept;
  kept.reserve(links.size());
  for (auto& l : links) {
    if (allowed.count(l->remote_key()) > 0 && !l->is_closed()) {
      kept.push_back(std::move(l));
    } else {
      // Links already closed land here too: with A, B and a closed C, and A and C allowed, only A
      // stays.
      l->close(kReasonTrustRevoked);
    }
  }
  links = std::move(kept);
}

TransportHub::TransportHub(std::shared_ptr<TransportBinder> binder) : binder_(std::move(binder)) {}

Result<PeerAddress, records::EngineError> TransportHub::ensure_started(const SecretArray<32>& secret_key) {
  // Once an endpoint runs, secret_key is ignored.
  if (auto t = transport()) return t->endpoint_address();
  std::shared_ptr<PeerTransport> started;
  {
    conc::BlockingScope blocking;
    conc::MutexLock permit(start_mu_);
    // Another thread may have bound while this one waited for start_mu_; without this second look
    // both would bind.
    started = transport();
    if (!started) {
      if (!binder_) return Err(records::EngineError::internal());
      auto bound = binder_->bind(secret_key);
      if (!bound || !*bound) return Err(records::EngineError::internal());
      started = std::move(bound).value();
      // Taken only to publish, so transport() never waits out a bind. A failed bind leaves
      // transport_ null and the next call retries.
      conc::MutexLock cell(cell_mu_);
      transport_ = started;
    }
  }
  return started->endpoint_address();
}

bool TransportHub::transport_started() const { return transport() != nullptr; }

std::shared_ptr<PeerTransport> TransportHub::transport() const {
  conc::MutexLock cell(cell_mu_);
  return transport_;
}

bool TransportHub::is_allowed(const records::Key32& endpoint_key) const {
  conc::MutexLock lock(allowed_mu_);
  return allowed_.count(endpoint_key) > 0;
}

void TransportHub::register_link(std::shared_ptr<PeerLink> link) {
  conc::MutexLock lock(links_mu_);
  drop_closed_links(links_);
  links_.push_back(std::move(link));
}

void TransportHub::replace_allowed(AllowedSet allowed) {
  {
    conc::MutexLock lock(links_mu_);
    close_revoked_links(links_, allowed);
  }
  conc::MutexLock lock(allowed_mu_);
  allowed_ = std::move(allowed);
}

void TransportHub::close_all_links() { replace_allowed(AllowedSet{}); }

void TransportHub::stop() {
  close_all_links();
  if (auto t = transport()) t->close();
}

LinkList TransportHub::links() const {
  conc::MutexLock lock(links_mu_);
  // The copy shares ownership, so callers can use the links after the lock is released; some may
  // already be closed.
  return links_;
}

}  // namespace orv::transport
