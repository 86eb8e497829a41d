#include "core/images/internal/decode_budget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orv::images::internal {
namespace {

// Every block carries its size in front so that release can give the bytes
// back to the budget. 16 bytes keep the caller's block aligned for any
// scalar type.
constexpr size_t kHeader = 16;

}  // namespace

bool DecodeBudget::charge(size_t n) {
  if (n > cap_ || live_ > cap_ - n) {
    exhausted_ = true;
    return false;
  }
  live_ += n;
  return true;
}

void* DecodeBudget::allocate(size_t n) {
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

void DecodeBudget::release(void* block) {
  if (block == nullptr) return;
  auto* p = static_cast<uint8_t*>(block) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof(n));
  refund(n);
  std::free(p);
}

}  // namespace orv::images::internal
