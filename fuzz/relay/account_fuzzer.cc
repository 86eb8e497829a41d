// Request and reply records of the account, password, session and profile
// routes, and the signed bodies they carry.
#include "core/relay/records_account.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::relay;
namespace fuzz = orv::records::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<AuthChallengeRequest, AuthChallengeReply, RelaySession, PasswordStartRequest,
                 RegisterStartReply, LoginStartReply, LoginFinishRequest, LoginFinishReply,
                 PasswordChangeRequest, ResetStartReply, ResetFinishRequest, MeReply,
                 SignedAccountCreation, SignedAuthChallenge, SignedRegistration>(data, size);
  return 0;
}
