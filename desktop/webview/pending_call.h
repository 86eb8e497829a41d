// PendingCall: one page call waiting for its answer.
#pragma once

#include <atomic>

#include "desktop/shell/invoke.h"
#include "desktop/webview/page_channels.h"

namespace orv::desktop {

// kUnanswered is what a call the host let go without an answer fails
// with, so that the page never waits forever.
inline constexpr const char* kUnanswered = "the call was not answered";

// PendingCall: one page call waiting for its answer, which goes back to the
// page that made it through the page's callback the call named (never
// through WebKit's reply to the call's message: that would hold the
// message's script context past its signal, and WebKit drops and remakes
// that context while it is idle). It is answered at most once; one that is
// let go unanswered fails the page's promise with kUnanswered.
//
// Thread contract: answered and let go on any thread; the answer reaches
// the page on the main thread.
class PendingCall {
 public:
  explicit PendingCall(PageCallAnswer to) : to_(std::move(to)) {}
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  void answer(const InvokeReply& r);

 private:
  const PageCallAnswer to_;
  std::atomic<bool> answered_ = false;
};

}  // namespace orv::desktop
