// DecodeBudget caps what one decode may allocate.
//
// A decoder that takes allocation hooks (libpng) allocates through
// allocate() and release(), which count live bytes and refuse (return null,
// which the decoder reports as out of memory) any allocation that would push
// the total past the cap. The caller charges the output picture to the same
// budget first, so the cap covers everything the decode holds at once, and a
// decoder gives up on a forged picture before it has taken more than the cap,
// whatever the header claimed.
//
// Thread contract: one budget belongs to one decode on one thread; it is not
// safe for concurrent use. Concurrent decodes each make their own.
#pragma once

#include <cstddef>

namespace orv::images::internal {

class DecodeBudget {
 public:
  explicit DecodeBudget(size_t cap) : cap_(cap) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // charge counts n bytes held outside the hooks (the output picture); false,
  // and exhausted() from then on, when they do not fit.
  bool charge(size_t n);
  // allocate returns a block of n bytes charged to the budget, or null when
  // the budget or the memory is short. release gives a block back (null is
  // ignored); only blocks from allocate may be passed to it.
  void* allocate(size_t n);
  void release(void* block);

  // exhausted reports whether an allocation or a charge was refused.
  bool exhausted() const { return exhausted_; }

 private:
  void refund(size_t n) { live_ = n > live_ ? 0 : live_ - n; }

  size_t cap_;
  size_t live_ = 0;
  bool exhausted_ = false;
};

}  // namespace orv::images::internal
