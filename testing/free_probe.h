// A check that secret memory is zero when it goes back to the allocator.
//
// Linking this helper replaces the program's global operator new and
// delete (only test binaries link it). watch_free marks a heap block; when
// the block is handed back, whether its first `size` bytes were zero at
// that moment is recorded. Blocks freed on other threads are seen too. A
// text can be searched for in every block freed meanwhile, to find copies
// of a secret that nobody wiped.
//
// Thread contract: watch_free and clear_free_watches run on the test's
// thread while no watched block can be freed; the frees themselves may
// happen on any thread. Read a watch's outcome only after the freeing
// thread has been joined or has signalled the test.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace orv::testing {

struct FreeWatch {
  std::atomic<const void*> block{nullptr};
  std::atomic<size_t> size{0};
  std::atomic<bool> freed{false};
  std::atomic<bool> zero_when_freed{false};
};

// watch_free starts watching `block`; at most 16 watches at a time (a
// test failure beyond that).
FreeWatch& watch_free(const void* block, size_t size);
// clear_free_watches forgets every watch.
void clear_free_watches();

// watch_freed_text counts, from now on, the freed blocks whose bytes hold
// `needle` (at most 64 bytes) anywhere; freed_text_count reads the count
// and stop_watching_freed_text ends the search.
void watch_freed_text(std::string_view needle);
size_t freed_text_count();
void stop_watching_freed_text();

}  // namespace orv::testing
