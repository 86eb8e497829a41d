/*
 * Round-trips the input through one of seven account records chosen by its first byte, then reads
 * the whole input, that byte included, as a profile card to check.
 */
#include "core/records/account.h"
#include "core/records/profile.h"
#include "core/records/signing.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<AuthChallenge, SignedDeviceCert, KeyBackup, SignedRegistration, AccountCreation,
                 PasswordReset, SignedProfileCard>(data, size);
  // The profile check never fails other than by its error values.
  auto card = SignedProfileCard::from_versioned(orv::ByteView(data, size));
  if (card.has_value()) (void)check_profile_card(card.value());
  return 0;
}
