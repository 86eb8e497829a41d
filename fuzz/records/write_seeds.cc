// Writes seed inputs for the records fuzz targets: one filled-in value of
// every record a target dispatches to (its first byte is the type's place in
// that target's dispatch list, so keep the lists below in the same order),
// with every optional present, sequences and maps non-empty and variants
// varied, so the fuzzer starts from values that reach every field.
//
//   records_write_seeds <dir>   writes <dir>/records_<target>_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/records/account.h"
#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/group.h"
#include "core/records/relay_refusal.h"
#include "core/records/room_op.h"
#include "core/records/server_records.h"
#include "core/records/signing.h"
#include "core/records/trust.h"

namespace {

using namespace orv;
using namespace orv::records;

// Set once by main before the seed functions run; write_file builds each path from it.
std::filesystem::path g_out;

// The target has to match the middle of the fuzzer's name: "call" gives records_call_fuzzer.
// Opening the file truncates it, so a second run replaces the seeds, and two seeds of one target
// need different names.
void write_file(const std::string& target, const std::string& name, ByteView bytes) {
  const auto dir = g_out / ("records_" + target + "_fuzzer");
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the pick byte followed by the versioned encoding, which is what dispatch takes apart
// again. The pick must be below the number of types in the target's list: the call target has
// four, so 3 % 4 selects SignedRoomToken, while 4 would wrap round to SfuFrame.
template <typename T>
void seed(const std::string& target, uint8_t pick, const std::string& name, const T& value) {
  Bytes out{pick};
  const Bytes enc = value.to_versioned();
  // A seed that does not decode would only teach the fuzzer a dead end.
  auto back = T::from_versioned(enc);
  // The same test the fuzz target makes on decoded values. A failure ends the whole run with
  // status 1 before this seed is written; files written earlier stay.
  if (!back.has_value() || !(back.value() == value)) {
    std::fprintf(stderr, "records_write_seeds: %s does not round-trip\n", name.c_str());
    std::exit(1);
  }
  // The check above ran on enc alone, since from_versioned must not see the pick byte.
  append(out, enc);
  write_file(target, name, out);
}

// Gives an array of N equal bytes. Callers give neighbouring fields of one size different values,
// as in device_cert with 1, 3 and 4, so that a decoder that swaps two of them fails the comparison
// in seed.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

// One key pair for all signatures here, built from a fixed seed on the first call. Ed25519 signing
// is deterministic, so signatures over unchanged records stay the same from run to run. Records
// that carry the signer's identity, such as profile() and device_list(), take the public key from
// here too.
const crypto::Ed25519KeyPair& key() {
  static const crypto::Ed25519KeyPair k = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed());
  return k;
}

// The results are dereferenced at once, so the literals here and in account_name must satisfy
// from_decoded.
Username username() { return *Username::from_decoded("Fuzz.User_1"); }
AccountName account_name() { return *AccountName::from_decoded("fuzz.account"); }

// The last value needs 41 bits, so it exercises integers that do not fit in 32 bits.
DeviceCert device_cert() { return {filled<32>(1), filled<16>(2), filled<32>(3), filled<32>(4), 1700000000000}; }

ProfileCard profile() {
  ProfileCard c;
  c.identity_key = key().public_key();
  c.username = username();
  c.x25519_key = filled<32>(5);
  // The escapes are the two UTF-8 bytes of an accented e, so the name has 8 characters but 10
  // bytes. The plain t between them is no hex digit and so ends the escape before it.
  c.display_name = "Fuzz \xc3\xa9t\xc3\xa9";
  c.avatar_hash = filled<32>(6);
  c.banner_hash = filled<32>(7);
  c.theme = std::vector<HexColour>{*HexColour::parse("#A1B2C3"), *HexColour::parse("#000000")};
  c.font = *FontId::check("mono-2");
  return c;
}

// Holds a device certificate that is already signed; callers sign the registration again around
// it, which gives the decoder two nested signed records.
Registration registration() {
  return {filled<32>(1), filled<32>(2), filled<32>(3), sign_device_cert(device_cert(), key()), username(),
          1700000000001};
}

// The shift needs the uint64_t operand: an int shifted by 40 bits would be undefined behaviour.
RoomToken room_token() { return {filled<32>(8), filled<16>(9), 7, 1, 2, 3, 4, uint64_t{1} << 40}; }

Stamp stamp() { return {1700000000002, 3, filled<16>(4)}; }

CustomEmojiRef emoji_ref() { return {filled<16>(1), filled<16>(2), true, false}; }

// Wraps any kind of op in the same stamp and ids, so the op seeds differ only in their kind. The
// function shares its name with the scope that holds the kinds; room_op::Message still works
// because lookup before :: considers only namespaces and types. server_op below relies on the same
// rule.
RoomOp room_op(RoomOpKind kind) { return {stamp(), filled<16>(5), filled<32>(6), std::move(kind)}; }

// The two id lists have different lengths and no id in common, so mixing them up changes the
// value.
DeviceList device_list() { return {key().public_key(), 3, {filled<16>(1), filled<16>(2)}, {filled<16>(3)}}; }

FriendEntry friend_entry() {
  return {filled<32>(1), "friend", FriendshipState::kFriends, filled<32>(2), filled<32>(3), 99};
}

// Serves both as a seed of the group target and as the payload of a server Delivery message.
OutboxItem outbox_item() {
  return {filled<16>(1), filled<16>(2), group_kind::Channel{filled<16>(3)}, "general", 5, 6, to_bytes("mls")};
}

ServerOp server_op(ServerOpKind kind) { return {filled<16>(1), filled<32>(2), std::move(kind)}; }

// The number is 42 for every entry, so the two entries in record.collected_ops differ only in
// their signed op.
ServerLogEntry log_entry(ServerOpKind kind) { return {42, sign_server_op(server_op(std::move(kind)), key())}; }

// The ids refer to each other: role 4 is held by member 5, the override is keyed by channel 2 and
// role 4, and the pin sits in channel 2. Keep them in step when changing one.
ServerState server_state() {
  ServerState s;
  s.id = filled<16>(1);
  s.owner = key().public_key();
  s.name = "Fuzz server";
  s.channels[filled<16>(2)] = {"general", ChannelKind::kText, filled<16>(9), false};
  // The other channel has a value where this one has nullopt, so one seed covers both forms of the
  // optional.
  s.channels[filled<16>(3)] = {"voice", ChannelKind::kVoice, std::nullopt, true};
  s.roles[filled<16>(4)] = {"mods", 0x1f};
  s.member_roles[filled<32>(5)] = {filled<16>(4)};
  s.overrides[{filled<16>(2), filled<16>(4)}] = {1, 2};
  s.banned = {filled<32>(6)};
  s.pins[filled<16>(2)] = {filled<16>(7)};
  s.admissions[filled<32>(8)] = {filled<32>(5)};
  s.emoji[filled<16>(10)] = {"blob", true, true, filled<32>(11)};
  s.last_seq = 1700000000003;
  s.head = filled<32>(12);
  s.recent_heads = {filled<32>(13), filled<32>(14)};
  return s;
}

ServerInvite server_invite() {
  return {filled<16>(1), filled<32>(2), "https://relay.example/", 1700000000004, 10, filled<16>(3), filled<32>(4)};
}

// The second argument of seed is the type's place in the list below, counted from zero.
void account_seeds() {
  // AuthChallenge, SignedDeviceCert, KeyBackup, SignedRegistration, AccountCreation,
  // PasswordReset, SignedProfileCard
  seed("account", 0, "auth-challenge", AuthChallenge{filled<32>(1), filled<16>(2), filled<32>(3), filled<32>(4), 5});
  seed("account", 1, "device-cert", sign_device_cert(device_cert(), key()));
  seed("account", 2, "key-backup", KeyBackup{filled<24>(1), to_bytes("sealed seed")});
  seed("account", 3, "registration", sign_registration(registration(), key()));
  // The deepest account seed: a key backup, a signed registration with its signed certificate, and
  // a signed profile inside one record.
  AccountCreation creation{account_name(),      to_bytes("opaque upload"),
                           filled<16>(1),       KeyBackup{filled<24>(2), to_bytes("backup")},
                           sign_registration(registration(), key()), sign_profile(profile(), key())};
  seed("account", 4, "account-creation", creation);
  seed("account", 5, "password-reset", PasswordReset{filled<32>(1), filled<32>(2), 3, account_name(), filled<32>(4)});
  seed("account", 6, "profile", sign_profile(profile(), key()));
}

// Seeds that share a pick hold different alternatives of one variant type; the alternative is part
// of the encoding, not of the pick byte. The same signed token is used inside a join frame, inside
// a join signal and on its own.
void call_seeds() {
  // SfuFrame, SfuReply, CallSignal, SignedRoomToken
  const SignedRoomToken token = sign_record(label::kRoomToken, room_token(), key());
  seed("call", 0, "sfu-join", SfuFrame{sfu_frame::Join{token}});
  seed("call", 0, "sfu-subscribe", SfuFrame{sfu_frame::Subscribe{3, MediaKind::kKind2, 1}});
  seed("call", 0, "sfu-unsubscribe", SfuFrame{sfu_frame::Unsubscribe{3, MediaKind::kKind1}});
  seed("call", 1, "sfu-id", SfuReply{sfu_reply::Id{9}});
  seed("call", 1, "sfu-media", SfuReply{sfu_reply::Media{MediaKind::kKind2}});
  seed("call", 2, "signal-invite", CallSignal{call_signal::Invite{"sfu.example:443", to_bytes("cert"), filled<16>(1)}});
  seed("call", 2, "signal-join", CallSignal{call_signal::Join{4, token}});
  seed("call", 2, "signal-voice", CallSignal{call_signal::Voice{true, false, true}});
  seed("call", 2, "signal-key", CallSignal{call_signal::KeyUpdate{5, filled<32>(2)}});
  seed("call", 3, "room-token", token);
}

void devices_seeds() {
  // SignedDeviceList, CachedDeviceList, SignedMlsLeafBinding, OlmKey, FriendEntry, DeviceLinkBundle
  seed("devices", 0, "device-list", sign_device_list(device_list(), key()));
  seed("devices", 1, "cached-list", CachedDeviceList{123, device_list()});
  seed("devices", 2, "mls-leaf",
       sign_mls_leaf_binding(MlsLeafBinding{filled<32>(1), filled<16>(2), to_bytes("mls key")}, key()));
  seed("devices", 3, "olm-key", OlmKey{"AAAAAAAAAAE", filled<32>(1)});
  seed("devices", 4, "friend", friend_entry());
  DeviceLinkBundle bundle;
  bundle.account_name = account_name();
  LinkedIdentity id;
  id.index = 1;
  // The temporary array lives until the end of this statement, so the span is valid just while the
  // SecretArray is being constructed.
  id.seed = SecretArray<32>(std::span<const uint8_t, 32>(filled<32>(7)));
  id.username = username();
  id.friends.push_back(FriendRecord{filled<32>(8), friend_entry()});
  id.trust_book = to_bytes("trust book");
  // id is moved from here and must not be read afterwards.
  bundle.identities.push_back(std::move(id));
  bundle.relay_id = filled<32>(9);
  seed("devices", 5, "link-bundle", bundle);
}

void group_seeds() {
  // OutboxItem, PendingWelcome, GroupTokens, HlcState, RoomOp
  seed("group", 0, "outbox", outbox_item());
  seed("group", 1, "welcome", PendingWelcome{{filled<32>(1), filled<32>(2)}, to_bytes("welcome")});
  seed("group", 2, "tokens", GroupTokens{filled<32>(1), filled<32>(2)});
  seed("group", 3, "hlc", HlcState{filled<16>(1), 1700000000005, 6});
  // Shared by the message and edit seeds, so both have a non-empty emoji list.
  const std::vector<EmojiUse> emoji{{"party", emoji_ref()}};
  seed("group", 4, "op-message", room_op(room_op::Message{to_bytes("hi"), filled<16>(1), emoji}));
  seed("group", 4, "op-edit", room_op(room_op::Edit{filled<16>(1), to_bytes("edited"), emoji}));
  // The escapes are the four UTF-8 bytes of the thumbs-up emoji, which covers text outside the
  // Basic Multilingual Plane.
  seed("group", 4, "op-react", room_op(room_op::React{filled<16>(1), "\xf0\x9f\x91\x8d", emoji_ref()}));
  seed("group", 4, "op-unreact", room_op(room_op::Unreact{filled<16>(1), "party"}));
  // Leads through three layers, from room op to call signal to signed room token, so the group
  // target also reaches the call decoders.
  seed("group", 4, "op-call",
       room_op(room_op::Call{CallSignal{call_signal::Join{4, sign_record(label::kRoomToken, room_token(), key())}}}));
}

void server_seeds() {
  // ServerRecord, PendingJoin, ServerMessage, ServerState, SignedServerOp, ServerLogEntry,
  // SignedServerInvite
  ServerRecord record;
  record.state = server_state();
  // Two entries with different op kinds, so the sequence reader has to move from one variant
  // alternative to another.
  record.collected_ops = {log_entry(server_op::Create{"Fuzz server", filled<16>(1)}),
                         log_entry(server_op::Admit{filled<32>(2), filled<32>(3), 5})};
  record.collecting_from = filled<32>(4);
  // A queued message contains a whole ServerMessage, so the record decoder goes through the
  // message variant as well.
  record.held = {QueuedServerMessage{7, filled<32>(5), filled<16>(6),
                                     ServerMessage{server_message::LogRequest{filled<32>(7)}}}};
  record.joined = true;
  record.log_source = key().public_key();
  record.log_request = LogRequestState::kSent;
  record.log_requested_at_ms = 1700000000006;
  seed("server", 0, "record", record);
  PendingJoin join;
  join.server = filled<16>(1);
  join.identity = filled<32>(2);
  join.request_id = filled<16>(3);
  join.reply_secret = SecretArray<32>(std::span<const uint8_t, 32>(filled<32>(4)));
  join.created_at_ms = 5;
  seed("server", 1, "pending-join", join);
  seed("server", 2, "message-op",
       ServerMessage{server_message::Op{sign_server_op(
           server_op(server_op::CreateChannel{filled<16>(1), filled<16>(2), "general", ChannelKind::kScreen, true}),
           key())}});
  // Leaves the optional id out and the emoji list empty, the opposite of the group target's
  // op-message seed.
  seed("server", 2, "message-room",
       ServerMessage{server_message::Room{room_op(room_op::Message{to_bytes("hi"), std::nullopt, {}})}});
  seed("server", 2, "message-delivery", ServerMessage{server_message::Delivery{filled<16>(1), filled<32>(2), outbox_item()}});
  // Carries a full signed log entry, so the message decoder also reaches the server op kinds.
  ServerLogPiece piece{filled<32>(1), 3, {log_entry(server_op::Kick{filled<32>(2)})}, true};
  seed("server", 2, "message-log-piece", ServerMessage{server_message::LogPiece{piece}});
  seed("server", 3, "state", server_state());
  seed("server", 4, "op-override",
       sign_server_op(server_op(server_op::SetOverride{filled<16>(1), filled<16>(2), 3, 4}), key()));
  seed("server", 4, "op-emoji",
       sign_server_op(server_op(server_op::AddEmoji{filled<16>(1), "blob", true, false, filled<32>(2)}), key()));
  seed("server", 5, "log-entry", log_entry(server_op::CreateRole{filled<16>(1), "mods", 7}));
  seed("server", 6, "invite", sign_server_invite(server_invite(), key()));
  // The token reader, as bytes to be encoded (0xF1) and as text (0xF0).
  Bytes bytes{0xF1};
  // Both token seeds go straight to write_file, since their first byte selects the token reader
  // and is not a place in the dispatch list. With 0xF1 bit 0 is set, so the fuzzer Base64-encodes
  // these raw bytes itself before decoding.
  append(bytes, sign_server_invite(server_invite(), key()).to_versioned());
  write_file("server", "invite-token-bytes", bytes);
  // With 0xF0 bit 0 is clear, so the fuzzer takes the rest as finished token text; it therefore
  // has to be encoded here.
  std::string text = "\xf0" + encode_invite_token(sign_server_invite(server_invite(), key()));
  write_file("server", "invite-token-text", as_bytes(text));
}

void trust_seeds() {
  // SignedTrustEnvelope, SignedCapability
  TrustEnvelope e{filled<32>(1), filled<32>(2), filled<32>(3), 4, trust_message::Accept{to_bytes("token")}};
  seed("trust", 0, "envelope", sign_trust_envelope(e, key()));
  // One endpoint with an IPv4 and an IPv6 address, so both address alternatives are in the seed.
  Capability c{filled<32>(1), filled<32>(2), CapabilityKind::kDirectLink, 3, filled<16>(4),
               {EndpointAddr{filled<32>(5), {socket_address::V4{{127, 0, 0, 1}, 4433},
                                             socket_address::V6{filled<16>(6), 4434}}}}};
  seed("trust", 1, "capability", sign_capability(c, key()));
}

// This target decodes its whole input as one RelayErrorBody and has no dispatch, so a pick byte in
// front would shift the record. That is why seed is not used.
void relay_refusal_seeds() {
  Bytes bytes = RelayErrorBody{RelayErrorCode::kNotFound, "no such account"}.to_versioned();
  write_file("relay_refusal", "not-found", bytes);
}

}  // namespace

// Returns 2 for a wrong argument count. g_out has to be set before the first group of seeds; the
// groups do not depend on each other, so their order is free.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: records_write_seeds <dir>\n");
    return 2;
  }
  g_out = argv[1];
  account_seeds();
  call_seeds();
  devices_seeds();
  group_seeds();
  server_seeds();
  trust_seeds();
  relay_refusal_seeds();
  return 0;
}
