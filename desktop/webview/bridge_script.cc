#include "desktop/webview/bridge_script.h"

namespace orv::desktop {

namespace {

// A call names a once-callback of the page for its answer, which the host
// hands to it as {"ok":true,"value":…} or {"ok":false,"error":…}, through
// the same fixed function as every channel record; the message itself is
// only acknowledged. WebKit itself rejects the message only with a text
// (a call the host refused to take), which is passed on as it is.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const key = "@KEY@";
  const post = window.webkit.messageHandlers.@HANDLER@;
  const callbacks = new Map();
  let next = 1;
  const register = (fn, once) => {
    const id = next++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };
  const ipc = {
    invoke(cmd, payload) {
      return new Promise((resolve, reject) => {
        // The arguments travel as their JSON text, whose length the host
        // reads before it takes a copy.
        const body = JSON.stringify(payload === undefined ? {} : payload);
        const answer = register((got) => {
          if (got !== null && typeof got === "object" && got.ok === true) resolve(got.value);
          else reject(got !== null && typeof got === "object" ? got.error : got);
        }, true);
        post.postMessage({ key, cmd: String(cmd), payload: body, answer }).catch((error) => {
          callbacks.delete(answer);
          reject(error);
        });
      });
    },
    registerCallback(fn, once) {
      return register(fn, once);
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    deliver(id, record) {
      const entry = callbacks.get(id);
      if (entry === undefined) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(record);
    },
  };
  // Links: a plain primary click on a web, mail or phone link that would
  // open a new window (target _blank, or Ctrl or Shift held) goes to the
  // system's handler through the opener, whose scope decides what opens;
  // handlers of the page run first (bubble phase) and may take the click.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (link === null) return;
    const url = typeof link.href === "string" ? link.href : link.href.baseVal;
    let scheme;
    try {
      scheme = new URL(url, document.baseURI).protocol;
    } catch {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(scheme)) return;
    const target = typeof link.target === "string" ? link.target : link.target.baseVal;
    if (target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    ipc.invoke("plugin:opener|open_url", { url }).catch(() => {});
  });
  Object.defineProperty(window, "__ORVANE_IPC__", {
    value: Object.freeze(ipc),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view key_hex) {
  std::string s(kScript);
  replace_all(s, "@KEY@", key_hex);
  replace_all(s, "@HANDLER@", kBridgeHandler);
  return s;
}

}  // namespace orv::desktop
