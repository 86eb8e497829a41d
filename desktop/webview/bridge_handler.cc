/*
 * Turns each page call into a bridge invocation carrying its name, payload, reply and the current
 * page's channels. The slots are looked at on every call, so the handler can be made before they
 * are filled.
 */
#include "desktop/webview/bridge_handler.h"

#include <string>
#include <string_view>
#include <utility>

#include "desktop/dto/wiped.h"

namespace orv::desktop {

InvokeHandler bridge_handler(BridgeSlot slot, ChannelsSlot channels) {
  return [slot, channels, fallback = unwired_invoke_handler()](std::string_view cmd, std::string_view payload,
                                                               ReplyFn reply) {
    if (!*slot || !*channels) {
      fallback(cmd, payload, std::move(reply));
      return;
    }
    bridge::Invoke invoke{std::string(cmd), bridge::Payload(payload),
                          [reply](bool resolved, dto::WipedText json) {
                            reply(InvokeReply{resolved, std::string(json.view())});
                          },
                          (*channels)->for_current_page()};
    // The callback above took a copy of reply, so it is still usable here when dispatch knows no
    // such command.
    if (!(*slot)->dispatch(std::move(invoke))) {
      reply(not_found_reply(cmd));
    }
  };
}

}  // namespace orv::desktop
