// TransportHub: one unlocked identity's peer-to-peer endpoint (started at
// most once), the allowed set of endpoint keys this device keeps links
// with, and the list of open links.
//
// Thread contract: shared (std::shared_ptr) and safe for concurrent use
// without external locking. The allowed set and the link list each sit
// behind a short mutex, never held across a wait and never one inside the
// other. A second caller of ensure_started waits (as a blocking section of
// the task pool) while the first binds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/concurrency/mutex.h"
#include "core/records/engine_error.h"
#include "core/transport/hub/peer_transport.h"

namespace orv::transport {

inline constexpr std::string_view kReasonTrustRevoked = "trust revoked";
inline constexpr std::string_view kReasonNotTrusted = "not a trusted friend";
inline constexpr std::string_view kReasonSessionEnded = "session ended";

// EndpointKeyHash hashes all 32 bytes: endpoint keys come from peers.
struct EndpointKeyHash {
  size_t operator()(const records::Key32& k) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};
using AllowedSet = std::unordered_set<records::Key32, EndpointKeyHash>;
using LinkList = std::vector<std::shared_ptr<PeerLink>>;

// drop_closed_links removes the closed links, keeping the others' order.
void drop_closed_links(LinkList& links);
// close_revoked_links keeps the open links whose remote key is in `allowed`
// and closes every other one with "trust revoked" (also one already
// closed), removing it. An empty set closes every link.
void close_revoked_links(LinkList& links, const AllowedSet& allowed);

class TransportHub {
 public:
  explicit TransportHub(std::shared_ptr<TransportBinder> binder);
  TransportHub(const TransportHub&) = delete;
  TransportHub& operator=(const TransportHub&) = delete;

  // ensure_started returns this device's address, binding the endpoint with
  // `secret_key` unless it has already started. At most one bind runs at a
  // time and at most one succeeds in the hub's life; a failed bind is
  // Internal and leaves the cell empty for the next caller.
  Result<PeerAddress, records::EngineError> ensure_started(const SecretArray<32>& secret_key);
  // transport_started: the cell holds an endpoint (also once closed).
  bool transport_started() const;
  // transport is the started endpoint, or null.
  std::shared_ptr<PeerTransport> transport() const;

  bool is_allowed(const records::Key32& endpoint_key) const;
  // register_link prunes closed links and appends `link` (no de-duplication).
  void register_link(std::shared_ptr<PeerLink> link);
  // replace_allowed closes the links `allowed` no longer covers, then
  // replaces the set.
  void replace_allowed(AllowedSet allowed);
  // close_all_links closes and removes every link and empties the set.
  void close_all_links();
  // stop closes every link and then, when started, closes the endpoint; the
  // endpoint stays in the cell.
  void stop();

  // links is a snapshot of the list, for the room routes and tests.
  LinkList links() const;

 private:
  std::shared_ptr<TransportBinder> binder_;
  // start_mu_ is the one permit of the start-once cell: held across bind.
  conc::Mutex start_mu_;
  mutable conc::Mutex cell_mu_;
  std::shared_ptr<PeerTransport> transport_ ORV_GUARDED_BY(cell_mu_);
  mutable conc::Mutex allowed_mu_;
  AllowedSet allowed_ ORV_GUARDED_BY(allowed_mu_);
  mutable conc::Mutex links_mu_;
  LinkList links_ ORV_GUARDED_BY(links_mu_);
};

}  // namespace orv::transport
