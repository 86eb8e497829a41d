/*
 * Sends the relay owner's administration requests. Each public function wraps one relay call in a
 * lambda and hands it to owner_request, which supplies the session lock, the token and the error
 * mapping. The functions therefore differ only in the call they make and the reply type they name.
 */
#include "core/engine/state/admin/admin.h"

#include <type_traits>
#include <utility>

namespace orv::engine {

namespace {

// owner_request runs one account-scoped administration request under the
// session lock, held from the session check to the end of the exchange
// (the one retry included), and maps a relay failure through the one table.
// request is called as request(token) and returns a RelayResult.
template <typename T, typename F>
EngineResult<T> owner_request(Engine& engine, std::stop_token stop, F&& request) {
  // Declared before the session pointer and the identity reference taken from it, so the lock
  // outlasts both and is released on every return, early ones included.
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  const identity::IdentityContext& id = session->identity();
  relay::RelayResult<T> outcome =
      with_token_retry(engine.session_cache(), stop, id.keys, id.device_id,
                       [&](relay::KeyRef token) -> relay::RelayResult<T> { return request(token); });
  if (!outcome) return Err(engine_error_from_relay(outcome.error()));
  // A void result has no value to move out, so the two cases are split at compile time and the
  // other branch is not instantiated.
  if constexpr (std::is_void_v<T>) {
    return Ok();
  } else {
    return std::move(outcome).value();
  }
}

}  // namespace

EngineResult<relay::AdminStats> relay_stats(Engine& engine, std::stop_token stop) {
  // The reply type is spelled out because T appears only in the result of owner_request and cannot
  // be deduced from the lambda.
  return owner_request<relay::AdminStats>(
      engine, stop, [&](relay::KeyRef token) { return engine.relay().get_admin_stats(stop, token); });
}

EngineResult<std::vector<relay::SuspendedAccount>> suspended_accounts(Engine& engine, std::stop_token stop) {
  return owner_request<std::vector<relay::SuspendedAccount>>(
      engine, stop, [&](relay::KeyRef token) { return engine.relay().get_admin_suspended(stop, token); });
}

EngineResult<void> set_account_suspended(Engine& engine, const records::Username& username, bool suspended,
                                         std::stop_token stop) {
  // Captured by reference below, which holds because owner_request finishes its calls before this
  // frame ends.
  const relay::SuspendRequest request{username.str(), suspended};
  return owner_request<void>(
      engine, stop, [&](relay::KeyRef token) { return engine.relay().post_admin_suspend(stop, token, request); });
}

EngineResult<relay::Announcement> set_announcement(Engine& engine, std::string text, relay::AnnouncementLevel level,
                                                   std::stop_token stop) {
  // The text is moved in once, and the const request is then only read, so a repeat after a
  // renewed token sends the same announcement.
  const relay::AnnouncementRequest request{std::move(text), level};
  return owner_request<relay::Announcement>(
      engine, stop, [&](relay::KeyRef token) { return engine.relay().put_announcement(stop, token, request); });
}

EngineResult<void> clear_announcement(Engine& engine, std::stop_token stop) {
  return owner_request<void>(
      engine, stop, [&](relay::KeyRef token) { return engine.relay().delete_announcement(stop, token); });
}

}  // namespace orv::engine
