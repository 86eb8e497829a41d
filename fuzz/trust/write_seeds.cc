// Writes the seeds of trust_book_fuzzer: scripts of whole handshakes, each
// way in, crossed and refused, built in the layout of trust_script.h and run
// through the same script runner before they are written, so that each is
// known to reach Mutual peers past the signatures and seals.
//
//   trust_write_seeds <dir>   writes <dir>/trust_book_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/trust/trust_script.h"

namespace {

using namespace orv;
using namespace orv::trust::fuzzing;

struct Script {
  Bytes bytes;
  Script& message(Op op, uint8_t from, uint8_t sent,
                  std::optional<TokenSpec> token = std::nullopt) {
    Message m;
    m.from = from;
    m.sent = sent;
    m.token = std::move(token);
    m.write(op, bytes);
    return *this;
  }
  Script& owner(Op op, uint8_t peer) {
    bytes.insert(bytes.end(), {static_cast<uint8_t>(op), peer});
    return *this;
  }
  Script& owner(Op op) {
    bytes.push_back(static_cast<uint8_t>(op));
    return *this;
  }
};

uint8_t ahead(uint8_t n) { return sent_byte(SentAt::kAhead, n); }
uint8_t after_last(uint8_t n) { return sent_byte(SentAt::kNearLast, static_cast<uint8_t>(32 + n)); }

// cap is a capability issued, signed and sealed by `issuer` to the owner.
TokenSpec cap(uint8_t issuer, uint8_t stamp, std::vector<EndpointSpec> endpoints = {{0xe1, 1}}) {
  TokenSpec t;
  t.issuer = t.signer = issuer;
  t.stamp = stamp;
  t.nonce = static_cast<uint8_t>(issuer * 16 + stamp);
  t.endpoints = std::move(endpoints);
  return t;
}
TokenSpec with(TokenSpec t, void (*change)(TokenSpec&)) {
  change(t);
  return t;
}

void write(const std::filesystem::path& dir, const std::string& name, const Script& s,
           size_t mutual, size_t updates, size_t revoked) {
  const ScriptSummary got = run_trust_script(s.bytes);
  if (got.mutual < mutual || got.updates < updates || got.revoked < revoked) {
    std::fprintf(stderr,
                 "trust_write_seeds: %s reaches only %zu mutual, %zu updates, %zu revoked\n",
                 name.c_str(), got.mutual, got.updates, got.revoked);
    std::exit(1);
  }
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.bytes.data()),
          static_cast<std::streamsize>(s.bytes.size()));
  if (!f) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_write_seeds <corpus dir>\n");
    return 2;
  }
  const auto dir = std::filesystem::path(argv[1]) / "trust_book_fuzzer";
  std::filesystem::create_directories(dir);

  // The owner asks; the peer's Accept, a newer Token, an older one, a
  // replayed Accept and the peer's Revoke.
  write(dir, "outgoing-handshake",
        Script{}
            .owner(Op::kOwnerRequest, 1)
            .message(Op::kAccept, 1, ahead(1), cap(1, 10, {{0xe1, 2}, {0xe2, 0x81}}))
            .owner(Op::kOwnerSendOwed)
            .message(Op::kToken, 1, ahead(2), cap(1, 20, {{0xe3, 1}}))
            .message(Op::kToken, 1, ahead(3), cap(1, 15))
            .message(Op::kAccept, 1, after_last(0), cap(1, 30))
            .owner(Op::kTick, 5)
            .message(Op::kRevoke, 1, ahead(0)),
        1, 1, 1);

  // Peers ask and the owner accepts; the second peer's Tokens fail on each
  // check in turn (too many endpoints, another signer, a flipped byte, too
  // many sockets) before one holds.
  write(dir, "incoming-handshakes",
        Script{}
            .message(Op::kRequest, 2, ahead(0))
            .owner(Op::kOwnerAccept, 2)
            .message(Op::kToken, 2, ahead(1), cap(2, 5))
            .message(Op::kRequest, 3, ahead(0))
            .owner(Op::kOwnerAccept, 3)
            .message(Op::kToken, 3, ahead(1), cap(3, 5, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}))
            .message(Op::kToken, 3, ahead(2), with(cap(3, 5), [](TokenSpec& t) { t.signer = 4; }))
            .message(Op::kToken, 3, ahead(3),
                     with(cap(3, 5),
                          [](TokenSpec& t) {
                            t.flip = 1;
                            t.flip_at = 70;
                          }))
            .message(Op::kToken, 3, ahead(4), cap(3, 5, {{0xe5, 17}}))
            .message(Op::kToken, 3, ahead(5), cap(3, 6, {{0xe6, 16}, {0xe7, 0x82}}))
            .owner(Op::kOwnerOweAll)
            .owner(Op::kOwnerSendOwed)
            .owner(Op::kOwnerRevoke, 2),
        2, 0, 0);

  // Requests cross: the owner asks, the peer asks too, the owner accepts,
  // and the peer's Accept makes it Mutual; a later Request and Accept from
  // it change nothing.
  write(dir, "crossed-requests",
        Script{}
            .owner(Op::kOwnerRequest, 4)
            .message(Op::kRequest, 4, ahead(0))
            .owner(Op::kOwnerAccept, 4)
            .message(Op::kAccept, 4, ahead(1), cap(4, 9))
            .message(Op::kRequest, 4, ahead(2))
            .message(Op::kAccept, 4, ahead(3), cap(4, 12)),
        1, 0, 0);

  // Refusals before a handshake that holds: the owner's own messages, an
  // un-asked Accept, a Request from past the clock allowance and one at it
  // (the clock then catches up with it), then Tokens held by another, raw, sealed to another and
  // sealed by another sender.
  write(dir, "refusals",
        Script{}
            .message(Op::kRequest, kOwner, ahead(0))
            .owner(Op::kOwnerRequest, kOwner)
            .message(Op::kRequest, 5, ahead(0))
            .message(Op::kAccept, 5, ahead(1), cap(5, 1))
            .message(Op::kRequest, 6, sent_byte(SentAt::kEdge, 33))
            .message(Op::kRequest, 6, sent_byte(SentAt::kEdge, 32))
            .owner(Op::kTick, 6)
            .owner(Op::kOwnerAccept, 6)
            .message(Op::kToken, 6, after_last(1),
                     with(cap(6, 1), [](TokenSpec& t) { t.holder = 7; }))
            .message(Op::kToken, 6, after_last(2),
                     with(TokenSpec{},
                          [](TokenSpec& t) {
                            t.raw = true;
                            t.raw_bytes = Bytes(60, 0x5c);
                          }))
            .message(Op::kToken, 6, after_last(3),
                     with(cap(6, 1), [](TokenSpec& t) { t.recipient = 7; }))
            .message(Op::kToken, 6, after_last(4),
                     with(cap(7, 1), [](TokenSpec& t) { t.aad_from_issuer = true; }))
            .message(Op::kToken, 6, after_last(5), cap(6, 1)),
        1, 0, 0);
  return 0;
}
