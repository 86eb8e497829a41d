/*
 * Replaces the global operator new and delete forms defined below, so that a block passed to them
 * is inspected just before std::free takes it. on_free searches the block for the needle, then
 * compares its address with the watch slots and records whether the watched bytes were zero. Both
 * steps use fixed globals, so the hook itself never allocates or re-enters.
 */
#include "testing/free_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace orv::testing {
namespace {

std::array<FreeWatch, 16> g_watches;

char g_needle[64];
std::atomic<size_t> g_needle_size{0};
std::atomic<size_t> g_needle_hits{0};

void search_freed(const void* p) {
  const size_t n = g_needle_size.load(std::memory_order_acquire);
  if (n == 0) return;
  // The usable size may exceed the size asked for, so slack bytes at the end are searched too.
  const size_t size = malloc_usable_size(const_cast<void*>(p));
  if (size < n) return;
  const auto* bytes = static_cast<const char*>(p);
  for (size_t i = 0; i + n <= size; ++i) {
    if (std::memcmp(bytes + i, g_needle, n) == 0) {
      g_needle_hits.fetch_add(1);
      // One hit per block, however often the text occurs in it.
      return;
    }
  }
}

void on_free(void* p) {
  if (p == nullptr) return;
  search_freed(p);
  for (FreeWatch& w : g_watches) {
    // Only the first free is recorded; if the allocator hands the address out again, a later free
    // leaves the result alone.
    if (w.block.load(std::memory_order_acquire) != p || w.freed.load()) continue;
    const auto* bytes = static_cast<const unsigned char*>(p);
    bool zero = true;
    for (size_t i = 0; i < w.size.load(); ++i) {
      if (bytes[i] != 0) zero = false;
    }
    // Stored before freed, whose release order lets a thread that sees freed set also see this
    // result.
    w.zero_when_freed.store(zero);
    w.freed.store(true, std::memory_order_release);
  }
}

void* checked_malloc(size_t n) {
  // malloc(0) may return null, which would look like running out of memory.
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
      // Stored last, because on_free matches on block and then relies on size.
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

void watch_freed_text(std::string_view needle) {
  if (needle.empty() || needle.size() > sizeof g_needle) {
    ADD_FAILURE() << "a searched text has 1 to 64 bytes";
    return;
  }
  // Size 0 turns the search off for frees that begin while the text is replaced; the release store
  // at the end publishes the new bytes.
  g_needle_size.store(0);
  std::memcpy(g_needle, needle.data(), needle.size());
  g_needle_hits.store(0);
  g_needle_size.store(needle.size(), std::memory_order_release);
}

size_t freed_text_count() { return g_needle_hits.load(); }

void stop_watching_freed_text() { g_needle_size.store(0); }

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
