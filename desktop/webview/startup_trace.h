// The start-up trace: with ORVANE_STARTUP_TRACE set in the environment, the
// program writes one line to standard error at each step of its start-up,
//   orvane-startup <wall-clock ms since the epoch> <step> [detail]
// and, once the page shows a level-one heading whose text is the
// variable's value and the frame with it has been drawn, the step
// "first-screen". desktop_startup_bench reads these lines. Without the
// variable nothing is measured and nothing is written.
//
// Thread contract: mark may be called from any thread; the rest from the
// main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace orv::desktop {

// startup_trace_on: whether this launch traces its start-up.
bool startup_trace_on();

// startup_mark writes the line of `step` (and `detail`, when not empty)
// when the trace is on.
void startup_mark(std::string_view step, std::string_view detail = {});

// watch_first_screen marks the view's loads and, once its page has
// finished loading, waits in a script world of its own (the page's
// scripts neither see nor can change it) for the heading the trace names
// to be drawn. Does nothing when the trace is off.
void watch_first_screen(WebKitWebView* view);

}  // namespace orv::desktop
