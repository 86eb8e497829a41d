#include "core/engine/state/sealing/olm_sessions.h"

#include "core/engine/hub/relay_session/relay_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orv::engine {
namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A pickle goes into the array as a JSON string without escapes; the Olm
// pickles are base64 text, so anything else means a broken pickle.
bool plain_string_byte(uint8_t c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// put_front puts a new session in front and cuts the list.
void put_front(OlmSessions& list, olm::Session session) {
  list.sessions.insert(list.sessions.begin(), std::move(session));
  if (list.sessions.size() > kMaxOlmSessions) {
    list.sessions.erase(list.sessions.begin() + kMaxOlmSessions, list.sessions.end());
  }
}

// move_to_front moves index i to 0, the others keeping their order.
void move_to_front(OlmSessions& list, size_t i) {
  std::rotate(list.sessions.begin(), list.sessions.begin() + static_cast<std::ptrdiff_t>(i),
              list.sessions.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

}  // namespace

std::array<uint8_t, kOlmSessionsKeySize> olm_sessions_key(const Key32& peer_identity, const Id16& device) {
  std::array<uint8_t, kOlmSessionsKeySize> key{};
  std::memcpy(key.data(), peer_identity.data(), peer_identity.size());
  std::memcpy(key.data() + peer_identity.size(), device.data(), device.size());
  return key;
}

Result<SecretBuffer, OlmCode> pickle_olm_sessions(const OlmSessions& list) {
  std::vector<SecretBuffer> pickles;
  pickles.reserve(list.sessions.size());
  size_t total = 2;  // the brackets
  for (const olm::Session& s : list.sessions) {
    SecretBuffer p = s.pickle();
    if (p.empty() || !std::all_of(p.data(), p.data() + p.size(), plain_string_byte)) {
      return Err(OlmCode::kPickleFailed);
    }
    total += p.size() + 2 + (pickles.empty() ? 0 : 1);
    pickles.push_back(std::move(p));
  }
  // One buffer of the final size: nothing is reallocated and left unwiped.
  SecretBuffer out(total);
  uint8_t* w = out.data();
  *w++ = '[';
  for (size_t i = 0; i < pickles.size(); ++i) {
    if (i > 0) *w++ = ',';
    *w++ = '"';
    std::memcpy(w, pickles[i].data(), pickles[i].size());
    w += pickles[i].size();
    *w++ = '"';
  }
  *w++ = ']';
  return out;
}

EngineResult<OlmSessions> unpickle_olm_sessions(ByteView json) {
  size_t at = 0;
  const size_t n = json.size();
  auto skip_space = [&] {
    while (at < n && is_space(json[at])) ++at;
  };
  skip_space();
  if (at >= n || json[at] != '[') return Err(EngineError::storage());
  ++at;
  OlmSessions list;
  skip_space();
  if (at < n && json[at] == ']') {
    ++at;
  } else {
    for (;;) {
      skip_space();
      if (at >= n || json[at] != '"') return Err(EngineError::storage());
      const size_t start = ++at;
      while (at < n && plain_string_byte(json[at])) ++at;
      if (at >= n || json[at] != '"') return Err(EngineError::storage());
      const std::string_view text(reinterpret_cast<const char*>(json.data() + start), at - start);
      ++at;
      auto session = olm::Session::unpickle(text);
      if (!session) return Err(EngineError::storage());
      // A stored list never holds more than the cap; a longer one is
      // refused rather than silently cut.
      if (list.sessions.size() == kMaxOlmSessions) return Err(EngineError::storage());
      list.sessions.push_back(std::move(*session));
      skip_space();
      if (at < n && json[at] == ',') {
        ++at;
        continue;
      }
      if (at < n && json[at] == ']') {
        ++at;
        break;
      }
      return Err(EngineError::storage());
    }
  }
  skip_space();
  if (at != n) return Err(EngineError::storage());
  return list;
}

EngineResult<OlmSessions> load_olm_sessions(storage::Store& store, const Key32& peer_identity,
                                            const Id16& device) {
  const auto key = olm_sessions_key(peer_identity, device);
  auto read = store.kv_get(kOlmSessionsNamespace, key);
  // A damaged row (the store counts it) holds no session that can be used:
  // the device is as one without a session, the next send makes a new one,
  // and its save takes the row's place.
  if (!read && read.error() == storage::StoreError::kCorrupt) return OlmSessions{};
  if (!read) return Err(EngineError::storage());
  if (!*read) return OlmSessions{};
  // The value is a SecretBuffer: wiped when it goes, on every path.
  auto list = unpickle_olm_sessions((*read)->span());
  if (!list) {
    // It opened but holds no sessions: damaged all the same.
    store.note_damage();
    return OlmSessions{};
  }
  return list;
}

EngineResult<void> save_olm_sessions(storage::Store& store, const Key32& peer_identity, const Id16& device,
                                     const OlmSessions& list) {
  auto json = pickle_olm_sessions(list);
  if (!json) return Err(EngineError::crypto());
  const auto key = olm_sessions_key(peer_identity, device);
  if (!store.kv_put(kOlmSessionsNamespace, key, json->span())) return Err(EngineError::storage());
  return Ok();
}

EngineResult<void> add_olm_sessions(storage::WriteBatch& batch, const Key32& peer_identity, const Id16& device,
                                    const OlmSessions& list) {
  auto json = pickle_olm_sessions(list);
  if (!json) return Err(EngineError::crypto());
  const auto key = olm_sessions_key(peer_identity, device);
  batch.add_put(kOlmSessionsNamespace, key, std::move(*json));
  return Ok();
}

Result<void, OlmCode> create_outbound_olm_session(OlmSessions& list, const olm::Account& account,
                                                  const Key32& their_identity_key, const Key32& their_one_time_key) {
  auto session = account.create_outbound_session(their_identity_key, their_one_time_key);
  if (!session) return Err(OlmCode::kRefused);
  put_front(list, std::move(*session));
  return Ok();
}

Result<envelope::OlmMessage, OlmCode> olm_encrypt(OlmSessions& list, ByteView plaintext) {
  if (list.sessions.empty()) return Err(OlmCode::kNoSessionToEncrypt);
  auto sealed = list.sessions.front().encrypt(plaintext);
  if (!sealed) return Err(OlmCode::kRefused);
  envelope::OlmMessage out;
  out.kind = sealed->type == olm::MessageType::kPreKey ? envelope::OlmMessageKind::kPreKey
                                                       : envelope::OlmMessageKind::kNormal;
  out.bytes = std::move(sealed->bytes);
  return out;
}

Result<OlmDecrypted, OlmCode> olm_decrypt(OlmSessions& list, olm::Account& account,
                                          const envelope::OlmMessage& message) {
  if (message.kind == envelope::OlmMessageKind::kNormal) {
    auto parsed = olm::Message::parse(message.bytes);
    if (!parsed) return Err(OlmCode::kUnparsable);
    // A failed decrypt leaves the session as it was, so trying each in turn
    // is safe.
    for (size_t i = 0; i < list.sessions.size(); ++i) {
      auto plain = list.sessions[i].decrypt(*parsed);
      if (!plain) continue;
      move_to_front(list, i);
      return OlmDecrypted{std::move(*plain), false};
    }
    return Err(OlmCode::kNoSession);
  }

  auto parsed = olm::PreKeyMessage::parse(message.bytes);
  if (!parsed) return Err(OlmCode::kUnparsable);
  const olm::SessionId named = parsed->session_id();
  for (size_t i = 0; i < list.sessions.size(); ++i) {
    if (list.sessions[i].id() != named) continue;
    // The session this message belongs to decrypts it or nothing does: the
    // one-time key it used may be gone from the account already.
    auto plain = list.sessions[i].decrypt(*parsed);
    if (!plain) return Err(OlmCode::kNoSession);
    move_to_front(list, i);
    return OlmDecrypted{std::move(*plain), false};
  }
  auto inbound = account.create_inbound_session(*parsed);
  if (!inbound) return Err(OlmCode::kNoSession);
  put_front(list, std::move(inbound->session));
  return OlmDecrypted{std::move(inbound->plaintext), true};
}

EngineResult<std::vector<relay::ClaimedDevice>> claim_device_keys(Engine& engine, UnlockedSession& session,
                                                                  const Key32& peer_identity,
                                                                  std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  auto claimed = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().claim_key_packages(stop, token, peer_identity);
  });
  if (!claimed) return Err(engine_error_from_relay(claimed.error()));
  return std::move(claimed).value();
}

}  // namespace orv::engine
