// WebViewChannels: the page's event channels in the WebKitGTK window.
//
// The page registers a callback with the bridge script and passes its
// number as a command's `channel` argument; each record for it is
// {"index": n, "message": …} and, when the host lets go of the channel,
// {"index": n, "end": true} (desktop/shell/channel.h). A record reaches the
// page as data: it is a string argument of a fixed function that parses it
// and hands it to the callback, never text spliced into a script.
//
// A channel belongs to the page that made the call naming it: the page's
// callback numbers start again in every page, so a channel resolved later,
// after a reload, must not reach the new page's callback of that number.
// Once that page is gone (another page committed in the view, or the view
// destroyed) every send fails and nothing more is delivered, also not what
// was already on its way to the main loop: the next page's callbacks reuse
// the same numbers.
//
// Thread contract: made on the main thread before the page loads; resolve
// and the channels' sends may be called from any thread. Everything that
// touches the view runs on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/bridge/bridge.h"

namespace orv::desktop {

namespace internal {
struct PageLife;
}  // namespace internal

// PageCallAnswer: the way back for one call the page made, to its callback
// `id` in the page that made the call; the page's bridge script resolves
// or rejects the call's promise from what reaches that callback. deliver
// may be called from any thread and hands the answer's envelope (the text
// of {"ok":…}) on the main thread, in order with the channels' records;
// once that page is gone it hands nothing: a reloaded page numbers its
// callbacks from the start again. The text is zeroed once WebKit lets go
// of the host's copy.
class PageCallAnswer {
 public:
  PageCallAnswer(std::shared_ptr<internal::PageLife> life, uint64_t page, uint64_t id)
      : life_(std::move(life)), page_(page), id_(id) {}
  void deliver(std::string envelope) const;

 private:
  std::shared_ptr<internal::PageLife> life_;
  uint64_t page_;
  uint64_t id_;
};

class WebViewChannels final : public bridge::ChannelResolver {
 public:
  explicit WebViewChannels(WebKitWebView* view);
  // resolve binds the channel to the page showing now.
  std::unique_ptr<bridge::PageChannel> resolve(bridge::ChannelRef ref) override;
  // for_current_page is a resolver bound to the page showing now, for a
  // call that page just made; its channels are refused once that page is
  // gone. Main thread only.
  std::shared_ptr<bridge::ChannelResolver> for_current_page();
  // answer_for_current_page is the way back to callback `id` of the page
  // showing now, for a call that page just made. Main thread only.
  PageCallAnswer answer_for_current_page(uint64_t id);

 private:
  std::shared_ptr<internal::PageLife> life_;
};

// kDeliverScript is the body of the function each record is handed to,
// with the arguments `id` (a number) and `record` (the record's JSON text).
extern const char kDeliverScript[];

}  // namespace orv::desktop
