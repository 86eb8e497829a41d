// The host's threading model, decided once and used by every subsystem.
//
// The host is threaded, not coroutine-based: code is written as plain
// blocking calls, and blocking is made safe by the pieces below.
//
// Threads
//   - The main thread runs the web view's event loop and nothing else.
//   - TaskPool (task_pool.h) runs page commands and short background work.
//     Commands block freely (on the session mutex, on blocking jobs, on the
//     relay); every wait in this library counts the worker as blocked and the
//     pool starts spare workers, up to a fixed bound, so queued commands never
//     starve behind blocked ones.
//   - BlockingPool (blocking_pool.h) runs CPU- or disk-heavy work that must
//     not occupy command workers: Argon2id, vault creation and re-keying,
//     image decoding, large file reads. It is small and bounded; a command
//     submits a job and waits on its JobHandle.
//   - Loops that live as long as a session (the sync loop, the peer accept
//     loop, the page event task) run on a std::jthread each, paced by
//     sleep_until and ended through the thread's stop token.
//   - SerialExecutor (serial_executor.h) runs one owner's jobs in order on
//     a thread of its own (the mailbox pass's page fetches and
//     acknowledgements), so they overlap the owner's work but not each
//     other.
//   - Timer (timer.h) runs short delayed callbacks (e.g. "lock if the page
//     has not within 2 s") on its own thread; they hand real work to a pool.
//
// Locks
//   - Mutex / MutexLock (mutex.h): every ordinary lock, short holds only,
//     annotated for clang's -Wthread-safety. Never wait (on a handle, a
//     channel, the session mutex or the relay) while holding one.
//   - SessionMutex (session_mutex.h): the engine's session lock, held for a
//     whole engine operation including relay calls; fair, abandonable at a
//     deadline or on stop. Lock order: SessionMutex before any Mutex.
//
// Channels
//   - Broadcast<T> (broadcast.h): engine and page events; bounded queue per
//     subscriber; a slow subscriber loses the oldest and is told how many.
//   - Watch<T> (watch.h): latest value (engine replaced, resync counters)
//     plus wait-for-change.
//   - wait_first (select.h): one wait over a stop token and several
//     observers and subscriptions, first ready source by fixed priority.
//
// Stopping and time
//   - std::stop_source / std::stop_token stop loops and in-flight work; a
//     BlockingPool job may take a token, a JobHandle can request it.
//   - Every wait takes a Deadline (steady clock, deadline.h) and a stop
//     token, and returns at once on stop. Expiries that the engine compares
//     with wall time use core/base/clock.h instead; the steady clock is only
//     for waiting.
#pragma once

#include "core/concurrency/blocking.h"       // IWYU pragma: export
#include "core/concurrency/blocking_pool.h"  // IWYU pragma: export
#include "core/concurrency/broadcast.h"      // IWYU pragma: export
#include "core/concurrency/deadline.h"       // IWYU pragma: export
#include "core/concurrency/mutex.h"          // IWYU pragma: export
#include "core/concurrency/parallel.h"       // IWYU pragma: export
#include "core/concurrency/select.h"         // IWYU pragma: export
#include "core/concurrency/serial_executor.h"  // IWYU pragma: export
#include "core/concurrency/session_mutex.h"  // IWYU pragma: export
#include "core/concurrency/task_pool.h"      // IWYU pragma: export
#include "core/concurrency/timer.h"          // IWYU pragma: export
#include "core/concurrency/watch.h"          // IWYU pragma: export
