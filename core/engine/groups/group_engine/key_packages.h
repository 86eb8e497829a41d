// This device's MLS key packages: made with the device's signer and
// credential, their private parts kept in the MLS state so that a Welcome
// made from one of them can be opened later.
//
// Functions here run with the engine's session lock held by their caller.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/records/engine_error.h"

namespace orv::engine {

// A key package lives from an hour ago to 60 days ahead.
inline constexpr uint64_t kKeyPackageLifetimeS = 5'184'000;

// kMaxHeldKeyPackages bounds the private parts kept: three full stocks,
// enough for the packages on the relay, the ones replaced by the last
// renewal that may still be claimed, and claimed ones whose Welcome is on
// its way. A relay that keeps answering that no package is left would
// otherwise have the device keep 20 more at every pass for 60 days.
inline constexpr size_t kMaxHeldKeyPackages = 60;

// key_package_lifetime is the lifetime of a key package made at now.
mls::Lifetime key_package_lifetime(uint64_t now_seconds);

// build_key_package makes one key package (the bare KeyPackage encoding)
// and stores its private parts in the context's storage.
Result<Bytes, records::EngineError> build_key_package(MlsContext& context, uint64_t now_seconds);

// build_last_resort_key_package is build_key_package for the device's
// last-resort package, which stays usable after a Welcome opened with it.
Result<Bytes, records::EngineError> build_last_resort_key_package(MlsContext& context, uint64_t now_seconds);

// make_key_packages makes count of them; the first failure fails the whole
// call (Crypto) and no list is returned.
Result<std::vector<Bytes>, records::EngineError> make_key_packages(MlsContext& context, uint32_t count,
                                                                   uint64_t now_seconds);

// drop_expired_key_packages erases the private parts of this device's key
// packages whose lifetime ended before now: no Welcome can use them any
// more, and without this the stored state would only grow.
void drop_expired_key_packages(MlsContext& context, uint64_t now_seconds);

// drop_surplus_key_packages erases the private parts of the oldest key
// packages (by the start of their lifetime, then by reference) until no more
// than kMaxHeldKeyPackages are kept; those whose reference is in `keep`
// stay, and so do last-resort ones.
void drop_surplus_key_packages(MlsContext& context, const std::vector<Bytes>& keep);

}  // namespace orv::engine
