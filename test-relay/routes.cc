/*
 * Turns an incoming method, path and authorization scheme into a route. One constexpr table holds
 * a row per RouteId, and a compile-time check ties each row's position to its id, so route() can
 * index the table without searching. match_route scans that table, cuts the path and each
 * candidate pattern into segments with split_path, and keeps the match with the most literal
 * segments. The data is constant and nothing else is shared, so calls from several threads need no
 * lock.
 */
#include "test-relay/routes.h"

#include <array>

namespace orv::test_relay {
namespace {

using enum RouteId;
// Short names for the values that recur in the table. The rarer ones, such as Auth::kGroupKey or
// ReplyKind::kJson, are spelt out in their rows.
constexpr Auth kNo = Auth::kNone;
constexpr Auth kSes = Auth::kSession;
constexpr ReplyKind kRec = ReplyKind::kRecord;
constexpr ReplyKind kEVer = ReplyKind::kEmptyVersioned;
constexpr ReplyKind kEmp = ReplyKind::kEmptyBody;
constexpr ReplyKind kRaw = ReplyKind::kRaw;

// The array size is fixed by kRouteCount, so one row too many does not compile. One row too few
// leaves a zeroed last row whose id reads as kGetInfoV2, and table_in_order rejects that.
constexpr std::array<RouteSpec, kRouteCount> kRoutes{{
    {kGetInfoV2, "get_relay_info_v2", "GET", "/v2/info", "", kNo, kRec},
    {kGetInfoV1, "get_relay_info_v1", "GET", "/v1/info", "", kNo, kRec},
    {kPostAccount, "post_account", "POST", "/v1/accounts", "", kNo, kEVer},
    {kPostAuthChallenge, "post_auth_challenge", "POST", "/v1/auth/challenge", "", kNo, kRec},
    {kPostAuthVerify, "post_auth_verify", "POST", "/v1/auth/verify", "", kNo, kRec},
    {kDeleteSession, "delete_session", "DELETE", "/v1/session", "", kSes, kEmp},
    {kPutKeyPackages, "put_key_packages", "PUT", "/v1/keys", "", kSes, kEVer},
    {kClaimKeyPackages, "claim_key_packages", "POST", "/v1/keys/claim", "", kSes, kRec},
    {kGetKeyPackageCount, "get_key_package_count", "GET", "/v1/keys/count", "", kSes, kRec},
    {kPutDeviceList, "put_device_list", "PUT", "/v1/devices/list", "", kSes, kEVer},
    {kGetDeviceList, "get_device_list", "GET", "/v1/devices/{}", "", kNo, kRec},
    {kPutAccountState, "put_account_state", "PUT", "/v1/account-state", "", kSes, kRec},
    {kGetAccountState, "get_account_state", "GET", "/v1/account-state", "", kSes, kRec},
    // The registration start is also sent without a session (account
    // creation); the handler reads the token when there is one.
    {kPostPasswordRegisterStart, "post_password_register_start", "POST",
     "/v1/password/register/start", "", kNo, kRec},
    {kPostAccountCreate, "post_account_create", "POST", "/v1/accounts/create", "", kNo, kEVer},
    {kPostPasswordLoginStart, "post_password_login_start", "POST", "/v1/password/login/start", "",
     kNo, kRec},
    {kPostPasswordLoginFinish, "post_password_login_finish", "POST", "/v1/password/login/finish",
     "", kNo, kRec},
    {kPostPasswordResetStart, "post_password_reset_start", "POST", "/v1/password/reset/start", "",
     kNo, kRec},
    {kPostPasswordResetFinish, "post_password_reset_finish", "POST", "/v1/password/reset/finish",
     "", kNo, kEVer},
    {kPutPassword, "put_password", "PUT", "/v1/password", "", kSes, kEVer},
    {kPutUsername, "put_username", "PUT", "/v1/username", "", kSes, kEVer},
    {kPutProfile, "put_profile", "PUT", "/v1/profile", "", kSes, kEVer},
    {kGetUserByUsername, "get_user_by_username", "GET", "/v1/users/by-username/{}", "", kNo,
     kRec},
    {kGetMe, "get_me", "GET", "/v1/me", "", kSes, kRec},
    {kPutMailboxTokens, "put_mailbox_tokens", "PUT", "/v1/mailbox/tokens", "", kSes, kEmp},
    {kPostMailboxDelivery, "post_mailbox_delivery", "POST", "/v1/mailbox/{}", "", Auth::kDelivery,
     kEmp},
    {kPostMailboxRequest, "post_mailbox_request", "POST", "/v1/mailbox/{}/request", "", kSes,
     kEmp},
    {kGetMailbox, "get_mailbox", "GET", "/v1/mailbox", "after", kSes, kRec},
    {kPostMailboxAck, "post_mailbox_ack", "POST", "/v1/mailbox/ack", "", kSes, kEmp},
    {kPutLinkMessage, "put_link_message", "PUT", "/v1/link/{}/{}", "", kNo, kEmp},
    {kGetLinkMessages, "get_link_messages", "GET", "/v1/link/{}/{}", "after", kNo, kRec},
    {kPostGroup, "post_group", "POST", "/v1/groups", "", kSes, kRec},
    {kPostGroupMessage, "post_group_message", "POST", "/v1/groups/{}/messages", "",
     Auth::kGroupKey, kRec},
    {kPostGroupCommit, "post_group_commit", "POST", "/v1/groups/{}/commit", "", Auth::kGroupKey,
     kRec},
    {kGetGroupMessages, "get_group_messages", "GET", "/v1/groups/{}/messages", "after",
     Auth::kGroupKey, kRec},
    {kPostBlob, "post_blob", "POST", "/v1/blobs", "", kSes, kRec},
    {kPutBlobChunk, "put_blob_chunk", "PUT", "/v1/blobs/{}/chunks/{}", "", kSes, kEmp},
    {kPostBlobFinish, "post_blob_finish", "POST", "/v1/blobs/{}/finish", "", kSes, kEmp},
    {kDeleteBlob, "delete_blob", "DELETE", "/v1/blobs/{}", "", kSes, kEmp},
    {kGetBlobChunk, "get_blob_chunk", "GET", "/v1/blobs/{}/chunks/{}", "", Auth::kBlobKey, kRaw},
    {kDeleteBlobByKey, "delete_blob_by_key", "DELETE", "/v1/blobs/{}", "", Auth::kBlobKey, kEmp},
    {kPostRoomToken, "post_room_token", "POST", "/v1/rooms/token", "", kSes, kRec},
    {kGetGifSearch, "get_gif_search", "GET", "/api/gifs/search", "", kSes, ReplyKind::kJson},
    {kGetGifMedia, "get_gif_media", "GET", "/api/gifs/media/{}", "", kNo, kRaw},
    {kGetUserByKey, "get_user_by_key", "GET", "/v1/users/by-key/{}", "", kNo, kRec},
    {kPutAvatar, "put_avatar", "PUT", "/v1/avatar", "", kSes, kEmp},
    {kGetAvatarByKey, "get_avatar_by_key", "GET", "/v1/users/by-key/{}/avatar", "", kNo, kRaw},
    {kGetAdminStats, "get_admin_stats", "GET", "/v1/admin/stats", "", kSes, kRec},
    {kPostAdminSuspend, "post_admin_suspend", "POST", "/v1/admin/suspend", "", kSes, kEmp},
    {kGetAdminSuspended, "get_admin_suspended", "GET", "/v1/admin/suspended", "", kSes, kRec},
    {kPutAnnouncement, "put_announcement", "PUT", "/v1/admin/announcement", "", kSes, kRec},
    {kDeleteAnnouncement, "delete_announcement", "DELETE", "/v1/admin/announcement", "", kSes,
     kEmp},
}};

// Compares each row's id with its index at compile time: kGetInfoV1 has the value 1, so its row
// must be the second. A new enumerator needs its row at the same position. kRouteCount is derived
// from kDeleteAnnouncement, so an enumerator added after that one must replace it there.
constexpr bool table_in_order() {
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<size_t>(kRoutes[i].id) != i) return false;
  }
  return true;
}
static_assert(table_in_order(), "route table must be in RouteId order");

// split_path cuts "/a/b/c" into {"a","b","c"}; an empty segment (a doubled or
// trailing "/") is kept as "" so it never matches "{}".
std::vector<std::string_view> split_path(std::string_view path) {
  // The pieces are views into path, so the caller's text must outlive them.
  std::vector<std::string_view> out;
  // A path that is empty or lacks the leading "/" gives no segments at all, which match_route
  // takes as no match. A lone "/" differs: it gives one empty segment.
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    // The rest after the last slash is pushed even when empty, so "/v1/me/" becomes {"v1","me",""}
    // and its three segments cannot fit the two of "/v1/me".
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

// The span points at static constant data, so it stays valid for the life of the program.
std::span<const RouteSpec> routes() { return kRoutes; }
// Relies on the order checked above. The index is not range-checked, so id must be a real
// enumerator.
const RouteSpec& route(RouteId id) { return kRoutes[static_cast<size_t>(id)]; }

std::optional<RouteMatch> match_route(std::string_view method, std::string_view path,
                                      std::string_view auth_scheme) {
  std::vector<std::string_view> segs = split_path(path);
  if (segs.empty()) return std::nullopt;
  std::optional<RouteMatch> best;
  // Starts below zero so that even a pattern made only of "{}" segments, with a score of 0, could
  // become the first match.
  int best_literals = -1;
  for (const RouteSpec& spec : kRoutes) {
    if (spec.method != method) continue;
    std::vector<std::string_view> pat = split_path(spec.pattern);
    // Equal counts are required because "{}" stands for exactly one segment and cannot span a
    // slash.
    if (pat.size() != segs.size()) continue;
    RouteMatch m{spec.id, {}};
    int literals = 0;
    bool ok = true;
    for (size_t i = 0; i < pat.size() && ok; ++i) {
      if (pat[i] == "{}") {
        // An empty segment cannot fill a placeholder, so "/v1/mailbox/" is not a delivery with an
        // empty key.
        if (segs[i].empty()) ok = false;
        // Copies the text into a std::string, so the match does not depend on path afterwards.
        // Arguments gathered before a later segment fails are dropped along with m.
        m.args.emplace_back(segs[i]);
      } else if (pat[i] == segs[i]) {
        ++literals;
      } else {
        ok = false;
      }
    }
    if (!ok) continue;
    // The session and the blob-key deletion share a path; the scheme picks.
    if (spec.id == kDeleteBlobByKey && auth_scheme != "Blob") continue;
    // The scheme is compared exactly, including case. Anything other than "Blob", even no header
    // at all, leads to the session route kDeleteBlob.
    if (spec.id == kDeleteBlob && auth_scheme == "Blob") continue;
    // For POST "/v1/mailbox/ack" the delivery row scores 2 and the later acknowledgement row
    // scores 3, so the latter replaces it. The comparison is strict, so on a tie the earlier row
    // stays.
    if (literals > best_literals) {
      best = std::move(m);
      best_literals = literals;
    }
  }
  return best;
}

}  // namespace orv::test_relay
