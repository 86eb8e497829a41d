// Conversions from real engine values, and the wiping of the recovery
// phrase and the pairing code, watched through the global allocator.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/identity/recovery_phrase.h"
#include "core/linking/pairing.h"
#include "desktop/dto/identity.h"
#include "desktop/dto/profile.h"
#include "desktop/dto/relay.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/session.h"
#include "testing/free_probe.h"

namespace orv::desktop::dto {
namespace {

using orv::testing::FreeWatch;
// Takes the address and length while the owner still holds the block. The tests read freed and
// zero_when_freed after that owner has been moved from or destroyed.
FreeWatch& watch(const void* block, size_t size) { return orv::testing::watch_free(block, size); }
// Called at both ends of a test that watches blocks, so that no watch carries over from one test
// to the next.
void clear_watches() { orv::testing::clear_free_watches(); }

// Copies the words into ordinary strings, which compare directly with an expected list and outlive
// the record they were read from.
std::vector<std::string> words_of(const WipedWords& w) {
  std::vector<std::string> out;
  for (const WipedText& t : w) out.emplace_back(t.view());
  return out;
}

TEST(SignUpConversion, SplitsAtEveryRunOfUnicodeWhiteSpace) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> want;
  };
  // A literal is broken where the next letter is a hex digit, because a \x escape takes as many
  // hex digits as follow it: "\xA8" "c" is one byte and then c. Blanks at either end, or several
  // in a row, must not produce empty words, so input of nothing but white space gives an empty
  // list.
  const std::vector<Case> cases = {
      {"no-break space, double spaces and a line break",
       "  legal\xC2\xA0winner  thank\nyear wave sausage\tworth useful legal winner thank yellow ",
       {"legal", "winner", "thank", "year", "wave", "sausage", "worth", "useful", "legal", "winner", "thank",
        "yellow"}},
      {"ideographic space and line separator", "a\xE3\x80\x80" "b\xE2\x80\xA8" "c", {"a", "b", "c"}},
      {"nothing but white space", " \t\n\xC2\xA0", {}},
      {"a leading blank, a double blank and a line break", " a  b\nc", {"a", "b", "c"}},
      {"a byte that is not UTF-8 stays inside its word", "ab\xFF" "c d", {"ab\xFF" "c", "d"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(words_of(split_white_space(k.text)), k.want);
  }
}

// Follows the phrase through three owners: the engine's result, the record's word list and the
// JSON reply. Each watch is set before the step that should release the block and checked right
// after it.
TEST(SignUpConversion, PhraseWordsAndReplyAreZeroWhenFreed) {
  clear_watches();
  identity::RecoveryEntropy entropy;
  // A fixed pattern keeps the phrase the same on each run. The cast keeps the low eight bits, so i
  // = 10 would give 127 + 130 = 257, stored as 1.
  for (size_t i = 0; i < entropy.size(); ++i) entropy.data()[i] = static_cast<uint8_t>(0x7f + i * 13);
  engine::SignUpResult result{engine::SessionInfo{"amy", Key32{1}, Id16{2}, true, true, engine::AccountNotice::kNone, 0},
                              identity::recovery_phrase_from_entropy(entropy)};
  // Copied before the conversion, which is expected to release the buffer that text() refers to.
  const std::string phrase_copy(result.phrase.text());
  FreeWatch& phrase = watch(result.phrase.text().data(), result.phrase.text().size());

  SignUpDto dto = sign_up_dto_from_engine(std::move(result));
  EXPECT_TRUE(phrase.freed.load()) << "the engine's phrase is released by the conversion";
  EXPECT_TRUE(phrase.zero_when_freed.load());

  // Read out now because writing the reply consumes the record, and the expected JSON below still
  // needs the words.
  const std::vector<std::string> words = words_of(dto.recovery_phrase);
  ASSERT_EQ(words.size(), 12u);
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  EXPECT_EQ(joined, phrase_copy);
  // The watched length spans twelve WipedText elements, which holds because the count was asserted
  // above.
  FreeWatch& storage = watch(dto.recovery_phrase.storage(), 12 * sizeof(WipedText));

  WipedText reply = sign_up_reply_json(std::move(dto));
  EXPECT_TRUE(storage.freed.load()) << "writing the reply drops the record";
  EXPECT_TRUE(storage.zero_when_freed.load());
  // The whole reply is compared as text, so member order, camelCase keys and the explicit null for
  // an absent notice are fixed along with the values.
  std::string want = R"({"session":{"identity":")" + records::hex32_string(Key32{1}) + R"(","device":")" +
                     records::hex16_string(Id16{2}) +
                     R"(","username":"amy","online":true,"passwordAccount":true,"notice":null,"lost":[]},"recoveryPhrase":[)";
  for (size_t i = 0; i < words.size(); ++i) want += (i ? ",\"" : "\"") + words[i] + "\"";
  want += "]}";
  EXPECT_EQ(reply.view(), want);

  // Set only after the reply has been compared. The inner scope then moves the reply into a local
  // that dies at its closing brace, so the move must hand over this same block and the destructor
  // must zero and free it before the checks run.
  FreeWatch& text = watch(reply.data(), reply.size());
  { WipedText dropped = std::move(reply); }
  EXPECT_TRUE(text.freed.load());
  EXPECT_TRUE(text.zero_when_freed.load());
  clear_watches();
}

TEST(SessionConversion, EachNoticeTravelsAsItsName) {
  struct Case {
    const char* why;
    engine::AccountNotice notice;
    const char* want;  // the JSON value of "notice"
    // These defaults let the cases without damage leave out the last two values: no bits set must
    // give an empty list, not null.
    uint32_t lost = 0;
    const char* want_lost = "[]";
  };
  // The cast value 9 stands for a notice outside the known ones and must read the same as kNone.
  // In the damage case the bits are combined with kOwnDevices first, yet "server" is expected
  // first: the order of the list does not depend on how the mask was put together.
  const std::vector<Case> cases = {
      {"nothing to tell is null, not left out", engine::AccountNotice::kNone, "null"},
      {"an unfinished change that was undone", engine::AccountNotice::kPasswordChangeUndone, R"("changeUndone")"},
      {"a password set on another device", engine::AccountNotice::kPasswordChangedElsewhere,
       R"("passwordChangedElsewhere")"},
      {"the name went to another account", engine::AccountNotice::kAccountNameTaken, R"("nameTaken")"},
      {"a value this build does not know tells nothing", static_cast<engine::AccountNotice>(9), "null"},
      {"damage with the kinds lost, named in order", engine::AccountNotice::kStoreDamaged, R"("storeDamaged")",
       storage::lost_bit(storage::LostKind::kOwnDevices) | storage::lost_bit(storage::LostKind::kServer),
       R"(["server","ownDevices"])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // passwordAccount is false here and true in the sign-up test, so between them both values of
    // the flag are checked in the JSON.
    const std::string json =
        session_reply_json(session_dto_from_engine(engine::SessionInfo{"amy", Key32{1}, Id16{2}, true, false, k.notice, k.lost}));
    EXPECT_EQ(json, R"({"identity":")" + records::hex32_string(Key32{1}) + R"(","device":")" +
                        records::hex16_string(Id16{2}) +
                        R"(","username":"amy","online":true,"passwordAccount":false,"notice":)" + k.want + R"(,"lost":)" +
                        k.want_lost + "}");
  }
}

// The code must survive the move out of the offer unchanged, and the record's copy of it must be
// zeroed once the reply is written.
TEST(PairingConversion, CodeIsCopiedAndItsReplyWiped) {
  clear_watches();
  linking::PairingSecret secret;
  for (size_t i = 0; i < secret.size(); ++i) secret.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  engine::PairingOffer offer{linking::format_pairing_code(secret), 1700000120000};
  // Taken before the offer is moved from; both later comparisons rely on this copy.
  const std::string code(offer.code.text());
  PairingDto dto = pairing_dto_from_offer(std::move(offer));
  EXPECT_EQ(dto.code.view(), code);
  // Watches the buffer the record holds after the conversion, not the one the offer came with.
  FreeWatch& held = watch(dto.code.data(), dto.code.size());
  WipedText reply = pairing_reply_json(std::move(dto));
  EXPECT_EQ(reply.view(), R"({"code":")" + code + R"(","expiresAtMs":1700000120000})");
  EXPECT_TRUE(held.freed.load());
  EXPECT_TRUE(held.zero_when_freed.load());
  clear_watches();
}

TEST(DeviceConversion, ThisDeviceOnlyOnThisInstallationsId) {
  const Id16 mine{0xaa};
  const Id16 other{0xbb};
  struct Case {
    const char* why;
    engine::EngineStatus status;
    std::vector<bool> want;
  };
  // The list passed below is other, mine, other. With the match in the middle, a flag set by
  // position, on the first or last entry, would fail the first case.
  const std::vector<Case> cases = {
      {"unlocked: the matching entry", engine::Unlocked{true, Key32{}, mine}, {false, true, false}},
      {"unlocked on an id the list lacks", engine::Unlocked{true, Key32{}, Id16{0xcc}}, {false, false, false}},
      {"locked: nothing is this device", engine::Locked{}, {false, false, false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const auto list = devices_from_engine({other, mine, other}, k.status);
    std::vector<bool> got;
    for (const DeviceDto& d : list) got.push_back(d.this_device);
    EXPECT_EQ(got, k.want);
  }
  // With no devices the reply is still a JSON array, not null.
  EXPECT_EQ(device_list_reply_json(devices_from_engine({}, engine::Locked{})), "[]");
}

TEST(IdentityConversion, SummaryFieldsCarryOver) {
  const IdentityDto dto = identity_dto_from_engine(engine::IdentitySummary{1, Key32{0x11}, "burner.one", true});
  EXPECT_EQ(identity_reply_json(dto), R"({"index":1,"identity":")" + records::hex32_string(Key32{0x11}) +
                                          R"(","username":"burner.one","active":true})");
  EXPECT_EQ(identity_list_reply_json({}), "[]");
}

TEST(EngineStateConversion, LinkedFlagOnlyWhenUnlockedRevokedOnlyWhenLocked) {
  struct Case {
    const char* why;
    engine::EngineStatus status;
    bool revoked;
    const char* json;
  };
  const Case cases[] = {
      {"locked", engine::Locked{}, false, R"({"type":"locked","revoked":false})"},
      {"locked after the relay refused the device", engine::Locked{}, true, R"({"type":"locked","revoked":true})"},
      {"no account to be revoked", engine::NoVault{}, true, R"({"type":"noVault"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The linked argument is true in each of these cases yet appears in no expected text, which
    // shows that it is dropped unless the engine is unlocked. The noVault case shows the same for
    // revoked.
    EXPECT_EQ(engine_state_reply_json(engine_state_dto_from_status(c.status, true, c.revoked)), c.json);
  }
  // Registered is false while linked and revoked are true, so a mix-up between the flags would
  // show in the checks below.
  const auto dto = engine_state_dto_from_status(engine::Unlocked{false, Key32{0xab}, Id16{0xcd}}, true, true);
  // std::get throws if the record holds another alternative, which fails the test before the
  // fields are read.
  const auto& u = std::get<EngineStateDto::Unlocked>(dto.value);
  EXPECT_EQ(u.identity, records::hex32_string(Key32{0xab}));
  // Two hex digits per byte: a 32-byte key gives 64 characters and a 16-byte id gives 32.
  EXPECT_EQ(u.identity.size(), 64u);
  EXPECT_EQ(u.device.size(), 32u);
  EXPECT_FALSE(u.relay_registered);
  EXPECT_TRUE(u.linked_device);
}

// Sets just the first device byte, which is enough to order two stamps whose wall time and counter
// are equal.
records::Stamp stamp(uint64_t wall, uint32_t counter, uint8_t device_first) {
  records::Stamp s;
  s.wall_ms = wall;
  s.counter = counter;
  s.device[0] = device_first;
  return s;
}

// A message counts as unread when someone else wrote it, it is not deleted and its stamp is
// greater than the marker. Stamps are ordered by wall time, then counter, then device.
TEST(RoomSummary, UnreadCountsOthersAfterTheMarker) {
  const Key32 me{1};
  const Key32 them{2};
  const Id16 room{9};
  const records::Stamp marker = stamp(100, 5, 0x10);
  struct Case {
    const char* why;
    std::vector<SummaryMessage> messages;
    std::optional<records::Stamp> marker;
    uint32_t want;
  };
  // Against the marker (100, 5, 0x10), the stamp (100, 5, 0x11) is greater by its device, while
  // (99, 90, 0xff) is smaller because wall time decides first. In the last case message 2 is the
  // reader's own and message 3 is deleted, so messages 1 and 4 make the count 2.
  const std::vector<Case> cases = {
      {"an equal stamp is read", {{Id16{1}, them, marker, false}}, marker, 0},
      {"the same wall time and counter with a greater device is new", {{Id16{1}, them, stamp(100, 5, 0x11), false}},
       marker, 1},
      {"a smaller device is read", {{Id16{1}, them, stamp(100, 5, 0x0f), false}}, marker, 0},
      {"a greater counter is new", {{Id16{1}, them, stamp(100, 6, 0x00), false}}, marker, 1},
      {"an earlier wall time is read whatever the counter", {{Id16{1}, them, stamp(99, 90, 0xff), false}}, marker, 0},
      {"own messages never count", {{Id16{1}, me, stamp(200, 0, 0), false}}, marker, 0},
      {"deleted messages never count", {{Id16{1}, them, stamp(200, 0, 0), true}}, marker, 0},
      {"without a marker every other live message counts",
       {{Id16{1}, them, stamp(1, 0, 0), false}, {Id16{2}, me, stamp(2, 0, 0), false},
        {Id16{3}, them, stamp(3, 0, 0), true}, {Id16{4}, them, stamp(4, 0, 0), false}},
       std::nullopt, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(room_summary_from_messages(room, k.messages, me, k.marker).unread, k.want);
  }
}

TEST(RoomSummary, LastNamesTheNewestMessageEvenWhenDeleted) {
  const Key32 them{2};
  const std::vector<SummaryMessage> messages = {{Id16{1}, them, stamp(1, 0, 0), false},
                                                {Id16{7}, them, stamp(5, 1, 0x33), true}};
  // The two results follow different rules: the deleted message at wall time 5 is still the last
  // one, but it is left out of the unread count, so just the live message at wall time 1 counts.
  const RoomSummaryDto dto = room_summary_from_messages(Id16{9}, messages, Key32{1}, std::nullopt);
  EXPECT_EQ(dto.room_id, records::hex16_string(Id16{9}));
  EXPECT_EQ(dto.unread, 1u);
  // Stops the test here if there is no last message, since the lines below dereference it.
  ASSERT_TRUE(dto.last.has_value());
  EXPECT_EQ(dto.last->id, records::hex16_string(Id16{7}));
  EXPECT_EQ(dto.last->author, records::hex32_string(them));
  EXPECT_EQ(dto.last->sent.wall_ms, 5u);
  EXPECT_EQ(dto.last->sent.counter, 1u);
  EXPECT_EQ(dto.last->sent.device, records::hex16_string(stamp(5, 1, 0x33).device));
  // A room without messages has no last message at all, rather than one with blank fields.
  EXPECT_FALSE(room_summary_from_messages(Id16{9}, {}, Key32{1}, std::nullopt).last.has_value());
}

TEST(ProfileConversion, CardValuesAndAbsences) {
  records::ProfileCard card;
  card.identity_key = Key32{0x42};
  card.username = records::Username::parse("Amy_1").value();
  card.display_name = "Amy";
  card.avatar_hash = Key32{0x01};
  card.theme = std::vector<records::HexColour>{records::HexColour::parse("#A0B1C2").value()};
  card.font = records::FontId::check("mono-2").value();
  const ProfileDto full = profile_dto_from_card(card);
  EXPECT_EQ(full.identity, records::hex32_string(Key32{0x42}));
  EXPECT_EQ(full.username, "Amy_1");
  EXPECT_EQ(full.avatar, records::hex32_string(Key32{0x01}));
  EXPECT_FALSE(full.banner.has_value());
  // The expected text comes from the colour's own str(), so this check does not settle the letter
  // case of the hex digits.
  EXPECT_EQ(full.theme, (std::vector<std::string>{card.theme->at(0).str()}));
  EXPECT_EQ(full.font, "mono-2");

  identity::VerifiedProfile shown;
  shown.username = card.username;
  shown.display_name = "Amy";
  // An engaged but empty list is not the same as no list: the page gets [] for the first and null
  // for the second, so the conversion must keep them apart.
  shown.theme = std::vector<records::HexColour>{};
  // The identity is passed separately from the profile. Its value differs from the card's 0x42
  // above, so the two cannot be confused.
  const PublicProfileDto pub = public_profile_dto_from_card(Key32{0x43}, shown);
  EXPECT_EQ(pub.identity, records::hex32_string(Key32{0x43})) << "the asked identity";
  EXPECT_FALSE(pub.avatar.has_value());
  ASSERT_TRUE(pub.theme.has_value()) << "an empty list stays a list";
  EXPECT_TRUE(pub.theme->empty());
  EXPECT_FALSE(pub.font.has_value());
}

TEST(RelayProbeConversion, FingerprintCertificateAndAnnouncement) {
  relay::RelayInfo info;
  const std::array<uint8_t, 8> start = {0xa3, 0xf9, 0x71, 0xc2, 0x5b, 0x0e, 0x44, 0xd8};
  // Fills the first eight key bytes, the ones the fingerprint shows: 16 hex digits in four groups
  // of four with three blanks between them, 19 characters in total.
  std::copy(start.begin(), start.end(), info.relay_key.begin());
  // Three bytes make exactly four base64 characters, so this certificate needs no padding; the
  // single byte further down covers the padded form.
  info.sfu = relay::SfuEntry{"sfu.example.com:4433", Bytes{0x30, 0x82, 0x01}};
  relay::Announcement a;
  // The id reaches the page as text of 16 hex digits, so 255 must come out as ff behind fourteen
  // zeros.
  a.id = 255;
  a.text = "hello";
  a.level = relay::AnnouncementLevel::kWarning;
  a.posted_at_ms = 9;
  info.announcement = a;
  const RelayProbeDto dto = relay_probe_dto_from_info(info);
  EXPECT_EQ(dto.relay_id, records::hex32_string(info.relay_key));
  EXPECT_EQ(dto.fingerprint, "a3f9 71c2 5b0e 44d8");
  EXPECT_EQ(dto.fingerprint.size(), 19u);
  ASSERT_TRUE(dto.sfu.has_value());
  EXPECT_EQ(dto.sfu->addr, "sfu.example.com:4433");
  EXPECT_EQ(dto.sfu->cert_der_b64, "MIIB");
  ASSERT_TRUE(dto.announcement.has_value());
  EXPECT_EQ(dto.announcement->id, "00000000000000ff");
  EXPECT_EQ(dto.announcement->level, AnnouncementLevelDto::kWarning);

  relay::RelayInfo bare;
  // One byte fills two base64 characters and leaves two to padding, hence "AA==".
  bare.sfu = relay::SfuEntry{"h:1", Bytes{0x00}};
  const RelayProbeDto padded = relay_probe_dto_from_info(bare);
  EXPECT_EQ(padded.sfu->cert_der_b64, "AA==") << "standard base64 keeps its padding";
  EXPECT_FALSE(padded.announcement.has_value());
}

}  // namespace
}  // namespace orv::desktop::dto
