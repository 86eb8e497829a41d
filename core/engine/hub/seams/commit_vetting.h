// What a catch-up hands the servers area when a server's group or channel
// receives another member's commit, the answer it gets back, and what the
// page step then tells the catch-up to do.
//
// Plain data; no thread contract of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/records/devices.h"
#include "core/records/names.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

// DeviceListMap: the device lists one catch-up fetched, by identity; none
// where the fetch or its verification failed. It lives for one call.
using DeviceListMap = std::map<records::Key32, std::optional<records::DeviceList>>;

// RemovedLeaf is one leaf a commit takes out, with the binding its
// credential held, when that checks out.
struct RemovedLeaf {
  uint32_t leaf = 0;
  std::optional<storage::LeafBinding> binding;
  bool operator==(const RemovedLeaf&) const = default;
};

// CommitSummary: an incoming commit as the servers area judges it before it
// is merged.
struct CommitSummary {
  uint32_t committer_leaf = 0;
  // committer: the committing member's identity, when its leaf checks out.
  std::optional<records::Key32> committer;
  // members_before: the group's member identities before the commit, sorted,
  // each once.
  std::vector<records::Key32> members_before;
  std::vector<RemovedLeaf> removed;
  // exempt: removed leaves whose member proposed its own removal.
  std::vector<uint32_t> exempt;
  std::vector<storage::LeafBinding> added;
};

// CommitVerdict: merge the commit, skip it for good, or leave it in the
// stream until more is known. A hold may name the identities whose device
// lists are missing.
struct CommitVerdict {
  enum class Kind { kAccept = 0, kRefuse = 1, kHold = 2 };
  Kind kind = Kind::kAccept;
  std::optional<std::vector<records::Key32>> identities;  // kHold only

  static CommitVerdict accept() { return {}; }
  static CommitVerdict refuse() { return {Kind::kRefuse, std::nullopt}; }
  static CommitVerdict hold(std::optional<std::vector<records::Key32>> ids = std::nullopt) {
    return {Kind::kHold, std::move(ids)};
  }
};

// PageOutcome: what the catch-up does with a page besides writing it.
//   kNone: write the cycle and go on.
//   kDeviceListsNeeded: fetch the named lists, then read the same page again;
//     nothing of the cycle is written.
//   kServerStateNeeded: bring the server's own group up to date first (for a
//     channel), then read the same page again; nothing is written.
//   kWriteAndFail: write what the page gave so far, then fail, so that the
//     held commit is read again by the next catch-up.
enum class PageOutcome { kNone = 0, kDeviceListsNeeded = 1, kServerStateNeeded = 2, kWriteAndFail = 3 };

// page_outcome turns a held commit into the catch-up's next step. Identities
// the map lacks are fetched; with nothing left to fetch, a server group not
// yet caught up is caught up; once it has been, waiting on would re-read the
// same page until the cycles run out, so the page is written and the call
// fails. `missing` receives the identities to fetch, in the hold's order,
// each once.
inline PageOutcome page_outcome(const std::optional<std::vector<records::Key32>>& held,
                                const DeviceListMap& lists, bool server_caught_up,
                                std::vector<records::Key32>& missing) {
  missing.clear();
  if (held) {
    for (const records::Key32& id : *held) {
      if (lists.count(id) != 0) continue;
      bool seen = false;
      for (const records::Key32& m : missing) seen = seen || m == id;
      if (!seen) missing.push_back(id);
    }
  }
  if (!missing.empty()) return PageOutcome::kDeviceListsNeeded;
  if (!server_caught_up) return PageOutcome::kServerStateNeeded;
  return PageOutcome::kWriteAndFail;
}

}  // namespace orv::engine
