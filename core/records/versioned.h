// Versioned records: one version byte 0x01, then the record's compact body and
// nothing after it. This is the form of every record that leaves memory whole
// (store values, relay bodies, call server frames, invites, link bundles).
#pragma once

#include <array>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/records/compact.h"
#include "core/records/engine_error.h"
#include "core/records/record_error.h"

namespace orv::records {

inline constexpr uint8_t kRecordVersion = 0x01;

// encode_versioned returns 0x01 followed by the record's compact encoding.
// Writing to memory cannot fail, so there is no error to return.
template <typename T>
Bytes encode_versioned(const T& record) {
  CompactWriter w(Bytes{kRecordVersion});
  record.encode(w);
  return std::move(w).take();
}

// versioned_size is the length of encode_versioned(record), counted by a
// measuring writer without writing anything.
template <typename T>
size_t versioned_size(const T& record) {
  CompactWriter w = CompactWriter::measuring();
  w.u8(kRecordVersion);
  record.encode(w);
  return w.size();
}

// encode_versioned_exact is encode_versioned into one buffer reserved at the
// final size before the first byte, so it never grows: a record holding
// secrets leaves no partial copy of itself in freed memory. The caller
// wipes the result (or takes encode_versioned_secret).
template <typename T>
Bytes encode_versioned_exact(const T& record) {
  Bytes buf;
  buf.reserve(versioned_size(record));
  buf.push_back(kRecordVersion);
  CompactWriter w(std::move(buf));
  record.encode(w);
  return std::move(w).take();
}

// encode_versioned_secret is encode_versioned_exact in a buffer wiped on
// drop; the scratch copy is wiped before it is freed.
template <typename T>
SecretBuffer encode_versioned_secret(const T& record) {
  Bytes plain = encode_versioned_exact(record);
  SecretBuffer out(plain);
  secure_wipe(plain.data(), plain.size());
  return out;
}

// check_version applies the first two checks every versioned reader shares:
// no bytes is kEmpty, another first byte is kUnsupportedVersion.
inline Result<void, RecordError> check_version(ByteView bytes) {
  if (bytes.empty()) return Err(RecordError::empty());
  if (bytes[0] != kRecordVersion) return Err(RecordError::unsupported_version(bytes[0]));
  return Ok();
}

// decode_versioned_with decodes a whole versioned record with a body decoder
// (CompactReader& -> CompactResult<T>). In order: kEmpty, kUnsupportedVersion,
// kMalformed for any reader failure, kMalformed for bytes left over. Nothing of
// a partly read record is returned.
template <typename F>
auto decode_versioned_with(ByteView bytes, F&& decode)
    -> Result<typename std::invoke_result_t<F, CompactReader&>::value_type, RecordError> {
  ORV_TRY(check_version(bytes));
  CompactReader r(bytes.subspan(1));
  auto v = decode(r);
  if (!v.has_value()) return Err(RecordError::malformed());
  if (!r.at_end()) return Err(RecordError::malformed());
  return std::move(v).value();
}

// decode_versioned<T> reads a whole versioned T through T::decode.
template <typename T>
Result<T, RecordError> decode_versioned(ByteView bytes) {
  return decode_versioned_with(bytes, [](CompactReader& r) { return T::decode(r); });
}

// decode_whole reads a compact body (no version byte) that must use every
// byte; any failure or leftover is kMalformed.
template <typename T>
Result<T, RecordError> decode_whole(ByteView bytes) {
  CompactReader r(bytes);
  auto v = T::decode(r);
  if (!v.has_value() || !r.at_end()) return Err(RecordError::malformed());
  return std::move(v).value();
}

// encode_compact returns a record's compact body without the version byte.
template <typename T>
Bytes encode_compact(const T& record) {
  CompactWriter w;
  record.encode(w);
  return std::move(w).take();
}

// random_bytes_32 draws a fresh 32-byte secret from the system random source;
// a failure of the source is EngineError Crypto.
Result<SecretArray<32>, EngineError> random_bytes_32();

}  // namespace orv::records

// ORV_RECORD(T) is ORV_CODEC(T) plus the versioned helpers, for records that
// travel or rest whole. Use inside the struct body.
#define ORV_RECORD(T)                                                                      \
  ::orv::Bytes to_versioned() const { return ::orv::records::encode_versioned(*this); }  \
  static ::orv::Result<T, ::orv::records::RecordError> from_versioned(::orv::ByteView b) { \
    return ::orv::records::decode_versioned<T>(b);                                         \
  }                                                                                        \
  ORV_CODEC(T)
