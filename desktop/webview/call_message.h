// Reading one page call's message: the members the page's bridge script
// sends, {"key", "cmd", "answer", "payload"}, taken out of the script's
// world with their limits checked there.
//
// Thread contract: main thread only (JSC values), within the signal of the
// message they are read from.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orv::desktop {

// GText: text GLib allocated, zeroed before it is freed, since a call's
// payload may hold a password or a recovery phrase.
struct GTextFree {
  void operator()(char* p) const;
};
using GText = std::unique_ptr<char, GTextFree>;

// string_member: the call's member `name` when it is a string, else null.
GText string_member(JSCValue* call, const char* name);

// payload_json reads the call's payload, which the page's bridge sends as
// the JSON text of its arguments: "{}" when it has none; null when it is
// not a string or is longer than `limit` bytes. A string with more UTF-16
// units than `limit` is refused by its length alone, before it is copied
// out of the script's world: each unit is at least one byte of UTF-8. The
// text goes to the bridge's reader and is held nowhere else.
GText payload_json(JSCValue* call, size_t limit);

// answer_id reads the number of the page's callback the call's answer
// goes to: a whole number from 1 up to the largest the page's numbers can
// reach exactly.
std::optional<uint64_t> answer_id(JSCValue* call);

// same_key: whether `got` is the launch's key `want`, compared in constant
// time.
bool same_key(const char* got, const std::string& want);

}  // namespace orv::desktop
