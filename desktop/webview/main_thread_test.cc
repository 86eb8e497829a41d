/*
 * Checks which thread runs posted jobs and in what order. Workers post two named jobs each, either
 * while a GLib loop turns or with no loop, where the jobs must wait for run_queued. Each job notes
 * its name and thread in a shared record, which needs no lock because jobs are expected on the
 * main thread only.
 */
#include "desktop/webview/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orv::desktop {
namespace {

// Where each job ran, in the order it ran.
struct Ran {
  std::vector<std::string> jobs;
  std::vector<std::thread::id> threads;
};

TEST(MainQueue, JobsRunOnTheMainThreadOnly) {
  const std::thread::id main_thread = std::this_thread::get_id();
  struct Case {
    const char* why;
    // loop: the main loop runs while the workers post; the last job posted
    // ends it.
    bool loop;
    int workers;
  };
  const Case cases[] = {
      {"posted while the loop runs", true, 1},
      {"posted after the loop ended: they wait for the main thread", false, 1},
      {"two workers after the loop ended: neither job is lost", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Made on the test's thread, which therefore counts as the main thread.
    MainQueue queue;
    Ran ran;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto job = [&](std::string name, bool last) {
      return [&ran, &loop, name = std::move(name), last, &c] {
        ran.jobs.push_back(name);
        ran.threads.push_back(std::this_thread::get_id());
        if (c.loop && last) g_main_loop_quit(loop);
      };
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < c.workers; ++w) {
      workers.emplace_back([&, w] {
        const std::string who = "w" + std::to_string(w);
        queue.post(job(who + ".1", false));
        // Only the highest-numbered worker's second job is marked last: with two workers, w1.2.
        // The looping case has a single worker, so its loop quits after both jobs have run.
        queue.post(job(who + ".2", w == c.workers - 1));
      });
    }
    if (c.loop) {
      g_main_loop_run(loop);
    }
    for (auto& t : workers) t.join();
    if (!c.loop) {
      // The workers are joined by now, so an empty record shows that posting alone ran nothing.
      EXPECT_TRUE(ran.jobs.empty()) << "a worker ran a job itself";
      queue.run_queued();
    }
    // Two jobs per worker: two workers must leave four entries, so none is lost or run twice.
    ASSERT_EQ(ran.jobs.size(), static_cast<size_t>(2 * c.workers));
    for (std::thread::id t : ran.threads) EXPECT_EQ(t, main_thread);
    // Each worker's jobs in the order it posted them.
    for (int w = 0; w < c.workers; ++w) {
      const std::string who = "w" + std::to_string(w);
      size_t first = 0;
      size_t second = 0;
      for (size_t i = 0; i < ran.jobs.size(); ++i) {
        if (ran.jobs[i] == who + ".1") first = i;
        if (ran.jobs[i] == who + ".2") second = i;
      }
      // For one worker the positions are 0 and 1. A missing second job would leave its position at
      // 0 and fail here.
      EXPECT_LT(first, second) << who;
    }
    g_main_loop_unref(loop);
  }
}

TEST(MainQueue, OnTheMainThreadAJobRunsAtOnce) {
  MainQueue queue;
  bool ran = false;
  // No loop runs and nothing drains the queue, so the flag can only be set by post calling the job
  // directly.
  queue.post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orv::desktop
