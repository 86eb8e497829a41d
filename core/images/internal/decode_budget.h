// DecodeBudget caps what the picture decoder may allocate on this thread.
//
// The decoders compiled into this library allocate through the hooks in
// stb_impl.cc, which count live bytes against the budget of the calling
// thread and refuse (return null, which the decoder reports as out of memory)
// any allocation that would push the total past the cap. A decoder thus gives
// up on a forged picture before it has taken more than the cap, whatever the
// header claimed.
//
// Thread contract: a budget belongs to the thread that made it; the hooks
// only look at the calling thread's budget, so concurrent decodes on several
// threads each have their own.
#pragma once

#include <cstddef>

namespace orv::images::internal {

class DecodeBudget {
 public:
  // DecodeBudget(cap) starts counting for this thread until destruction.
  // Budgets do not nest: making one while another lives on the same thread
  // aborts (a programming error).
  explicit DecodeBudget(size_t cap);
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // exhausted reports whether an allocation was refused.
  bool exhausted() const;
  // peak is the most bytes that were live at once.
  size_t peak() const;
};

}  // namespace orv::images::internal
