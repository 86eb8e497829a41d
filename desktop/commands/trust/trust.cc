/*
 * Maps the page's trust commands onto single engine steps and turns their answers into page
 * records. A command that names a peer parses it, takes the engine handle and runs its step,
 * stopping at the first failure. The commands that answer with a handshake state share one
 * conversion for success and error alike. A successful accept or connect also starts the accept
 * loop, which needs the desktop state and not just the engine.
 */
#include "desktop/commands/trust/trust.h"

#include "core/engine/conversations/peer_links/trusted_links.h"
#include "core/engine/state/trust/trust_commands.h"
#include "desktop/accept/accept_loop.h"
#include "core/records/names.h"

namespace orv::desktop {

namespace {

constexpr std::string_view kPeerField = "peer";

// parse_peer: whatever is wrong with the text, the page hears "peer".
Result<records::Key32, AppError> parse_peer(std::string_view text) {
  auto key = records::parse_hex32(text);
  if (!key) return Err(app_error_from_engine(records::EngineError::invalid_input(kPeerField)));
  return *key;
}

// The switch has no default, so a compiler that warns on unhandled enumerators can point out a new
// state. The return after it catches a value outside the enumeration and reports it as kNone.
dto::TrustStateDto dto_of(trust::TrustState state) {
  switch (state) {
    case trust::TrustState::kNone:
      return dto::TrustStateDto::kNone;
    case trust::TrustState::kOutgoingPending:
      return dto::TrustStateDto::kOutgoingPending;
    case trust::TrustState::kIncomingPending:
      return dto::TrustStateDto::kIncomingPending;
    case trust::TrustState::kAwaitingReciprocation:
      return dto::TrustStateDto::kAwaitingReciprocation;
    case trust::TrustState::kMutual:
      return dto::TrustStateDto::kMutual;
  }
  return dto::TrustStateDto::kNone;
}

Result<dto::TrustStateDto, AppError> state_reply(const engine::EngineResult<trust::TrustState>& r) {
  if (!r) return Err(app_error_from_engine(r.error()));
  return dto_of(*r);
}

}  // namespace

Result<dto::TrustStateDto, AppError> request_trusted_friend(DesktopState& state, std::string_view peer) {
  const records::Key32 key = ORV_TRY(parse_peer(peer));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return state_reply(engine::request_trust(*engine, key));
}

// Keeps the order the engine gives; with no request waiting the page gets an empty list, not an
// error.
Result<std::vector<dto::ConsentWarningDto>, AppError> pending_trust_requests(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto warnings = engine::pending_trust_warnings(*engine);
  if (!warnings) return Err(app_error_from_engine(warnings.error()));
  std::vector<dto::ConsentWarningDto> out;
  out.reserve(warnings->size());
  for (const engine::ConsentWarning& w : *warnings) out.push_back(dto::consent_warning_dto_from_engine(w));
  return out;
}

Result<dto::TrustStateDto, AppError> accept_trusted_friend(DesktopState& state, std::string_view peer) {
  const records::Key32 key = ORV_TRY(parse_peer(peer));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto accepted = engine::accept_trust(*engine, key);
  // Checked before the reply is built, so a refused accept starts nothing. Accepting twice
  // succeeds both times, so this line can run again while the loop is already up.
  if (accepted) start_accept_loop(state);
  return state_reply(accepted);
}

Result<void, AppError> revoke_trusted_friend(DesktopState& state, std::string_view peer) {
  const records::Key32 key = ORV_TRY(parse_peer(peer));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // Leaves the accept loop as it is; only the trust with this one peer ends.
  auto done = engine::revoke_trust(*engine, key);
  if (!done) return Err(app_error_from_engine(done.error()));
  return {};
}

Result<dto::TrustStateDto, AppError> trust_state(DesktopState& state, std::string_view peer) {
  const records::Key32 key = ORV_TRY(parse_peer(peer));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return state_reply(engine::trust_state_of(*engine, key));
}

Result<dto::PathKindDto, AppError> connect_trusted_friend(DesktopState& state, std::string_view peer) {
  const records::Key32 key = ORV_TRY(parse_peer(peer));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto path = engine::connect_trust(*engine, key);
  if (!path) return Err(app_error_from_engine(path.error()));
  start_accept_loop(state);
  // The path crosses as a plain number, so renumbering the engine's path kinds would change what
  // the page is told unless the conversion follows.
  return dto::path_kind_dto_from_engine(static_cast<uint32_t>(*path));
}

}  // namespace orv::desktop
