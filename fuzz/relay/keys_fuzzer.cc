// Request and reply records of the key, device-list, account-state, mailbox,
// room-token and user-lookup routes.
#include "core/relay/records_keys.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::relay;
namespace fuzz = orv::records::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<KeyClaimRequest, ClaimedDevice, KeyUpload, KeyCounts, AccountStateBlob,
                 MailboxTokens, MailboxItem, MailboxAck, RoomTokenRequest, PublicUser,
                 ClaimedDevices, DeviceListReply, AccountStateRevision, AccountStateReply,
                 MailboxPage, SignedRoomToken, SignedProfileCard, SignedDeviceList>(data, size);
  return 0;
}
