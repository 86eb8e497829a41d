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
#include "core/engine/groups/mls_state.h"
#include "core/records/engine_error.h"

namespace orv::engine {

// A key package lives from an hour ago to 60 days ahead.
inline constexpr uint64_t kKeyPackageLifetimeS = 5'184'000;

// key_package_lifetime is the lifetime of a key package made at now.
mls::Lifetime key_package_lifetime(uint64_t now_seconds);

// build_key_package makes one key package (the bare KeyPackage encoding)
// and stores its private parts in the context's storage.
Result<Bytes, records::EngineError> build_key_package(MlsContext& context, uint64_t now_seconds);

// make_key_packages makes count of them; the first failure fails the whole
// call (Crypto) and no list is returned.
Result<std::vector<Bytes>, records::EngineError> make_key_packages(MlsContext& context, uint32_t count,
                                                                   uint64_t now_seconds);

// drop_expired_key_packages erases the private parts of this device's key
// packages whose lifetime ended before now: no Welcome can use them any
// more, and without this the stored state would only grow.
void drop_expired_key_packages(MlsContext& context, uint64_t now_seconds);

}  // namespace orv::engine
