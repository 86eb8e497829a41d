/*
 * Collects jobs under a mutex and drains them from one idle source on the default main context.
 * The first job posted from another thread attaches the source; later ones join the queue until it
 * fires.
 */
#include "desktop/webview/main_thread.h"

#include <utility>

namespace orv::desktop {

MainQueue::~MainQueue() {
  conc::MutexLock lock(mu_);
  if (wake_ != nullptr) {
    // The source holds a bare pointer to this queue, so it must be destroyed before the queue is
    // gone.
    g_source_destroy(wake_);
    g_source_unref(wake_);
    wake_ = nullptr;
  }
}

void MainQueue::bind() {
  conc::MutexLock lock(mu_);
  main_ = std::this_thread::get_id();
}

bool MainQueue::on_main() {
  conc::MutexLock lock(mu_);
  return main_ == std::this_thread::get_id();
}

void MainQueue::post(std::function<void()> fn) {
  if (on_main()) {
    // Runs without the lock, so the job may post again. It also overtakes jobs already queued.
    fn();
    return;
  }
  conc::MutexLock lock(mu_);
  jobs_.push_back(std::move(fn));
  if (wake_ != nullptr) return;
  wake_ = g_idle_source_new();
  g_source_set_priority(wake_, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      wake_,
      [](gpointer self) -> gboolean {
        auto* q = static_cast<MainQueue*>(self);
        {
          conc::MutexLock held(q->mu_);
          g_source_unref(q->wake_);
          // Cleared before the drain, so a job posted from another thread meanwhile attaches a new
          // source and cannot be stranded.
          q->wake_ = nullptr;
        }
        q->run_queued();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Attaching wakes the context, so a loop blocked in its poll turns.
  g_source_attach(wake_, nullptr);
}

void MainQueue::run_queued() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      conc::MutexLock lock(mu_);
      // Taking the whole batch lets jobs run unlocked.
      batch.swap(jobs_);
    }
    if (batch.empty()) return;
    for (auto& job : batch) {
      job();
      // A job's captures (a pending reply, say) are let go here too.
      job = nullptr;
    }
  }
}

MainQueue& main_queue() {
  // Never deleted, so posts late in the program's exit still find a queue.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

void post_to_main(std::function<void()> fn) { main_queue().post(std::move(fn)); }

}  // namespace orv::desktop
