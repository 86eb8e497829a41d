// Shared checks of the records fuzz targets: every input either fails to
// decode or decodes to a value whose encoding decodes back to the same value
// and re-encodes to the same bytes (padded varints are accepted on read, so
// the property is stated on decoded values).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/base/bytes.h"
#include "core/records/versioned.h"

namespace orv::records::fuzz {

template <typename T>
void versioned_round_trip(ByteView in) {
  auto v = T::from_versioned(in);
  if (!v.has_value()) return;
  Bytes enc = v.value().to_versioned();
  auto again = T::from_versioned(enc);
  if (!again.has_value() || !(again.value() == v.value())) std::abort();
  if (again.value().to_versioned() != enc) std::abort();
}

// dispatch picks the record type from the first byte, so one target covers a
// family of decoders.
template <typename... Ts>
void dispatch(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t pick = data[0] % sizeof...(Ts);
  ByteView rest(data + 1, size - 1);
  size_t i = 0;
  ((i++ == pick ? versioned_round_trip<Ts>(rest) : void()), ...);
}

}  // namespace orv::records::fuzz
