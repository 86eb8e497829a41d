// The two Argon2id implementations behind crypto::argon2id, counted so that
// tests can show which one a call ran: libsodium's for one lane, a 16-byte
// salt, no secret or associated data and lengths and costs in its limits;
// libargon2 for everything else. Both compute RFC 9106 Argon2id v0x13, so
// the choice never changes an output.
#pragma once

#include <cstdint>

namespace orv::crypto::internal {

// argon2id_sodium_runs counts the calls in this process that libsodium ran.
uint64_t argon2id_sodium_runs();
// argon2id_libargon2_runs counts the calls in this process that libargon2 ran.
uint64_t argon2id_libargon2_runs();

}  // namespace orv::crypto::internal
