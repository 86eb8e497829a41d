#include "core/base/wait_hooks.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orv::wait_hooks {

namespace {

using Hook = std::pair<LetGo, void*>;

std::vector<Hook>& hooks() {
  thread_local std::vector<Hook> list;
  return list;
}

}  // namespace

void add(LetGo let_go, void* ctx) { hooks().emplace_back(let_go, ctx); }

void remove(LetGo let_go, void* ctx) {
  std::vector<Hook>& list = hooks();
  const auto it = std::find(list.begin(), list.end(), Hook{let_go, ctx});
  if (it != list.end()) list.erase(it);
}

void before_network_wait() {
  // A copy, so that a hook may add or remove pairs while it runs.
  const std::vector<Hook> list = hooks();
  for (const auto& [let_go, ctx] : list) let_go(ctx);
}

}  // namespace orv::wait_hooks
