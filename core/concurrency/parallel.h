// run_chunks: one loop spread over a task pool, for CPU-bound work that is
// split into independent pieces (checking many signatures).
#pragma once

#include <cstddef>
#include <functional>

namespace orv::conc {

class TaskPool;

// run_chunks calls body(begin, end) for consecutive ranges of at most grain
// indices that together cover [0, count), and returns once every call has
// returned. The calling thread takes ranges itself, and up to the pool's core
// worker count of helper tasks (one fewer when called from one of the pool's
// own workers) take ranges alongside it, so the work never waits for a busy
// pool: if no helper ever starts, the caller does it all. With a null pool,
// or a single range, everything runs on the calling thread.
//
// body runs on several threads at once and must be safe for that; the
// ranges never overlap. Writes body makes are visible to the caller when
// run_chunks returns. body must not throw.
//
// Thread contract: callable from any thread, including a worker of pool.
void run_chunks(TaskPool* pool, size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace orv::conc
