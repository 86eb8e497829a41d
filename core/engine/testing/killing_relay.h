// KillingRelay: a relay client whose process dies right after its n-th
// request was served. The relay did the work; the answer never reaches the
// engine. At that instant `at_death` runs on the requesting thread (a test
// copies the data folder there, which is what a process killed at that
// point leaves on disk: nothing of the engine runs meanwhile), and from
// then on every request fails in transport, since nothing more leaves a
// dead process. Whatever the engine still does afterwards in memory or in
// its own folder is never looked at.
//
// arm_before(n) kills the process just before its n-th request instead.
//
// Requests are counted from arm(n); a client built disarmed passes
// everything through until then. Thread contract: safe for concurrent use;
// at_death runs once, on the thread of the n-th request.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/concurrency/mutex.h"
#include "core/engine/testing/forwarding_relay.h"

namespace orv::engine::testing {

// copy_folder_as_left copies every file of a folder as it is now into
// another, which is what a process killed now leaves behind (SQLite
// rebuilds its shared-memory index).
inline void copy_folder_as_left(const std::string& from, const std::string& to) {
  // Looks at the top level only: a subfolder is not a regular file and is skipped along with its
  // contents. A database's "-wal" file passes the filter and must, since SQLite may hold committed
  // pages there that are not yet in the main file.
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("-shm")) continue;
    // With no copy options, copy_file throws when the target name exists, so `to` must be an
    // existing folder without these names. A second copy into the same folder throws instead of
    // mixing two moments.
    std::filesystem::copy_file(e.path(), std::filesystem::path(to) / name);
  }
}

// Each override hands its call to the inner relay, as a lambda, to step, which alone decides
// whether the call is made and whether its reply is returned. A new route needs an override of the
// same shape; without one it would be neither counted nor failed after death.
class KillingRelay final : public ForwardingRelay {
 public:
  // at_death must hold a callable if arm or arm_before is used: step invokes it unchecked, and an
  // empty std::function throws. arm_cut does not reach it.
  KillingRelay(std::shared_ptr<relay::RelayApi> inner, std::function<void()> at_death)
      : ForwardingRelay(std::move(inner)), at_death_(std::move(at_death)) {}

  // arm counts requests from now and dies after the n-th (n >= 1).
  void arm(uint64_t n) {
    // The count goes back to zero before the new threshold is set, because step tests for
    // equality. With 3 left over from an earlier arming and n = 2, the next request would be
    // number 4 and the kill would not come.
    served_.store(0);
    kill_after_.store(n);
  }
  // arm_cut counts requests from now and loses the answer of the n-th
  // (n >= 1) only: the relay did the work, the engine hears a transport
  // failure, and the process lives on, every later request passing
  // through. at_death does not run.
  void arm_cut(uint64_t n) {
    // The threshold is stored last because a nonzero kill_after_ is what makes step act. A request
    // that sees the new n then also sees cut_only_, and so does not take the path that kills.
    served_.store(0);
    cut_only_.store(true);
    kill_after_.store(n);
  }
  // arm_before counts requests from now and dies just before the n-th
  // (n >= 1) leaves: the relay never sees it, and the folder at_death copies
  // is what the process wrote before asking.
  void arm_before(uint64_t n) {
    // Same order as in arm_cut: the mode is in place before the threshold turns it on. No method
    // clears before_ or cut_only_, so one relay serves one kind of arming.
    served_.store(0);
    before_.store(true);
    kill_after_.store(n);
  }
  // disarm lets every request through from now on, as a client never armed.
  void disarm() { kill_after_.store(0); }
  // died: whether the n-th request came (for arm_cut: whether its answer
  // was lost).
  bool died() const { return dead_.load() || cut_.load(); }
  // killed_at names the request the process died after.
  std::string killed_at() const {
    // Returns a copy made under the lock, since a request on another thread may be writing the
    // name. step writes the name before it sets dead_ or cut_, so once died() is true the name is
    // there; before that it is empty. After arm_before it names the request that was held back.
    conc::MutexLock lock(mu_);
    return killed_at_;
  }

  // The lambda may capture by reference because step runs it, if at all, before this method
  // returns. The literal is what killed_at() reports, so a test that compares names depends on it.
  relay::RelayResult<RelayInfo> get_relay_info(std::stop_token stop) override {
    return step("get_relay_info", [&] { return inner_->get_relay_info(stop); });
  }
  relay::RelayResult<void> post_account(std::stop_token stop, const SignedRegistration& registration) override {
    return step("post_account", [&] { return inner_->post_account(stop, registration); });
  }
  // Sign-in requests count like the others. If the engine has to open a session first, the
  // challenge and the verify use up two numbers before the request a test is aiming at.
  relay::RelayResult<AuthChallengeReply> post_auth_challenge(std::stop_token stop, const AuthChallengeRequest& request) override {
    return step("post_auth_challenge", [&] { return inner_->post_auth_challenge(stop, request); });
  }
  relay::RelayResult<RelaySession> post_auth_verify(std::stop_token stop, const SignedAuthChallenge& answer) override {
    return step("post_auth_verify", [&] { return inner_->post_auth_verify(stop, answer); });
  }
  relay::RelayResult<void> delete_session(std::stop_token stop, SessionRef session) override {
    return step("delete_session", [&] { return inner_->delete_session(stop, session); });
  }
  relay::RelayResult<void> put_key_packages(std::stop_token stop, SessionRef session, const KeyUpload& upload) override {
    return step("put_key_packages", [&] { return inner_->put_key_packages(stop, session, upload); });
  }
  relay::RelayResult<std::vector<ClaimedDevice>> claim_key_packages(std::stop_token stop, SessionRef session, const Key32& identity) override {
    return step("claim_key_packages", [&] { return inner_->claim_key_packages(stop, session, identity); });
  }
  relay::RelayResult<KeyCounts> get_key_package_count(std::stop_token stop, SessionRef session) override {
    return step("get_key_package_count", [&] { return inner_->get_key_package_count(stop, session); });
  }
  relay::RelayResult<void> put_device_list(std::stop_token stop, SessionRef session, const SignedDeviceList& list) override {
    return step("put_device_list", [&] { return inner_->put_device_list(stop, session, list); });
  }
  // A lost answer arrives as a transport failure, not as an empty optional, so the caller can tell
  // "the relay has no list" from "no answer came".
  relay::RelayResult<std::optional<SignedDeviceList>> get_device_list(std::stop_token stop, const Key32& identity) override {
    return step("get_device_list", [&] { return inner_->get_device_list(stop, identity); });
  }
  relay::RelayResult<uint64_t> put_account_state(std::stop_token stop, SessionRef session, const AccountStateBlob& blob) override {
    return step("put_account_state", [&] { return inner_->put_account_state(stop, session, blob); });
  }
  relay::RelayResult<std::optional<AccountStateBlob>> get_account_state(std::stop_token stop, SessionRef session) override {
    return step("get_account_state", [&] { return inner_->get_account_state(stop, session); });
  }
  relay::RelayResult<RegisterStartReply> post_password_register_start(std::stop_token stop, SessionRef session, const PasswordStartRequest& request) override {
    return step("post_password_register_start", [&] { return inner_->post_password_register_start(stop, session, request); });
  }
  relay::RelayResult<void> post_account_create(std::stop_token stop, const SignedAccountCreation& creation) override {
    return step("post_account_create", [&] { return inner_->post_account_create(stop, creation); });
  }
  relay::RelayResult<LoginStartReply> post_password_login_start(std::stop_token stop, const PasswordStartRequest& request) override {
    return step("post_password_login_start", [&] { return inner_->post_password_login_start(stop, request); });
  }
  relay::RelayResult<LoginFinishReply> post_password_login_finish(std::stop_token stop, const LoginFinishRequest& request) override {
    return step("post_password_login_finish", [&] { return inner_->post_password_login_finish(stop, request); });
  }
  relay::RelayResult<ResetStartReply> post_password_reset_start(std::stop_token stop, const PasswordStartRequest& request) override {
    return step("post_password_reset_start", [&] { return inner_->post_password_reset_start(stop, request); });
  }
  relay::RelayResult<void> post_password_reset_finish(std::stop_token stop, const ResetFinishRequest& request) override {
    return step("post_password_reset_finish", [&] { return inner_->post_password_reset_finish(stop, request); });
  }
  relay::RelayResult<void> put_password(std::stop_token stop, SessionRef session, const PasswordChangeRequest& request) override {
    return step("put_password", [&] { return inner_->put_password(stop, session, request); });
  }
  relay::RelayResult<void> put_username(std::stop_token stop, SessionRef session, const SignedProfileCard& card) override {
    return step("put_username", [&] { return inner_->put_username(stop, session, card); });
  }
  relay::RelayResult<void> put_profile(std::stop_token stop, SessionRef session, const SignedProfileCard& card) override {
    return step("put_profile", [&] { return inner_->put_profile(stop, session, card); });
  }
  relay::RelayResult<std::optional<PublicUser>> get_user_by_username(std::stop_token stop, std::string_view username) override {
    return step("get_user_by_username", [&] { return inner_->get_user_by_username(stop, username); });
  }
  relay::RelayResult<MeReply> get_me(std::stop_token stop, SessionRef session) override {
    return step("get_me", [&] { return inner_->get_me(stop, session); });
  }
  relay::RelayResult<void> put_mailbox_tokens(std::stop_token stop, SessionRef session, const MailboxTokens& tokens) override {
    return step("put_mailbox_tokens", [&] { return inner_->put_mailbox_tokens(stop, session, tokens); });
  }
  relay::RelayResult<void> post_mailbox_delivery(std::stop_token stop, const Key32& recipient, KeyRef mailbox_token, ByteView envelope) override {
    return step("post_mailbox_delivery", [&] { return inner_->post_mailbox_delivery(stop, recipient, mailbox_token, envelope); });
  }
  relay::RelayResult<void> post_mailbox_request(std::stop_token stop, SessionRef session, const Key32& recipient, ByteView envelope) override {
    return step("post_mailbox_request", [&] { return inner_->post_mailbox_request(stop, session, recipient, envelope); });
  }
  // Reads advance the count as writes do, so a pass that fetches several pages uses one number for
  // each page.
  relay::RelayResult<MailboxPageRead> get_mailbox(std::stop_token stop, SessionRef session, uint64_t after) override {
    return step("get_mailbox", [&] { return inner_->get_mailbox(stop, session, after); });
  }
  // The span is only borrowed, as are the ByteView and string_view arguments of other routes. That
  // suffices because the inner call happens inside this one and nothing is kept for later.
  relay::RelayResult<void> post_mailbox_ack(std::stop_token stop, SessionRef session, std::span<const uint64_t> sequences) override {
    return step("post_mailbox_ack", [&] { return inner_->post_mailbox_ack(stop, session, sequences); });
  }
  relay::RelayResult<void> put_link_message(std::stop_token stop, const Id16& link, bool side, ByteView message) override {
    return step("put_link_message", [&] { return inner_->put_link_message(stop, link, side, message); });
  }
  relay::RelayResult<std::vector<LinkMessage>> get_link_messages(std::stop_token stop, const Id16& link, bool side, uint64_t after) override {
    return step("get_link_messages", [&] { return inner_->get_link_messages(stop, link, side, after); });
  }
  relay::RelayResult<Id16> post_group(std::stop_token stop, SessionRef session, const GroupTokens& tokens) override {
    return step("post_group", [&] { return inner_->post_group(stop, session, tokens); });
  }
  relay::RelayResult<GroupPostReceipt> post_group_message(std::stop_token stop, const Id16& group, KeyRef post_key, ByteView message) override {
    return step("post_group_message", [&] { return inner_->post_group_message(stop, group, post_key, message); });
  }
  relay::RelayResult<GroupPostReceipt> post_group_commit(std::stop_token stop, const Id16& group, KeyRef post_key, const GroupCommit& commit) override {
    return step("post_group_commit", [&] { return inner_->post_group_commit(stop, group, post_key, commit); });
  }
  relay::RelayResult<std::vector<GroupStreamItem>> get_group_messages(std::stop_token stop, const Id16& group, KeyRef read_key, uint64_t after) override {
    return step("get_group_messages", [&] { return inner_->get_group_messages(stop, group, read_key, after); });
  }
  relay::RelayResult<BlobCreated> post_blob(std::stop_token stop, SessionRef session, const BlobCreate& create) override {
    return step("post_blob", [&] { return inner_->post_blob(stop, session, create); });
  }
  // Each chunk is a request of its own. With arm(3) and no other traffic, post_blob is 1, the
  // first chunk 2 and the second chunk 3: the relay is given both chunks, the second answer is
  // lost, and a later post_blob_finish does not reach it.
  relay::RelayResult<void> put_blob_chunk(std::stop_token stop, SessionRef session, const Id16& blob, uint64_t index, ByteView chunk) override {
    return step("put_blob_chunk", [&] { return inner_->put_blob_chunk(stop, session, blob, index, chunk); });
  }
  relay::RelayResult<void> post_blob_finish(std::stop_token stop, SessionRef session, const Id16& blob) override {
    return step("post_blob_finish", [&] { return inner_->post_blob_finish(stop, session, blob); });
  }
  relay::RelayResult<void> delete_blob(std::stop_token stop, SessionRef session, const Id16& blob) override {
    return step("delete_blob", [&] { return inner_->delete_blob(stop, session, blob); });
  }
  relay::RelayResult<Bytes> get_blob_chunk(std::stop_token stop, const Id16& blob, KeyRef blob_key, uint64_t index) override {
    return step("get_blob_chunk", [&] { return inner_->get_blob_chunk(stop, blob, blob_key, index); });
  }
  relay::RelayResult<void> delete_blob_by_key(std::stop_token stop, const Id16& blob, KeyRef blob_key) override {
    return step("delete_blob_by_key", [&] { return inner_->delete_blob_by_key(stop, blob, blob_key); });
  }
  relay::RelayResult<SignedRoomToken> post_room_token(std::stop_token stop, SessionRef session, const RoomTokenRequest& request) override {
    return step("post_room_token", [&] { return inner_->post_room_token(stop, session, request); });
  }
  relay::RelayResult<std::vector<GifResult>> get_gif_search(std::stop_token stop, SessionRef session, std::string_view query, uint32_t limit) override {
    return step("get_gif_search", [&] { return inner_->get_gif_search(stop, session, query, limit); });
  }
  relay::RelayResult<Bytes> get_gif_media(std::stop_token stop, std::string_view id) override {
    return step("get_gif_media", [&] { return inner_->get_gif_media(stop, id); });
  }
  relay::RelayResult<std::optional<SignedProfileCard>> get_user_by_key(std::stop_token stop, const Key32& identity) override {
    return step("get_user_by_key", [&] { return inner_->get_user_by_key(stop, identity); });
  }
  relay::RelayResult<void> put_avatar(std::stop_token stop, SessionRef session, ByteView image) override {
    return step("put_avatar", [&] { return inner_->put_avatar(stop, session, image); });
  }
  relay::RelayResult<std::optional<Bytes>> get_avatar_by_key(std::stop_token stop, const Key32& identity) override {
    return step("get_avatar_by_key", [&] { return inner_->get_avatar_by_key(stop, identity); });
  }
  relay::RelayResult<AdminStats> get_admin_stats(std::stop_token stop, SessionRef session) override {
    return step("get_admin_stats", [&] { return inner_->get_admin_stats(stop, session); });
  }
  relay::RelayResult<void> post_admin_suspend(std::stop_token stop, SessionRef session, const SuspendRequest& request) override {
    return step("post_admin_suspend", [&] { return inner_->post_admin_suspend(stop, session, request); });
  }
  relay::RelayResult<std::vector<SuspendedAccount>> get_admin_suspended(std::stop_token stop, SessionRef session) override {
    return step("get_admin_suspended", [&] { return inner_->get_admin_suspended(stop, session); });
  }
  relay::RelayResult<Announcement> put_announcement(std::stop_token stop, SessionRef session, const AnnouncementRequest& request) override {
    return step("put_announcement", [&] { return inner_->put_announcement(stop, session, request); });
  }
  relay::RelayResult<void> delete_announcement(std::stop_token stop, SessionRef session) override {
    return step("delete_announcement", [&] { return inner_->delete_announcement(stop, session); });
  }

 private:
  // The return type is taken from the call, so one template serves every route: a reply passes
  // through unchanged, and the transport error converts to whichever result type the route has.
  template <typename Call>
  auto step(const char* request, Call&& call) -> decltype(call()) {
    // Tested before anything else, so after death the inner relay is not called and the count
    // stands still.
    if (dead_.load()) return Err(relay::RelayFailure::transport());
    if (before_.load() && kill_after_.load() != 0) {
      // fetch_add returns the old value, so adding 1 gives this request its own number, and
      // concurrent requests get different ones. With arm_before(3), requests 1 and 2 go through;
      // the third reads 2, makes 3, and is stopped without calling the relay.
      if (served_.fetch_add(1) + 1 != kill_after_.load()) return call();
      {
        // The lock covers only the name and is released before at_death_ runs, so the callback may
        // itself call killed_at().
        conc::MutexLock lock(mu_);
        killed_at_ = request;
      }
      // Set before the callback, so a request that starts while the folder is being copied, even
      // one made by the callback, already fails.
      dead_.store(true);
      at_death_();
      return Err(relay::RelayFailure::transport());
    }
    // The relay does its work before the request is counted, so concurrent requests are numbered
    // in the order they finish, not the order they start. A reply that is itself an error counts
    // too.
    auto reply = call();
    // Read after the call, so a request already under way when the relay is armed is counted, and
    // one under way when it is disarmed gets its reply.
    const uint64_t n = kill_after_.load();
    // While disarmed the test stops at n == 0 and served_ does not move. With arm(2), the first
    // reply makes 0 + 1 and is returned; the second makes 1 + 1 and goes on to be lost.
    if (n == 0 || served_.fetch_add(1) + 1 != n) return reply;
    {
      conc::MutexLock lock(mu_);
      killed_at_ = request;
    }
    if (cut_only_.load()) {
      // Cleared before cut_ is set, so a test that waits for died() and then arms again cannot
      // have its new threshold overwritten by this store.
      kill_after_.store(0);
      cut_.store(true);
      return Err(relay::RelayFailure::transport());
    }
    dead_.store(true);
    at_death_();
    // The reply is dropped here. The engine hears the same transport failure as if the request had
    // never arrived, though the relay has handled it.
    return Err(relay::RelayFailure::transport());
  }

  // Const, so step can call it without holding mu_.
  const std::function<void()> at_death_;
  // 0 means disarmed. Request numbers start at 1, so 0 cannot match one. disarm() resets only this
  // field and does not revive a relay that has died.
  std::atomic<uint64_t> kill_after_{0};
  std::atomic<uint64_t> served_{0};
  // Goes from false to true once and is not reset; a test that needs a living client again builds
  // a new relay.
  std::atomic<bool> dead_{false};
  std::atomic<bool> cut_only_{false};
  std::atomic<bool> before_{false};
  // Kept apart from dead_ so that died() can report a lost answer while step goes on serving
  // requests.
  std::atomic<bool> cut_{false};
  // Guards only the name, the one changing field that is not atomic; mutable because killed_at()
  // is const.
  mutable conc::Mutex mu_;
  std::string killed_at_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::engine::testing
