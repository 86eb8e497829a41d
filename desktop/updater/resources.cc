/*
 * Keeps the page's numbered resources in a map behind one mutex, which is released before a close
 * action runs.
 */
#include "desktop/updater/resources.h"

namespace orv::desktop::updater {

ResourceId ResourceTable::add(std::shared_ptr<Resource> r) {
  conc::MutexLock l(mu_);
  const ResourceId id = next_++;
  held_.emplace(id, std::move(r));
  return id;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> r;
  {
    conc::MutexLock l(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return false;
    // Taking the entry out under the lock means that of two closes racing for one id, the later
    // finds nothing and answers false.
    r = std::move(it->second);
    held_.erase(it);
  }
  r->on_close();
  return true;
}

size_t ResourceTable::size() const {
  conc::MutexLock l(mu_);
  return held_.size();
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId id) {
  conc::MutexLock l(mu_);
  auto it = held_.find(id);
  return it == held_.end() ? nullptr : it->second;
}

}  // namespace orv::desktop::updater
