// UnservedRelay: a RelayApi whose every endpoint fails in transport, as the
// base of test doubles that serve only what a test needs.
#pragma once

#include <atomic>

#include "core/relay/relay_api.h"

namespace orv::engine::testing {

using namespace ::orv::relay;  // NOLINT: the interface's own vocabulary

// The endpoints ignore their arguments and fail at once, so a bad session, a stop request and a
// well-formed call all look alike. A double overrides what it serves, and an endpoint it left out
// shows up as a failed request instead of an invented answer. Because of override, a signature
// that no longer matches RelayApi does not compile.
class UnservedRelay : public RelayApi {
 public:
  // There are no clients to reset here; the call is only counted, so that a test can tell it was
  // made.
  void reset_http_clients() override { resets.fetch_add(1); }
  // Stays at 0 although the endpoints fail in transport, so code that compares the count before
  // and after a call sees no rise. A double that has to show lost requests overrides this or is
  // wrapped in a relay that adds its own count, as LossyRelay does.
  uint64_t transport_failure_count() const override { return 0; }
  RelayResult<RelayInfo> get_relay_info(std::stop_token) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_account(std::stop_token, const SignedRegistration&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<AuthChallengeReply> post_auth_challenge(std::stop_token, const AuthChallengeRequest&) override {
    return Err(RelayFailure::transport());
  }
  // Fails whether or not a challenge was served: no state links the endpoints. A double that signs
  // a device in has to override post_auth_challenge as well as this one.
  RelayResult<RelaySession> post_auth_verify(std::stop_token, const SignedAuthChallenge&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> delete_session(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_key_packages(std::stop_token, SessionRef, const KeyUpload&) override {
    return Err(RelayFailure::transport());
  }
  // An error, not an empty list, so the caller cannot conclude that the relay answered and had no
  // device to offer.
  RelayResult<std::vector<ClaimedDevice>> claim_key_packages(std::stop_token, SessionRef, const Key32&) override {
    return Err(RelayFailure::transport());
  }
  // No count comes back at all, which is different from a count of zero.
  RelayResult<KeyCounts> get_key_package_count(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_device_list(std::stop_token, SessionRef, const SignedDeviceList&) override {
    return Err(RelayFailure::transport());
  }
  // The failure is in the outer result. An absent list would be a successful result holding an
  // empty optional, and a double that wants that case has to return it itself.
  RelayResult<std::optional<SignedDeviceList>> get_device_list(std::stop_token, const Key32&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<uint64_t> put_account_state(std::stop_token, SessionRef, const AccountStateBlob&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<std::optional<AccountStateBlob>> get_account_state(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<RegisterStartReply> post_password_register_start(std::stop_token, SessionRef, const PasswordStartRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_account_create(std::stop_token, const SignedAccountCreation&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<LoginStartReply> post_password_login_start(std::stop_token, const PasswordStartRequest&) override {
    return Err(RelayFailure::transport());
  }
  // Serving post_password_login_start alone gets a login no further than this call, so a double
  // overrides the two together.
  RelayResult<LoginFinishReply> post_password_login_finish(std::stop_token, const LoginFinishRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<ResetStartReply> post_password_reset_start(std::stop_token, const PasswordStartRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_password_reset_finish(std::stop_token, const ResetFinishRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_password(std::stop_token, SessionRef, const PasswordChangeRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_username(std::stop_token, SessionRef, const SignedProfileCard&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_profile(std::stop_token, SessionRef, const SignedProfileCard&) override {
    return Err(RelayFailure::transport());
  }
  // This does not say that the name is free or unknown; that answer would be a success with an
  // empty optional.
  RelayResult<std::optional<PublicUser>> get_user_by_username(std::stop_token, std::string_view) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<MeReply> get_me(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_mailbox_tokens(std::stop_token, SessionRef, const MailboxTokens&) override {
    return Err(RelayFailure::transport());
  }
  // A success here would tell the sender that the relay took the message while nothing kept it.
  // The error leaves the sender knowing that it was not accepted.
  RelayResult<void> post_mailbox_delivery(std::stop_token, const Key32&, KeyRef, ByteView) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_mailbox_request(std::stop_token, SessionRef, const Key32&, ByteView) override {
    return Err(RelayFailure::transport());
  }
  // An error instead of an empty page, so a mailbox pass cannot mistake it for having read
  // everything.
  RelayResult<MailboxPageRead> get_mailbox(std::stop_token, SessionRef, uint64_t) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_mailbox_ack(std::stop_token, SessionRef, std::span<const uint64_t>) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_link_message(std::stop_token, const Id16&, bool, ByteView) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<std::vector<LinkMessage>> get_link_messages(std::stop_token, const Id16&, bool, uint64_t) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<Id16> post_group(std::stop_token, SessionRef, const GroupTokens&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<GroupPostReceipt> post_group_message(std::stop_token, const Id16&, KeyRef, ByteView) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<GroupPostReceipt> post_group_commit(std::stop_token, const Id16&, KeyRef, const GroupCommit&) override {
    return Err(RelayFailure::transport());
  }
  // An empty vector would read as having no further items in the stream; the error keeps that
  // apart from a relay that could not be reached.
  RelayResult<std::vector<GroupStreamItem>> get_group_messages(std::stop_token, const Id16&, KeyRef, uint64_t) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<BlobCreated> post_blob(std::stop_token, SessionRef, const BlobCreate&) override {
    return Err(RelayFailure::transport());
  }
  // An upload runs over post_blob, this call and post_blob_finish. A double that serves only the
  // first creates a blob whose chunks then fail here.
  RelayResult<void> put_blob_chunk(std::stop_token, SessionRef, const Id16&, uint64_t, ByteView) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_blob_finish(std::stop_token, SessionRef, const Id16&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> delete_blob(std::stop_token, SessionRef, const Id16&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<Bytes> get_blob_chunk(std::stop_token, const Id16&, KeyRef, uint64_t) override {
    return Err(RelayFailure::transport());
  }
  // Separate from delete_blob, which takes a session instead of a key; overriding one leaves the
  // other failing.
  RelayResult<void> delete_blob_by_key(std::stop_token, const Id16&, KeyRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<SignedRoomToken> post_room_token(std::stop_token, SessionRef, const RoomTokenRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<std::vector<GifResult>> get_gif_search(std::stop_token, SessionRef, std::string_view, uint32_t) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<Bytes> get_gif_media(std::stop_token, std::string_view) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<std::optional<SignedProfileCard>> get_user_by_key(std::stop_token, const Key32&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> put_avatar(std::stop_token, SessionRef, ByteView) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<std::optional<Bytes>> get_avatar_by_key(std::stop_token, const Key32&) override {
    return Err(RelayFailure::transport());
  }
  // The admin calls fail in transport too, not with a refusal, so a test about an account without
  // admin rights needs its own override.
  RelayResult<AdminStats> get_admin_stats(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> post_admin_suspend(std::stop_token, SessionRef, const SuspendRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<std::vector<SuspendedAccount>> get_admin_suspended(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<Announcement> put_announcement(std::stop_token, SessionRef, const AnnouncementRequest&) override {
    return Err(RelayFailure::transport());
  }
  RelayResult<void> delete_announcement(std::stop_token, SessionRef) override {
    return Err(RelayFailure::transport());
  }

  // Atomic, so a test may read it while another thread resets the clients. Nothing in this class
  // sets it back to zero, so compare against an earlier reading when only later resets matter.
  std::atomic<uint64_t> resets{0};
};

}  // namespace orv::engine::testing
