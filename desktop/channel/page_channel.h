// PageChannel: the host's end of a channel the page opened to hear events.
//
// The page creates the channel and passes it as a command argument
// (`subscribe_events`); the shell resolves that reference into one of
// these. Whatever the shell does underneath, the JSON text must reach the
// page as data (a message or a function argument) and never be spliced
// into script text: event texts come from other people.
//
// Thread contract: a PageChannel belongs to one thread at a time (the
// event task's); implementations hand the text to the page's thread
// themselves.
#pragma once

#include <string>

#include "core/base/result.h"

namespace orv::desktop::bridge {

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // send hands one JSON message to the page. It answers ok, or an error
  // text once the page is gone (closed, reloaded); after an error every
  // later send fails as well and nothing more reaches the page.
  virtual Result<void, std::string> send(std::string json) = 0;
};

}  // namespace orv::desktop::bridge
