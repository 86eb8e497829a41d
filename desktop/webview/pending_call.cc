/*
 * One atomic exchange decides who delivers: the first answer, or the destructor; later answers are
 * dropped.
 */
#include "desktop/webview/pending_call.h"

namespace orv::desktop {

PendingCall::~PendingCall() {
  if (!answered_.exchange(true)) to_.deliver(reply_envelope(InvokeReply{false, json_string(kUnanswered)}));
}

void PendingCall::answer(const InvokeReply& r) {
  if (answered_.exchange(true)) return;
  to_.deliver(reply_envelope(r));
}

}  // namespace orv::desktop
