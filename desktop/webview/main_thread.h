// MainQueue: the jobs other threads hand to the thread that runs the GTK
// main loop. GTK, WebKit and JSC's objects may only be touched there.
//
// A job is never run on the thread that posts it, unless that is the main
// thread. While the loop runs it takes the jobs in the order they were
// posted; once the loop has ended they wait until run_queued drains them on
// the main thread (after the workers are joined). GLib's own invoke does
// not do this: with no loop running it runs the job on the calling worker,
// and a second worker's job then waits for a loop that never turns.
//
// Thread contract: post may be called from any thread; bind and run_queued
// on the main thread only, and the queue is let go there.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <thread>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

namespace orv::desktop {

class MainQueue {
 public:
  // The thread that makes the queue is its main thread.
  MainQueue() : main_(std::this_thread::get_id()) {}
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // bind makes the calling thread the main thread.
  void bind() ORV_EXCLUDES(mu_);
  // post runs `fn` at once on the main thread, else queues it for the main
  // thread and wakes the default main context.
  void post(std::function<void()> fn) ORV_EXCLUDES(mu_);
  // run_queued runs what is queued, including what those jobs post, until
  // nothing is left.
  void run_queued() ORV_EXCLUDES(mu_);

 private:
  bool on_main() ORV_EXCLUDES(mu_);

  conc::Mutex mu_;
  std::thread::id main_ ORV_GUARDED_BY(mu_);
  std::deque<std::function<void()>> jobs_ ORV_GUARDED_BY(mu_);
  // wake: the idle source attached to the default context that will drain
  // the jobs, or null when none is attached.
  GSource* wake_ ORV_GUARDED_BY(mu_) = nullptr;
};

// main_queue is the program's queue, bound by run to its thread.
MainQueue& main_queue();

// post_to_main posts to the program's queue.
void post_to_main(std::function<void()> fn);

}  // namespace orv::desktop
