// run: the desktop program's window, web view and event loop.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"
#include "desktop/shell/context.h"

namespace orv::desktop {

struct RunOptions {
  // automation lets a WebDriver session drive the main view; only builds
  // made for the real-shell tests accept it.
  bool automation = false;
};

// run builds the fixed context on its own thread, opens the display, the
// window "main" and its web view, runs set-up and then the event loop until
// the window closes. An error is the start-up failure's text (the process
// exits 1 with it); a context that cannot be built ends the process with
// exit code 101 here. Main thread only.
Result<void, std::string> run(const RunOptions& options);

// RunSeams: the two start-up steps a test replaces to make them fail; a
// null member is the real step.
struct RunSeams {
  // context_thread runs the job on the context thread (run_on_context_thread).
  std::function<Result<void, std::string>(std::function<void()>)> context_thread;
  // build makes the context (build_context over the embedded tables); it may
  // throw, as a failed allocation would.
  std::function<AppContext()> build;
};
Result<void, std::string> run(const RunOptions& options, const RunSeams& seams);

}  // namespace orv::desktop
