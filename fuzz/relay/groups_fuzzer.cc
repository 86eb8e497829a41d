// Request and reply records of the group-stream, blob, device-link and
// administration routes.
#include "core/relay/records_groups.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::relay;
namespace fuzz = orv::records::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<GroupTokens, GroupCommit, GroupPostReceipt, GroupStreamItem, GroupStreamPage,
                 GroupIdReply, BlobCreate, BlobCreated, LinkMessage, LinkPage, AdminStats,
                 SuspendRequest, SuspendedAccount, SuspendedPage, AnnouncementRequest,
                 Announcement>(data, size);
  return 0;
}
