// RelayHttpClient: the RelayApi implementation over HTTP(S) with libcurl.
//
// Thread contract: one client serves every engine task at once; all methods
// are safe to call concurrently from any thread without external
// synchronization. Each request runs on the calling thread and blocks until
// the reply is read, a time limit runs out, or the caller's stop token is
// triggered. The two HTTP clients (pooled, unpooled) each sit behind their own
// reader-writer lock held only while a handle is copied or replaced, never
// across a network wait; the transport-failure count is a lock-free atomic.
//
// Safety settings that hold for every request: redirects are never followed
// (a 3xx is an unexpected status); proxies from the environment are not used;
// plain http:// is accepted only for loopback hosts (localhost, 127.0.0.0/8,
// [::1]); every request URL is parsed once, checked against the base URL's
// scheme, host and port, and that same parsed URL is what curl connects to;
// every reply body has a cap and a larger body is refused (by its
// Content-Length before reading when it states one) without being held in
// memory; no compressed encodings are asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/relay/limits.h"
#include "core/relay/relay_api.h"

namespace orv::relay {

struct RelayClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
};

// HttpMethod: the four methods the relay uses.
enum class HttpMethod : uint8_t { kGet, kPost, kPut, kDelete };

namespace internal {
class HttpClient;
}

class RelayHttpClient final : public RelayApi {
 public:
  // create applies the base-URL rule (trim white space, drop trailing "/",
  // "https://" + something or "http://" + a loopback host) and builds both
  // HTTP clients. InvalidUrl or Transport on failure.
  static RelayResult<std::shared_ptr<RelayHttpClient>> create(std::string_view url,
                                                              RelayClientOptions options = {});
  ~RelayHttpClient() override;

  const std::string& base_url() const { return base_url_; }

  // ---- request helpers, public for the operations and their tests --------

  // relay_request sends on the pooled client, with "Bearer <hex>" when a
  // session token is given; gives the 2xx body.
  RelayResult<Bytes> relay_request(std::stop_token stop, HttpMethod method, std::string_view path,
                                   std::optional<ByteView> body, SessionRef session,
                                   size_t cap = kMaxReplyBytes);
  // relay_request_with_scheme sends on the unpooled client with
  // "<scheme> <hex key>".
  RelayResult<Bytes> relay_request_with_scheme(std::stop_token stop, HttpMethod method,
                                               std::string_view path,
                                               std::optional<ByteView> body,
                                               std::string_view scheme, KeyRef key,
                                               size_t cap = kMaxReplyBytes);
  // relay_request_empty_body_reply: relay_request whose 2xx body must hold no
  // bytes at all; any byte is UnexpectedStatus 200.
  RelayResult<void> relay_request_empty_body_reply(std::stop_token stop, HttpMethod method,
                                             std::string_view path, std::optional<ByteView> body,
                                             SessionRef session);
  // relay_request_empty_versioned_reply: relay_request whose 2xx body must be
  // exactly 0x01, the version byte of a record with no fields.
  RelayResult<void> relay_request_empty_versioned_reply(std::stop_token stop, HttpMethod method,
                                                    std::string_view path,
                                                    std::optional<ByteView> body,
                                                    SessionRef session);
  // unpooled_request: no authorization, on the unpooled client.
  RelayResult<Bytes> unpooled_request(std::stop_token stop, HttpMethod method,
                                      std::string_view path, std::optional<ByteView> body,
                                      size_t cap = kMaxReplyBytes);

  // ---- RelayApi ----------------------------------------------------------
  void reset_http_clients() override;
  uint64_t transport_failure_count() const override;
  RelayResult<RelayInfo> get_relay_info(std::stop_token stop) override;
  RelayResult<void> post_account(std::stop_token stop,
                                 const SignedRegistration& registration) override;
  RelayResult<AuthChallengeReply> post_auth_challenge(std::stop_token stop,
                                                      const AuthChallengeRequest& request) override;
  RelayResult<RelaySession> post_auth_verify(std::stop_token stop,
                                             const SignedAuthChallenge& answer) override;
  RelayResult<void> delete_session(std::stop_token stop, SessionRef session) override;
  RelayResult<void> put_key_packages(std::stop_token stop, SessionRef session,
                                     const KeyUpload& upload) override;
  RelayResult<std::vector<ClaimedDevice>> claim_key_packages(std::stop_token stop,
                                                             SessionRef session,
                                                             const Key32& identity) override;
  RelayResult<KeyCounts> get_key_package_count(std::stop_token stop, SessionRef session) override;
  RelayResult<void> put_device_list(std::stop_token stop, SessionRef session,
                                    const SignedDeviceList& list) override;
  RelayResult<std::optional<SignedDeviceList>> get_device_list(std::stop_token stop,
                                                               const Key32& identity) override;
  RelayResult<uint64_t> put_account_state(std::stop_token stop, SessionRef session,
                                          const AccountStateBlob& blob) override;
  RelayResult<std::optional<AccountStateBlob>> get_account_state(std::stop_token stop,
                                                                 SessionRef session) override;
  RelayResult<RegisterStartReply> post_password_register_start(
      std::stop_token stop, SessionRef session, const PasswordStartRequest& request) override;
  RelayResult<void> post_account_create(std::stop_token stop,
                                        const SignedAccountCreation& creation) override;
  RelayResult<LoginStartReply> post_password_login_start(
      std::stop_token stop, const PasswordStartRequest& request) override;
  RelayResult<LoginFinishReply> post_password_login_finish(
      std::stop_token stop, const LoginFinishRequest& request) override;
  RelayResult<ResetStartReply> post_password_reset_start(
      std::stop_token stop, const PasswordStartRequest& request) override;
  RelayResult<void> post_password_reset_finish(std::stop_token stop,
                                               const ResetFinishRequest& request) override;
  RelayResult<void> put_password(std::stop_token stop, SessionRef session,
                                 const PasswordChangeRequest& request) override;
  RelayResult<void> put_username(std::stop_token stop, SessionRef session,
                                 const SignedProfileCard& card) override;
  RelayResult<void> put_profile(std::stop_token stop, SessionRef session,
                                const SignedProfileCard& card) override;
  RelayResult<std::optional<PublicUser>> get_user_by_username(std::stop_token stop,
                                                              std::string_view username) override;
  RelayResult<MeReply> get_me(std::stop_token stop, SessionRef session) override;
  RelayResult<void> put_mailbox_tokens(std::stop_token stop, SessionRef session,
                                       const MailboxTokens& tokens) override;
  RelayResult<void> post_mailbox_delivery(std::stop_token stop, const Key32& recipient,
                                          KeyRef mailbox_token, ByteView envelope) override;
  RelayResult<void> post_mailbox_request(std::stop_token stop, SessionRef session,
                                         const Key32& recipient, ByteView envelope) override;
  RelayResult<MailboxPageRead> get_mailbox(std::stop_token stop, SessionRef session,
                                                    uint64_t after) override;
  RelayResult<void> post_mailbox_ack(std::stop_token stop, SessionRef session,
                                     std::span<const uint64_t> sequences) override;
  RelayResult<void> put_link_message(std::stop_token stop, const Id16& link, bool side,
                                     ByteView message) override;
  RelayResult<std::vector<LinkMessage>> get_link_messages(std::stop_token stop, const Id16& link,
                                                          bool side, uint64_t after) override;
  RelayResult<Id16> post_group(std::stop_token stop, SessionRef session,
                               const GroupTokens& tokens) override;
  RelayResult<GroupPostReceipt> post_group_message(std::stop_token stop, const Id16& group,
                                                   KeyRef post_key, ByteView message) override;
  RelayResult<GroupPostReceipt> post_group_commit(std::stop_token stop, const Id16& group,
                                                  KeyRef post_key,
                                                  const GroupCommit& commit) override;
  RelayResult<std::vector<GroupStreamItem>> get_group_messages(std::stop_token stop,
                                                               const Id16& group, KeyRef read_key,
                                                               uint64_t after) override;
  RelayResult<BlobCreated> post_blob(std::stop_token stop, SessionRef session,
                                     const BlobCreate& create) override;
  RelayResult<void> put_blob_chunk(std::stop_token stop, SessionRef session, const Id16& blob,
                                   uint64_t index, ByteView chunk) override;
  RelayResult<void> post_blob_finish(std::stop_token stop, SessionRef session,
                                     const Id16& blob) override;
  RelayResult<void> delete_blob(std::stop_token stop, SessionRef session,
                                const Id16& blob) override;
  RelayResult<Bytes> get_blob_chunk(std::stop_token stop, const Id16& blob, KeyRef blob_key,
                                    uint64_t index) override;
  RelayResult<void> delete_blob_by_key(std::stop_token stop, const Id16& blob,
                                       KeyRef blob_key) override;
  RelayResult<SignedRoomToken> post_room_token(std::stop_token stop, SessionRef session,
                                               const RoomTokenRequest& request) override;
  RelayResult<std::vector<GifResult>> get_gif_search(std::stop_token stop, SessionRef session,
                                                     std::string_view query,
                                                     uint32_t limit) override;
  RelayResult<Bytes> get_gif_media(std::stop_token stop, std::string_view id) override;
  RelayResult<std::optional<SignedProfileCard>> get_user_by_key(std::stop_token stop,
                                                                const Key32& identity) override;
  RelayResult<void> put_avatar(std::stop_token stop, SessionRef session, ByteView image) override;
  RelayResult<std::optional<Bytes>> get_avatar_by_key(std::stop_token stop,
                                                      const Key32& identity) override;
  RelayResult<AdminStats> get_admin_stats(std::stop_token stop, SessionRef session) override;
  RelayResult<void> post_admin_suspend(std::stop_token stop, SessionRef session,
                                       const SuspendRequest& request) override;
  RelayResult<std::vector<SuspendedAccount>> get_admin_suspended(std::stop_token stop,
                                                                 SessionRef session) override;
  RelayResult<Announcement> put_announcement(std::stop_token stop, SessionRef session,
                                             const AnnouncementRequest& request) override;
  RelayResult<void> delete_announcement(std::stop_token stop, SessionRef session) override;

  // The parsed parts of the base URL that every request must match.
  struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
  };

 private:
  struct Reply {
    long status = 0;
    Bytes body;
  };
  RelayHttpClient(std::string base_url, Origin origin, RelayClientOptions options);

  std::shared_ptr<internal::HttpClient> pooled() const;
  std::shared_ptr<internal::HttpClient> unpooled() const;
  // send performs one exchange and counts transport failures; the reply is
  // any status with its body, or Transport / TooLarge.
  RelayResult<Reply> send(std::stop_token stop, const internal::HttpClient& client,
                          HttpMethod method, std::string_view path, std::optional<ByteView> body,
                          std::optional<std::string_view> authorization, size_t cap,
                          std::string_view cap_text);
  // execute_relay_request: send, then 2xx gives the body, a well-formed
  // refusal gives Refused, anything else UnexpectedStatus.
  RelayResult<Bytes> execute_relay_request(std::stop_token stop,
                                           const internal::HttpClient& client, HttpMethod method,
                                           std::string_view path, std::optional<ByteView> body,
                                           std::optional<std::string_view> authorization,
                                           size_t cap);

  const std::string base_url_;
  const Origin origin_;
  const RelayClientOptions options_;
  // Each handle is read under its lock's shared side and replaced under its
  // exclusive side. (std::shared_mutex carries no capability annotation in
  // libstdc++, so the guard is stated here rather than checked.)
  mutable std::shared_mutex pooled_mu_;
  std::shared_ptr<internal::HttpClient> pooled_;  // guarded by pooled_mu_
  mutable std::shared_mutex unpooled_mu_;
  std::shared_ptr<internal::HttpClient> unpooled_;  // guarded by unpooled_mu_
  std::atomic<uint64_t> transport_failures_{0};
};

// new_relay_http_client is RelayHttpClient::create with default options.
inline RelayResult<std::shared_ptr<RelayHttpClient>> new_relay_http_client(std::string_view url) {
  return RelayHttpClient::create(url);
}

// apply_base_url_rule is the text part of the base-URL rule: trim, drop
// trailing "/", require "https://"+more or "http://"+more (byte for byte).
// Exposed for its table test.
std::optional<std::string> apply_base_url_rule(std::string_view url);

// is_loopback_host: "localhost", an IPv4 address in 127.0.0.0/8, or [::1]
// (as the URL parser gives the host).
bool is_loopback_host(std::string_view host);

}  // namespace orv::relay
