#include "testing/free_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>

namespace orv::testing {
namespace {

std::array<FreeWatch, 16> g_watches;

void on_free(void* p) {
  if (p == nullptr) return;
  for (FreeWatch& w : g_watches) {
    if (w.block.load(std::memory_order_acquire) != p || w.freed.load()) continue;
    const auto* bytes = static_cast<const unsigned char*>(p);
    bool zero = true;
    for (size_t i = 0; i < w.size.load(); ++i) {
      if (bytes[i] != 0) zero = false;
    }
    w.zero_when_freed.store(zero);
    w.freed.store(true, std::memory_order_release);
  }
}

void* checked_malloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

FreeWatch& watch_free(const void* block, size_t size) {
  for (FreeWatch& w : g_watches) {
    if (w.block.load() == nullptr) {
      w.size.store(size);
      w.freed.store(false);
      w.zero_when_freed.store(false);
      w.block.store(block, std::memory_order_release);
      return w;
    }
  }
  ADD_FAILURE() << "too many watched blocks";
  return g_watches[0];
}

void clear_free_watches() {
  for (FreeWatch& w : g_watches) {
    w.block.store(nullptr);
    w.size.store(0);
    w.freed.store(false);
    w.zero_when_freed.store(false);
  }
}

}  // namespace orv::testing

void* operator new(size_t n) { return orv::testing::checked_malloc(n); }
void* operator new[](size_t n) { return orv::testing::checked_malloc(n); }
void operator delete(void* p) noexcept {
  orv::testing::on_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  orv::testing::on_free(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  orv::testing::on_free(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  orv::testing::on_free(p);
  std::free(p);
}
