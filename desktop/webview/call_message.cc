/*
 * Takes a page call's members out of their script values, checking type and range on the way. A
 * member that is missing or of the wrong type comes back as null or nullopt, except that a missing
 * payload counts as an empty object.
 */
#include "desktop/webview/call_message.h"

#include <glib.h>

#include <cmath>
#include <cstring>

#include "core/base/secret.h"

namespace orv::desktop {

namespace {

// member: the call's member `name`, or null when it has none.
JSCValue* member(JSCValue* call, const char* name) {
  // Asking first tells a missing member from one set to undefined. The caller owns the returned
  // reference and must unref it.
  if (!jsc_value_object_has_property(call, name)) return nullptr;
  return jsc_value_object_get_property(call, name);
}

}  // namespace

void GTextFree::operator()(char* p) const {
  if (p == nullptr) return;
  // The wipe covers the bytes up to the first NUL, so it has to come before g_free while the
  // length can still be read.
  secure_wipe(p, std::strlen(p));
  g_free(p);
}

GText string_member(JSCValue* call, const char* name) {
  JSCValue* v = member(call, name);
  GText out(v != nullptr && jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr);
  if (v != nullptr) g_object_unref(v);
  return out;
}

GText payload_json(JSCValue* call, size_t limit) {
  JSCValue* v = member(call, "payload");
  if (v == nullptr || jsc_value_is_undefined(v)) {
    if (v != nullptr) g_object_unref(v);
    return GText(g_strdup("{}"));
  }
  GText out;
  if (jsc_value_is_string(v)) {
    JSCValue* length = jsc_value_object_get_property(v, "length");
    const bool short_enough = jsc_value_is_number(length) && jsc_value_to_double(length) <= static_cast<double>(limit);
    g_object_unref(length);
    if (short_enough) {
      out.reset(jsc_value_to_string(v));
      // Units are not bytes: with a limit of 4, three "é" have length 3 and pass the first check,
      // but take 6 bytes and are dropped here.
      if (out != nullptr && std::strlen(out.get()) > limit) out.reset();
    }
  }
  g_object_unref(v);
  return out;
}

std::optional<uint64_t> answer_id(JSCValue* call) {
  JSCValue* v = member(call, "answer");
  if (v == nullptr) return std::nullopt;
  std::optional<uint64_t> id;
  if (jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    // NaN fails both range comparisons and 2.5 fails the floor test, so the cast only sees whole
    // numbers that fit.
    if (d >= 1 && d <= 9007199254740991.0 && std::floor(d) == d) id = static_cast<uint64_t>(d);
  }
  g_object_unref(v);
  return id;
}

bool same_key(const char* got, const std::string& want) {
  // `got` must not be null. The length is compared first, so only the contents are compared in
  // constant time.
  const size_t n = std::strlen(got);
  return n == want.size() && constant_time_equal({reinterpret_cast<const uint8_t*>(got), n},
                                                 {reinterpret_cast<const uint8_t*>(want.data()), want.size()});
}

}  // namespace orv::desktop
