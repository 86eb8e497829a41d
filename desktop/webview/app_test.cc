/*
 * Runs start-up in child processes and checks how three failures end it, by exit code and by text
 * on standard error. Two cases replace one start-up step through the seams, and run itself ends
 * those children with 101. The third uses the real steps with no display, so run returns an error
 * and the helper exits 1.
 */
#include "desktop/webview/app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace orv::desktop {
namespace {

// What the process entry does with run's outcome, in a child process.
[[noreturn]] void run_as_main(const RunSeams& seams) {
  auto ran = run(RunOptions{}, seams);
  if (!ran.has_value()) {
    std::fprintf(stderr, "Orvane could not start: %s\n", ran.error().c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Called only inside the death test's child, so the parent keeps its own display variables.
void without_display() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

TEST(RunDeathTest, StartUpFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunSeams no_thread;
  no_thread.context_thread = [](std::function<void()>) -> Result<void, std::string> {
    return Err(std::string("Resource temporarily unavailable"));
  };
  EXPECT_EXIT(run_as_main(no_thread), ::testing::ExitedWithCode(101),
              "unable to create thread with 8MiB stack: Resource temporarily unavailable");

  RunSeams failing_build;
  failing_build.build = []() -> AppContext { throw std::bad_alloc(); };
  EXPECT_EXIT(run_as_main(failing_build), ::testing::ExitedWithCode(101),
              "the generated application context failed during creation");

  EXPECT_EXIT(
      {
        without_display();
        run_as_main(RunSeams{});
      },
      ::testing::ExitedWithCode(1), "Orvane could not start: the window system is not available");
}

}  // namespace
}  // namespace orv::desktop
