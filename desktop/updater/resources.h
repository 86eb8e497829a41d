// ResourceTable: the host-side objects the page holds by number (an update
// a check found, the bytes a download saved).
//
// Ids count up from 1 and are never reused within a launch, so a page that
// keeps a stale id can reach nothing else with it. Closing a resource runs
// its close action once, outside the table's lock.
//
// Thread contract: every member is safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

namespace orv::desktop::updater {

using ResourceId = uint32_t;

// Resource is one held object; on_close runs when the page closes it or
// the table takes it back.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void on_close() {}
};

class ResourceTable {
 public:
  // add keeps `r` and answers its new id.
  ResourceId add(std::shared_ptr<Resource> r) ORV_EXCLUDES(mu_);
  // get is the resource `id` when it is still held and of type T.
  template <typename T>
  std::shared_ptr<T> get(ResourceId id) ORV_EXCLUDES(mu_) {
    return std::dynamic_pointer_cast<T>(find(id));
  }
  // take removes `id` without closing it, for a caller that uses it up;
  // null when absent or of another type (then nothing is removed).
  template <typename T>
  std::shared_ptr<T> take(ResourceId id) ORV_EXCLUDES(mu_) {
    conc::MutexLock l(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(it->second);
    if (typed) held_.erase(it);
    return typed;
  }
  // close removes `id` and runs its close action; false when not held.
  bool close(ResourceId id) ORV_EXCLUDES(mu_);
  size_t size() const ORV_EXCLUDES(mu_);

 private:
  std::shared_ptr<Resource> find(ResourceId id) ORV_EXCLUDES(mu_);

  mutable conc::Mutex mu_;
  ResourceId next_ ORV_GUARDED_BY(mu_) = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> held_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::desktop::updater
