// The one translation unit that compiles the stb image code, with only the
// decoders this library accepts (PNG, JPEG, GIF) and no file access.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/images/internal/decode_budget.h"

namespace orv::images::internal {
namespace {

struct Accounting {
  bool active = false;
  bool exhausted = false;
  size_t cap = 0;
  size_t live = 0;
  size_t peak = 0;
};

thread_local Accounting t_accounting;

// Every block carries its size in front so that free and realloc can give
// the bytes back to the budget. 16 bytes keep the caller's block aligned for
// any scalar type.
constexpr size_t kHeader = 16;

bool charge(size_t n) {
  Accounting& a = t_accounting;
  if (!a.active) return true;
  if (n > a.cap || a.live > a.cap - n) {
    a.exhausted = true;
    return false;
  }
  a.live += n;
  if (a.live > a.peak) a.peak = a.live;
  return true;
}

void refund(size_t n) {
  Accounting& a = t_accounting;
  if (!a.active) return;
  a.live = n > a.live ? 0 : a.live - n;
}

}  // namespace

void* budget_malloc(size_t n) {
  if (n > SIZE_MAX - kHeader) return nullptr;
  if (!charge(n)) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(n + kHeader));
  if (p == nullptr) {
    refund(n);
    return nullptr;
  }
  std::memcpy(p, &n, sizeof(n));
  return p + kHeader;
}

void budget_free(void* block) {
  if (block == nullptr) return;
  auto* p = static_cast<uint8_t*>(block) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof(n));
  refund(n);
  std::free(p);
}

// budget_realloc moves the block by hand: while it copies, the old and the
// new block are both live, and the budget counts both.
void* budget_realloc(void* block, size_t n) {
  if (block == nullptr) return budget_malloc(n);
  auto* old = static_cast<uint8_t*>(block) - kHeader;
  size_t old_n;
  std::memcpy(&old_n, old, sizeof(old_n));
  void* fresh = budget_malloc(n);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, old_n < n ? old_n : n);
  budget_free(block);
  return fresh;
}

DecodeBudget::DecodeBudget(size_t cap) {
  if (t_accounting.active) std::abort();
  t_accounting = Accounting{true, false, cap, 0, 0};
}

DecodeBudget::~DecodeBudget() { t_accounting = Accounting{}; }

bool DecodeBudget::exhausted() const { return t_accounting.exhausted; }
size_t DecodeBudget::peak() const { return t_accounting.peak; }

}  // namespace orv::images::internal

#define STBI_MALLOC(sz) ::orv::images::internal::budget_malloc(sz)
#define STBI_REALLOC(p, sz) ::orv::images::internal::budget_realloc(p, sz)
#define STBI_FREE(p) ::orv::images::internal::budget_free(p)
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
// The decoders refuse a side above this before allocating anything for it;
// the pipeline checks its own (equal) limit from the header first.
#define STBI_MAX_DIMENSIONS 8192
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
