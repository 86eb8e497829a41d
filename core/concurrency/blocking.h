// BlockingScope marks a stretch in which the calling thread may block.
//
// A task-pool worker that blocks (on the session mutex, a job handle, a
// channel, or anything outside this library such as a socket read) leaves
// the pool one thread short; if every worker blocks on something that only a
// queued task can release, the pool would starve. Every wait in this library
// opens a BlockingScope, and code that blocks by other means opens one
// itself. On a task-pool worker the scope counts the worker as blocked, and
// the pool starts a spare worker when work is queued and no unblocked worker
// is free (task_pool.h has the policy). On any other thread it does nothing.
// Scopes nest; only the outermost counts.
//
// Thread contract: a scope belongs to the thread that opened it.
#pragma once

namespace orv::conc {

class TaskPool;

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  TaskPool* pool_;  // the pool told, or null
};

}  // namespace orv::conc
