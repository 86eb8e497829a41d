// The script trust_book_fuzzer runs, shared with its seed writer: eight fixed
// parties (party 0 owns the book), the step layout, and run_trust_script,
// which applies a script to a fresh book and its replay record and checks
// the book's invariants after every step, aborting on the first that fails.
//
// A script is up to kMaxSteps steps; a read past the end gives zero bytes.
// Each step is an op byte (its value modulo kOpCount) and its operands:
//   kRequest, kRevoke:      from | sent | agreement
//   kAccept, kToken:        from | sent | agreement | TokenSpec
//   kOwnerRequest, kOwnerAccept, kOwnerRevoke: peer
//   kOwnerSendOwed, kOwnerOweAll: nothing
//   kTick:                  minutes
// A party byte is taken modulo kPartyCount. The sent byte picks a time
// against the clock or the last time taken from that party (SentAt); an
// agreement byte of 0 is the party's own X25519 key, any other a key filled
// with it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"
#include "core/records/signing.h"
#include "core/records/trust.h"
#include "core/trust/trust_book.h"
#include "core/trust/trust_caps.h"
#include "core/trust/trust_seen.h"
#include "core/trust/trust_token.h"

namespace orv::trust::fuzzing {

inline constexpr size_t kPartyCount = 8;
inline constexpr uint8_t kOwner = 0;
inline constexpr size_t kMaxSteps = 64;
inline constexpr uint64_t kStartMs = 1'700'000'000'000;
inline constexpr size_t kMaxRawToken = 160;

enum class Op : uint8_t {
  // Trust messages from a party, as apply_trust_message takes them.
  kRequest = 0,
  kAccept = 1,
  kToken = 2,
  kRevoke = 3,
  // The owner's own steps, as the engine's trust commands and upkeep take
  // them, every send succeeding.
  kOwnerRequest = 4,   // request_trust
  kOwnerAccept = 5,    // accept_trust, which issues a token
  kOwnerRevoke = 6,    // revoke_trust
  kOwnerSendOwed = 7,  // send_owed_trust_tokens
  kOwnerOweAll = 8,    // resume_trust after an unlock
  kTick = 9,           // the clock moves on
};
inline constexpr uint8_t kOpCount = 10;

// SentAt: the sent byte's top two bits; the low six are `n`.
enum class SentAt : uint8_t {
  kNearLast = 0,  // the last time taken from the party + n - 32 (a replay at n = 32)
  kPast = 1,      // now - n seconds
  kAhead = 2,     // now + n ms
  kEdge = 3,      // now + the allowance + n - 32 (the last one taken at n = 32)
};
inline constexpr uint8_t sent_byte(SentAt at, uint8_t n) {
  return static_cast<uint8_t>((static_cast<uint8_t>(at) << 6) | (n & 63));
}

struct Party {
  crypto::Ed25519KeyPair signing;
  crypto::X25519SecretKey x25519;
  records::Key32 id{};
  records::Key32 agreement{};
};

inline Party fixed_party(uint8_t n) {
  crypto::Ed25519Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<uint8_t>(0x40 + n * 29 + i);
  crypto::X25519SecretKey x;
  for (size_t i = 0; i < x.size(); ++i) x.data()[i] = static_cast<uint8_t>(0x90 + n * 13 + 5 * i);
  auto signing = crypto::Ed25519KeyPair::from_seed(seed);
  const records::Key32 id = signing.public_key();
  const records::Key32 agreement = crypto::x25519_public_key(x);
  return Party{std::move(signing), std::move(x), id, agreement};
}

inline const std::array<Party, kPartyCount>& parties() {
  static const std::array<Party, kPartyCount> all{fixed_party(0), fixed_party(1), fixed_party(2),
                                                  fixed_party(3), fixed_party(4), fixed_party(5),
                                                  fixed_party(6), fixed_party(7)};
  return all;
}

struct Reader {
  ByteView in;
  uint8_t byte() {
    if (in.empty()) return 0;
    const uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  uint8_t party() { return static_cast<uint8_t>(byte() % kPartyCount); }
};

// EndpointSpec: key byte (the endpoint key filled with it) | sockets byte
// (count modulo 18, one past the limit at 17; IPv6 with bit 7).
struct EndpointSpec {
  uint8_t key = 0;
  uint8_t sockets = 1;
};

// TokenSpec, an Accept's or Token's token:
//   kind byte: bit 0 clear, raw: length byte (modulo kMaxRawToken + 1) | bytes
//              bit 0 set, a sealed capability; bit 1: the associated data
//              names the issuer as sender instead of the message's sender
//   issuer | holder | signer | recipient (parties) | stamp (issued_at =
//   kStartMs + stamp seconds) | nonce byte | endpoint count (modulo 6, one
//   past the limit at 5) | count x (key | sockets) | flip byte (0 none)
//   | flip position (the sealed byte it is XORed into, modulo the size)
struct TokenSpec {
  bool raw = false;
  Bytes raw_bytes;
  bool aad_from_issuer = false;
  uint8_t issuer = 0, holder = kOwner, signer = 0, recipient = kOwner;
  uint8_t stamp = 0, nonce = 0;
  std::vector<EndpointSpec> endpoints;
  uint8_t flip = 0, flip_at = 0;

  static TokenSpec read(Reader& r) {
    TokenSpec t;
    const uint8_t kind = r.byte();
    if ((kind & 1) == 0) {
      t.raw = true;
      const size_t n = r.byte() % (kMaxRawToken + 1);
      for (size_t i = 0; i < n && !r.in.empty(); ++i) t.raw_bytes.push_back(r.byte());
      return t;
    }
    t.aad_from_issuer = (kind & 2) != 0;
    t.issuer = r.party();
    t.holder = r.party();
    t.signer = r.party();
    t.recipient = r.party();
    t.stamp = r.byte();
    t.nonce = r.byte();
    const size_t count = r.byte() % 6;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t key = r.byte();
      t.endpoints.push_back(EndpointSpec{key, r.byte()});
    }
    t.flip = r.byte();
    if (t.flip != 0) t.flip_at = r.byte();
    return t;
  }

  void write(Bytes& out) const {
    if (raw) {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(raw_bytes.size()));
      out.insert(out.end(), raw_bytes.begin(), raw_bytes.end());
      return;
    }
    out.push_back(aad_from_issuer ? 3 : 1);
    out.insert(out.end(), {issuer, holder, signer, recipient, stamp, nonce});
    out.push_back(static_cast<uint8_t>(endpoints.size()));
    for (const EndpointSpec& e : endpoints) out.insert(out.end(), {e.key, e.sockets});
    out.push_back(flip);
    if (flip != 0) out.push_back(flip_at);
  }

  // bytes is the token the message carries from `sender`.
  Bytes bytes(uint8_t sender) const {
    if (raw) return raw_bytes;
    const auto& p = parties();
    records::Capability c;
    c.issuer = p[issuer].id;
    c.holder = p[holder].id;
    c.issued_at = kStartMs + uint64_t{stamp} * 1000;
    c.nonce.fill(nonce);
    for (const EndpointSpec& e : endpoints) {
      records::EndpointAddr a;
      a.endpoint_key.fill(e.key);
      for (size_t i = 0; i < e.sockets % 18u; ++i) {
        const auto port = static_cast<uint16_t>(4000 + i);
        if (e.sockets & 0x80) {
          a.addresses.push_back(records::socket_address::V6{{0xfd, e.key}, port});
        } else {
          a.addresses.push_back(records::socket_address::V4{{10, 0, e.key, 1}, port});
        }
      }
      c.endpoints.push_back(std::move(a));
    }
    const records::SignedCapability cap = records::sign_capability(std::move(c), p[signer].signing);
    const uint8_t aad_sender = aad_from_issuer ? issuer : sender;
    auto sealed = seal_trust_token(cap, p[aad_sender].id, p[recipient].id,
                                   crypto::X25519PublicKey(p[recipient].agreement));
    if (!sealed) std::abort();
    Bytes token = std::move(sealed).value();
    if (flip != 0) token[flip_at % token.size()] ^= flip;
    return token;
  }
};

// Message: a trust message's operands, after its op byte.
struct Message {
  uint8_t from = 1;
  uint8_t sent = sent_byte(SentAt::kAhead, 0);
  uint8_t agreement = 0;
  std::optional<TokenSpec> token;  // kAccept and kToken only

  static Message read(Op op, Reader& r) {
    Message m;
    m.from = r.party();
    m.sent = r.byte();
    m.agreement = r.byte();
    if (op == Op::kAccept || op == Op::kToken) m.token = TokenSpec::read(r);
    return m;
  }
  void write(Op op, Bytes& out) const {
    out.insert(out.end(), {static_cast<uint8_t>(op), from, sent, agreement});
    if (token) token->write(out);
  }
};

// ScriptSummary counts what a script reached, so a seed can be checked to
// reach past the signatures and seals.
struct ScriptSummary {
  size_t steps = 0;
  size_t taken = 0;      // messages past the replay check
  size_t effective = 0;  // messages that changed the book
  size_t mutual = 0;     // the most Mutual peers at once
  size_t updates = 0;    // Tokens that replaced a Mutual peer's capability
  size_t revoked = 0;    // peers removed by their Revoke
};

namespace internal {

// capability_holds checks, with the crypto layer itself rather than the
// book's helper, that `cap` is issued and signed by `peer` to `owner` within
// the address limits.
inline bool capability_holds(const records::SignedCapability& cap, const records::Key32& peer,
                             const records::Key32& owner) {
  if (cap.body.endpoints.size() > kMaxCapabilityAddresses) return false;
  for (const auto& a : cap.body.endpoints) {
    if (a.addresses.size() > kMaxAddressSockets) return false;
  }
  if (cap.body.issuer != peer || cap.body.holder != owner || cap.signer != peer) return false;
  const Bytes payload = records::signed_payload(records::label::kCapability, cap.body);
  return crypto::ed25519_verify(peer, payload, cap.signature).has_value();
}

struct Run {
  TrustLedger ledger;
  uint64_t now_ms = kStartMs;
  // What the replay record must hold, and every (peer, sent_ms) ever taken.
  TrustSeen expected_seen;
  std::set<std::pair<records::Key32, uint64_t>> taken;
  ScriptSummary summary;

  Run() { ledger.book.owner = parties()[kOwner].id; }

  uint64_t sent_ms(uint8_t from, uint8_t b) const {
    const uint64_t n = b & 63;
    switch (static_cast<SentAt>(b >> 6)) {
      case SentAt::kNearLast: {
        auto it = expected_seen.find(parties()[from].id);
        return it == expected_seen.end() ? now_ms : it->second + n - 32;
      }
      case SentAt::kPast:
        return now_ms - n * 1000;
      case SentAt::kAhead:
        return now_ms + n;
      case SentAt::kEdge:
        return now_ms + kTrustClockAllowanceMs + n - 32;
    }
    std::abort();
  }

  // message follows apply_trust_message (core/engine/state/trust/trust_ops.cc) in
  // its order, calling the same core/trust functions (the engine is too
  // heavy to link here): the replay check on sent_ms first, then the token
  // opened with the owner's keys, then the one book operation.
  void message(Op op, const Message& m) {
    const auto& p = parties();
    const records::Key32& sender = p[m.from].id;
    records::Key32 agreement = p[m.from].agreement;
    if (m.agreement != 0) agreement.fill(m.agreement);
    const uint64_t sent = sent_ms(m.from, m.sent);
    const Bytes token = m.token ? m.token->bytes(m.from) : Bytes{};
    const TrustBook before = ledger.book;

    // Tokens come from every device of the sender, whose clocks differ:
    // only a far-future one is refused, and the replay record is not
    // touched (each capability's issued_at orders them, per device).
    if (op == Op::kToken) {
      if (sent > now_ms + kTrustClockAllowanceMs) return;
    } else {
      const bool fresh = take_trust_sent_ms(ledger.seen, ledger.seen_floor, sender, sent, now_ms);
      auto last = expected_seen.find(sender);
      const bool owed_fresh = sent <= now_ms + kTrustClockAllowanceMs &&
                              (last == expected_seen.end() || sent > last->second);
      if (fresh != owed_fresh) std::abort();
      if (!fresh) return;
      if (!taken.emplace(sender, sent).second) std::abort();  // taken twice
      expected_seen[sender] = sent;
    }
    ++summary.taken;

    TrustBook& book = ledger.book;
    auto open = [&] { return open_trust_token(p[kOwner].x25519, p[kOwner].id, sender, token); };
    bool changed = false;
    switch (op) {
      case Op::kRequest:
        changed = record_incoming_request(book, sender, agreement).has_value();
        break;
      case Op::kAccept: {
        auto cap = open();
        changed = cap && take_accept_token(book, sender, agreement, *cap);
        break;
      }
      case Op::kToken: {
        const bool was_mutual = peer_trust_state(book, sender) == TrustState::kMutual;
        auto cap = open();
        changed = cap && take_reciprocal_token(book, sender, *cap);
        if (changed && was_mutual) ++summary.updates;
        break;
      }
      case Op::kRevoke:
        changed = remove_trust_peer(book, sender);
        if (changed) ++summary.revoked;
        break;
      default:
        std::abort();
    }
    // A refused message leaves the book as it was (the caller saves it
    // anyway, for the replay record).
    if (!changed && !(book == before)) std::abort();
    if (changed) ++summary.effective;
  }

  // issue follows make_trust_token: the issue time moves up before anything
  // can fail.
  void issue() {
    ledger.book.last_issued_ms =
        records::next_capability_issued_at(now_ms, ledger.book.last_issued_ms);
  }

  void owner_step(Op op, Reader& r) {
    TrustBook& book = ledger.book;
    switch (op) {
      case Op::kOwnerRequest:
        (void)record_outgoing_request(book, parties()[r.party()].id);
        break;
      case Op::kOwnerAccept:
        if (accept_incoming_request(book, parties()[r.party()].id)) issue();
        break;
      case Op::kOwnerRevoke:
        (void)remove_trust_peer(book, parties()[r.party()].id);
        break;
      case Op::kOwnerSendOwed:
        for (const auto& [peer, key] : owed_trust_tokens(book)) {
          issue();
          clear_trust_owed(book, peer);
        }
        break;
      case Op::kOwnerOweAll:
        owe_all_mutual_tokens(book);
        break;
      case Op::kTick:
        now_ms += uint64_t{r.byte()} * 60'000;
        break;
      default:
        std::abort();
    }
  }

  // check holds the invariants of the ledger after a step against the
  // ledger before it. The checks are pure functions of the book and of the
  // record, so an unchanged one was checked already.
  void check(const TrustLedger& before, bool first) {
    const TrustBook& book = ledger.book;
    const records::Key32& owner = book.owner;
    if (first || !(book == before.book)) {
      // The other devices' capabilities are kept beside the book's value.
      TrustBook plain = book;
      for (auto& [peer, e] : plain.peers) e.device_capabilities.clear();
      const Bytes enc = encode_trust_book(book);
      auto back = decode_trust_book(enc);
      if (!back || !(*back == plain) || encode_trust_book(*back) != enc) std::abort();
      if (book.peers.count(owner) != 0) std::abort();  // never its own peer

      std::vector<records::Key32> allowed;
      size_t mutual = 0;
      for (const auto& [peer, e] : book.peers) {
        if (e.state != TrustState::kMutual) continue;
        ++mutual;
        if (!e.peer_capability) std::abort();
        auto was = before.book.peers.find(peer);
        const bool was_mutual = !first && was != before.book.peers.end() &&
                                was->second.state == TrustState::kMutual &&
                                was->second.peer_capability;
        // held_before: the capability the peer's device with this endpoint
        // had granted before the step, if any.
        auto held_before = [&](const records::SignedCapability& cap) -> const records::SignedCapability* {
          if (!was_mutual || cap.body.endpoints.empty()) return nullptr;
          const records::Key32& end = cap.body.endpoints.front().endpoint_key;
          auto same = [&](const records::SignedCapability& c) {
            return !c.body.endpoints.empty() && c.body.endpoints.front().endpoint_key == end;
          };
          if (same(*was->second.peer_capability)) return &*was->second.peer_capability;
          for (const auto& c : was->second.device_capabilities) {
            if (same(c)) return &c;
          }
          return nullptr;
        };
        const records::Key32& issuer = peer;
        auto checked = [&](const records::SignedCapability& cap) {
          const records::SignedCapability* old = held_before(cap);
          if (old == nullptr || !(*old == cap)) {
            if (!capability_holds(cap, issuer, owner)) std::abort();
            // While a peer stays Mutual each of its devices' capabilities
            // only moves forward: an old token replayed must not bring back
            // old addresses.
            if (old != nullptr && cap.body.issued_at <= old->body.issued_at) std::abort();
          }
          for (const auto& a : cap.body.endpoints) allowed.push_back(a.endpoint_key);
        };
        checked(*e.peer_capability);
        for (const auto& cap : e.device_capabilities) checked(cap);
      }
      if (allowed_endpoint_keys(book, owner) != allowed) std::abort();
      if (mutual > summary.mutual) summary.mutual = mutual;
    }
    if (first || ledger.seen != before.seen) {
      auto back = decode_trust_seen(encode_trust_seen(ledger.seen));
      if (!back || *back != ledger.seen) std::abort();
    }
    if (ledger.seen != expected_seen) std::abort();
  }
};

}  // namespace internal

inline ScriptSummary run_trust_script(ByteView script) {
  internal::Run run;
  Reader r{script};
  run.check(run.ledger, true);
  for (size_t i = 0; i < kMaxSteps && !r.in.empty(); ++i) {
    const auto op = static_cast<Op>(r.byte() % kOpCount);
    const TrustLedger before = run.ledger;
    if (op <= Op::kRevoke) {
      run.message(op, Message::read(op, r));
    } else {
      run.owner_step(op, r);
    }
    run.check(before, false);
    ++run.summary.steps;
  }
  return run.summary;
}

}  // namespace orv::trust::fuzzing
