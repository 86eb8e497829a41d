// The relay API as the test relay serves it: one entry per route with its
// method, path pattern, authorisation scheme and reply kind.
//
// The table is the single place that names routes; fault modes and request
// counters are keyed by RouteId. Pure data; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test_relay {

enum class RouteId : uint8_t {
  kGetInfoV2,
  kGetInfoV1,
  kPostAccount,
  kPostAuthChallenge,
  kPostAuthVerify,
  kDeleteSession,
  kPutKeyPackages,
  kClaimKeyPackages,
  kGetKeyPackageCount,
  kPutDeviceList,
  kGetDeviceList,
  kPutAccountState,
  kGetAccountState,
  kPostPasswordRegisterStart,
  kPostAccountCreate,
  kPostPasswordLoginStart,
  kPostPasswordLoginFinish,
  kPostPasswordResetStart,
  kPostPasswordResetFinish,
  kPutPassword,
  kPutUsername,
  kPutProfile,
  kGetUserByUsername,
  kGetMe,
  kPutMailboxTokens,
  kPostMailboxDelivery,
  kPostMailboxRequest,
  kGetMailbox,
  kPostMailboxAck,
  kPutLinkMessage,
  kGetLinkMessages,
  kPostGroup,
  kPostGroupMessage,
  kPostGroupCommit,
  kGetGroupMessages,
  kPostBlob,
  kPutBlobChunk,
  kPostBlobFinish,
  kDeleteBlob,
  kGetBlobChunk,
  kDeleteBlobByKey,
  kPostRoomToken,
  kGetGifSearch,
  kGetGifMedia,
  kGetUserByKey,
  kPutAvatar,
  kGetAvatarByKey,
  kGetAdminStats,
  kPostAdminSuspend,
  kGetAdminSuspended,
  kPutAnnouncement,
  kDeleteAnnouncement,
};
inline constexpr size_t kRouteCount = static_cast<size_t>(RouteId::kDeleteAnnouncement) + 1;

// Auth is the authorisation a route demands, as "<scheme> <64 hex digits>"
// in the authorization header.
enum class Auth : uint8_t {
  kNone,      // no header is read
  kSession,   // "Bearer" and a session token from challenge and verify
  kGroupKey,  // "Bearer" and a group's post or read secret
  kDelivery,  // "Delivery" and a mailbox token secret
  kBlobKey,   // "Blob" and a blob key
};

// ReplyKind is what a 2xx body of the route holds.
enum class ReplyKind : uint8_t {
  kRecord,          // 0x01 and a record
  kEmptyVersioned,  // exactly 0x01: a versioned record with no fields
  kEmptyBody,       // no bytes at all
  kRaw,             // bytes as stored (avatar, blob chunk, GIF media)
  kJson,            // the GIF search reply
};

struct RouteSpec {
  RouteId id;
  std::string_view name;     // the operation's name, e.g. "post_group_message"
  std::string_view method;   // "GET", "POST", "PUT" or "DELETE"
  std::string_view pattern;  // path with "{}" for each variable segment, no query
  std::string_view query;    // the one query parameter the route reads, or ""
  Auth auth;
  ReplyKind reply;
};

// routes is the whole table, in RouteId order.
std::span<const RouteSpec> routes();
const RouteSpec& route(RouteId id);

// RouteMatch is a matched route and the text of its "{}" segments in order.
struct RouteMatch {
  RouteId id;
  std::vector<std::string> args;
};

// match_route finds the route for a method, a path (without its query) and
// the scheme of the authorization header ("" when there is none). A literal
// segment beats "{}" ("/v1/mailbox/ack" is the acknowledgement, not a
// delivery to a key named "ack"); the two DELETE routes of one blob are told
// apart by the scheme.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path,
                                      std::string_view auth_scheme);

}  // namespace orv::test_relay
