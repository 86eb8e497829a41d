// RelayApi: the one interface through which every engine area reaches the
// relay. One operation per relay endpoint, in a fixed order, plus the two
// upkeep operations of the client.
//
// Every endpoint operation is a blocking call on the calling thread: it sends
// one request (two for the relay info fallback) and returns the decoded
// reply or a RelayFailure. `stop` aborts the request under way; an aborted
// request fails with Transport. Arguments are borrowed for the duration of
// the call only; the implementation copies what it sends.
//
// Keys and tokens are passed as borrowed 32-byte views (`KeyRef`), so callers
// keep their secrets in wiped storage; a `SessionRef` of nullopt sends no
// authorization header.
//
// Thread contract: an implementation is shared by every engine task and is
// safe for concurrent calls from any number of threads without external
// synchronization; operations share nothing but the client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/relay/bodies.h"
#include "core/relay/gif.h"
#include "core/relay/records_account.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"
#include "core/relay/records_info.h"
#include "core/relay/records_keys.h"

namespace orv::relay {

using KeyRef = std::span<const uint8_t, 32>;
using SessionRef = std::optional<KeyRef>;

class RelayApi {
 public:
  virtual ~RelayApi() = default;

  // 1. reset_http_clients replaces both HTTP clients; requests already under
  // way finish on the client they started with.
  virtual void reset_http_clients() = 0;
  // 2. transport_failure_count: requests that failed in transport so far.
  virtual uint64_t transport_failure_count() const = 0;

  // 3. GET /v2/info, falling back to /v1/info only on a 404 or NotFound;
  // verified against the description's own key.
  virtual RelayResult<RelayInfo> get_relay_info(std::stop_token stop) = 0;
  // 4. POST /v1/accounts, unit reply.
  virtual RelayResult<void> post_account(std::stop_token stop,
                                         const SignedRegistration& registration) = 0;
  // 5. POST /v1/auth/challenge.
  virtual RelayResult<AuthChallengeReply> post_auth_challenge(
      std::stop_token stop, const AuthChallengeRequest& request) = 0;
  // 6. POST /v1/auth/verify.
  virtual RelayResult<RelaySession> post_auth_verify(std::stop_token stop,
                                                     const SignedAuthChallenge& answer) = 0;
  // 7. DELETE /v1/session, empty reply.
  virtual RelayResult<void> delete_session(std::stop_token stop, SessionRef session) = 0;
  // 8. PUT /v1/keys, unit reply.
  virtual RelayResult<void> put_key_packages(std::stop_token stop, SessionRef session,
                                             const KeyUpload& upload) = 0;
  // 9. POST /v1/keys/claim.
  virtual RelayResult<std::vector<ClaimedDevice>> claim_key_packages(std::stop_token stop,
                                                                     SessionRef session,
                                                                     const Key32& identity) = 0;
  // 10. GET /v1/keys/count.
  virtual RelayResult<KeyCounts> get_key_package_count(std::stop_token stop,
                                                       SessionRef session) = 0;
  // 11. PUT /v1/devices/list, unit reply.
  virtual RelayResult<void> put_device_list(std::stop_token stop, SessionRef session,
                                            const SignedDeviceList& list) = 0;
  // 12. GET /v1/devices/{identity}; nullopt when the relay holds none.
  virtual RelayResult<std::optional<SignedDeviceList>> get_device_list(std::stop_token stop,
                                                                       const Key32& identity) = 0;
  // 13. PUT /v1/account-state; the relay's new revision.
  virtual RelayResult<uint64_t> put_account_state(std::stop_token stop, SessionRef session,
                                                  const AccountStateBlob& blob) = 0;
  // 14. GET /v1/account-state; nullopt when the relay holds none.
  virtual RelayResult<std::optional<AccountStateBlob>> get_account_state(std::stop_token stop,
                                                                         SessionRef session) = 0;
  // 15. POST /v1/password/register/start.
  virtual RelayResult<RegisterStartReply> post_password_register_start(
      std::stop_token stop, SessionRef session, const PasswordStartRequest& request) = 0;
  // 16. POST /v1/accounts/create, unit reply.
  virtual RelayResult<void> post_account_create(std::stop_token stop,
                                                const SignedAccountCreation& creation) = 0;
  // 17. POST /v1/password/login/start.
  virtual RelayResult<LoginStartReply> post_password_login_start(
      std::stop_token stop, const PasswordStartRequest& request) = 0;
  // 18. POST /v1/password/login/finish.
  virtual RelayResult<LoginFinishReply> post_password_login_finish(
      std::stop_token stop, const LoginFinishRequest& request) = 0;
  // 19. POST /v1/password/reset/start.
  virtual RelayResult<ResetStartReply> post_password_reset_start(
      std::stop_token stop, const PasswordStartRequest& request) = 0;
  // 20. POST /v1/password/reset/finish, unit reply.
  virtual RelayResult<void> post_password_reset_finish(std::stop_token stop,
                                                       const ResetFinishRequest& request) = 0;
  // 21. PUT /v1/password, unit reply.
  virtual RelayResult<void> put_password(std::stop_token stop, SessionRef session,
                                         const PasswordChangeRequest& request) = 0;
  // 22. PUT /v1/username, unit reply.
  virtual RelayResult<void> put_username(std::stop_token stop, SessionRef session,
                                         const SignedProfileCard& card) = 0;
  // 23. PUT /v1/profile, unit reply.
  virtual RelayResult<void> put_profile(std::stop_token stop, SessionRef session,
                                        const SignedProfileCard& card) = 0;
  // 24. GET /v1/users/by-username/{name}; the typed name is checked first
  // (Refused InvalidRequest, nothing sent); nullopt on NotFound.
  virtual RelayResult<std::optional<PublicUser>> get_user_by_username(
      std::stop_token stop, std::string_view username) = 0;
  // 25. GET /v1/me.
  virtual RelayResult<MeReply> get_me(std::stop_token stop, SessionRef session) = 0;
  // 26. PUT /v1/mailbox/tokens, empty reply.
  virtual RelayResult<void> put_mailbox_tokens(std::stop_token stop, SessionRef session,
                                               const MailboxTokens& tokens) = 0;
  // 27. POST /v1/mailbox/{recipient} under "Delivery", empty reply.
  virtual RelayResult<void> post_mailbox_delivery(std::stop_token stop, const Key32& recipient,
                                                  KeyRef mailbox_token, ByteView envelope) = 0;
  // 28. POST /v1/mailbox/{recipient}/request, empty reply.
  virtual RelayResult<void> post_mailbox_request(std::stop_token stop, SessionRef session,
                                                 const Key32& recipient, ByteView envelope) = 0;
  // 29. GET /v1/mailbox?after={cursor}; the page as read_mailbox_page reads
  // it, so a reply that does not decode whole still yields its readable
  // items.
  virtual RelayResult<MailboxPageRead> get_mailbox(std::stop_token stop,
                                                            SessionRef session,
                                                            uint64_t after) = 0;
  // 30. POST /v1/mailbox/ack, empty reply.
  virtual RelayResult<void> post_mailbox_ack(std::stop_token stop, SessionRef session,
                                             std::span<const uint64_t> sequences) = 0;
  // 31. PUT /v1/link/{link}/{a|b}, empty reply, no authorization.
  virtual RelayResult<void> put_link_message(std::stop_token stop, const Id16& link, bool side,
                                             ByteView message) = 0;
  // 32. GET /v1/link/{link}/{a|b}?after={cursor}, no authorization.
  virtual RelayResult<std::vector<LinkMessage>> get_link_messages(std::stop_token stop,
                                                                  const Id16& link, bool side,
                                                                  uint64_t after) = 0;
  // 33. POST /v1/groups; the new group's id.
  virtual RelayResult<Id16> post_group(std::stop_token stop, SessionRef session,
                                       const GroupTokens& tokens) = 0;
  // 34. POST /v1/groups/{group}/messages under the group post key.
  virtual RelayResult<GroupPostReceipt> post_group_message(std::stop_token stop,
                                                           const Id16& group, KeyRef post_key,
                                                           ByteView message) = 0;
  // 35. POST /v1/groups/{group}/commit under the group post key.
  virtual RelayResult<GroupPostReceipt> post_group_commit(std::stop_token stop,
                                                          const Id16& group, KeyRef post_key,
                                                          const GroupCommit& commit) = 0;
  // 36. GET /v1/groups/{group}/messages?after={cursor} under the read key.
  virtual RelayResult<std::vector<GroupStreamItem>> get_group_messages(std::stop_token stop,
                                                                       const Id16& group,
                                                                       KeyRef read_key,
                                                                       uint64_t after) = 0;
  // 37. POST /v1/blobs.
  virtual RelayResult<BlobCreated> post_blob(std::stop_token stop, SessionRef session,
                                             const BlobCreate& create) = 0;
  // 38. PUT /v1/blobs/{blob}/chunks/{index}, empty reply.
  virtual RelayResult<void> put_blob_chunk(std::stop_token stop, SessionRef session,
                                           const Id16& blob, uint64_t index, ByteView chunk) = 0;
  // 39. POST /v1/blobs/{blob}/finish, empty reply.
  virtual RelayResult<void> post_blob_finish(std::stop_token stop, SessionRef session,
                                             const Id16& blob) = 0;
  // 40. DELETE /v1/blobs/{blob}, empty reply.
  virtual RelayResult<void> delete_blob(std::stop_token stop, SessionRef session,
                                        const Id16& blob) = 0;
  // 41. GET /v1/blobs/{blob}/chunks/{index} under the blob key; the bytes as sent.
  virtual RelayResult<Bytes> get_blob_chunk(std::stop_token stop, const Id16& blob,
                                            KeyRef blob_key, uint64_t index) = 0;
  // 42. DELETE /v1/blobs/{blob} under the blob key, empty reply.
  virtual RelayResult<void> delete_blob_by_key(std::stop_token stop, const Id16& blob,
                                               KeyRef blob_key) = 0;
  // 43. POST /v1/rooms/token; the relay-signed room token (unchecked here).
  virtual RelayResult<SignedRoomToken> post_room_token(std::stop_token stop, SessionRef session,
                                                       const RoomTokenRequest& request) = 0;
  // 44. GET /api/gifs/search?q=..&limit=..; the JSON reply read strictly.
  virtual RelayResult<std::vector<GifResult>> get_gif_search(std::stop_token stop,
                                                             SessionRef session,
                                                             std::string_view query,
                                                             uint32_t limit) = 0;
  // 45. GET /api/gifs/media/{id}; the id is checked first (Refused
  // InvalidRequest, nothing sent).
  virtual RelayResult<Bytes> get_gif_media(std::stop_token stop, std::string_view id) = 0;
  // 46. GET /v1/users/by-key/{identity}; nullopt on NotFound. The card's
  // signature is not checked here.
  virtual RelayResult<std::optional<SignedProfileCard>> get_user_by_key(
      std::stop_token stop, const Key32& identity) = 0;
  // 47. PUT /v1/avatar with the raw image bytes, empty reply.
  virtual RelayResult<void> put_avatar(std::stop_token stop, SessionRef session,
                                       ByteView image) = 0;
  // 48. GET /v1/users/by-key/{identity}/avatar, capped at 256 KiB; nullopt
  // on NotFound.
  virtual RelayResult<std::optional<Bytes>> get_avatar_by_key(std::stop_token stop,
                                                              const Key32& identity) = 0;
  // 49. GET /v1/admin/stats.
  virtual RelayResult<AdminStats> get_admin_stats(std::stop_token stop, SessionRef session) = 0;
  // 50. POST /v1/admin/suspend, empty reply.
  virtual RelayResult<void> post_admin_suspend(std::stop_token stop, SessionRef session,
                                               const SuspendRequest& request) = 0;
  // 51. GET /v1/admin/suspended.
  virtual RelayResult<std::vector<SuspendedAccount>> get_admin_suspended(std::stop_token stop,
                                                                         SessionRef session) = 0;
  // 52. PUT /v1/admin/announcement; the announcement now shown.
  virtual RelayResult<Announcement> put_announcement(std::stop_token stop, SessionRef session,
                                                     const AnnouncementRequest& request) = 0;
  // 53. DELETE /v1/admin/announcement, empty reply.
  virtual RelayResult<void> delete_announcement(std::stop_token stop, SessionRef session) = 0;
};

// Paths of the operations with path values, shared by the client and the
// test relay so both sides agree on the formatting: ids and keys in
// lower-case hex, numbers in decimal, the link side as "a" or "b".
namespace paths {
std::string device_list(const Key32& identity);
std::string user_by_username(std::string_view checked_username);
std::string user_by_key(const Key32& identity);
std::string avatar_by_key(const Key32& identity);
std::string mailbox_delivery(const Key32& recipient);
std::string mailbox_request(const Key32& recipient);
std::string mailbox_page(uint64_t after);
std::string link_side(const Id16& link, bool side);
std::string link_page(const Id16& link, bool side, uint64_t after);
std::string group_messages(const Id16& group);
std::string group_commit(const Id16& group);
std::string group_page(const Id16& group, uint64_t after);
std::string blob(const Id16& blob);
std::string blob_chunk(const Id16& blob, uint64_t index);
std::string blob_finish(const Id16& blob);
std::string gif_search(std::string_view query, uint32_t limit);
std::string gif_media(std::string_view checked_id);
}  // namespace paths

}  // namespace orv::relay
