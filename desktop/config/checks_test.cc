/*
 * Exercises the configuration checks, mostly through tables whose rows hold an input and its
 * expected outcome; SCOPED_TRACE names the row in a failure message. The address tests pair the
 * URL rule with the real engine constructor, because the rule lets through what it cannot read and
 * leaves the refusal to the constructor. The pin tests go through default_relay_settings, so the
 * choice between whole key and fingerprint is tested together with the matching. The last tests
 * cover engine_config_from, which chains the id and SFU checks, and the pin compiled into this
 * build, which may be absent.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine/hub/http_relay.h"
#include "core/records/base64.h"
#include "desktop/config/checks.h"
#include "desktop/config/pinned_relay.h"

namespace orv::desktop {
namespace {

// Sixty-four lower-case digits that start with 0 and end in f. The tests cut, extend or alter this
// value, so its length and its end digits matter to them.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The https address passes the address rule and sfu stays unset, so the id is the one thing a test
// varies unless it sets more.
AppConfig with_id(std::string id) {
  AppConfig c;
  c.relay_url = "https://relay.example.com";
  c.relay_id = std::move(id);
  return c;
}

TEST(RelayIdRule, Table) {
  struct Case {
    const char* why;
    std::string id;
    std::string want;  // normalised id, or "refused"
  };
  // The rows with a space, "0x" or "g" replace digits instead of adding to them. They stay 64
  // characters long, so the character is what must be refused, not the length.
  const Case cases[] = {
      {"lower case stays", kId, kId},
      {"capitals come back small", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", kId},
      {"63 digits", kId.substr(1), "refused"},
      {"65 digits", kId + "0", "refused"},
      {"a space before", " " + kId.substr(1), "refused"},
      {"a space after", kId.substr(1) + " ", "refused"},
      {"a 0x prefix", "0x" + kId.substr(2), "refused"},
      {"not hex", "g" + kId.substr(1), "refused"},
      {"empty", "", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = normalise_relay_id(with_id(c.id));
    // "refused" cannot be mistaken for a normalised id, which is 64 hex digits.
    if (c.want == "refused") {
      ASSERT_FALSE(r.has_value());
      // The message is spelled out instead of taken from kRelayIdMessage, so a change to the
      // constant's wording fails here.
      EXPECT_EQ(r.error(), config_invalid_error("the relay id must be 64 hex characters"));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->relay_id, c.want);
      EXPECT_EQ(r->relay_url, "https://relay.example.com");
    }
  }
}

TEST(RelayAddressRule, Table) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://relay.example.com", false},
      {"https://192.168.1.10:8443", false},
      {"http://localhost", false},
      {"http://LOCALHOST:8443", false},
      {"http://LocalHost/", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:1", false},
      {"http://127.255.3.4:8080", false},
      {"http://127.1", false},
      {"http://0x7f.1", false},
      {"http://2130706433", false},
      {"http://[::1]", false},
      {"http://[::1]:8443", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://192.168.1.10", true},
      {"http://10.0.0.1:8080", true},
      {"http://128.0.0.1", true},
      {"http://relay.example.com", true},
      {"http://localhost.", true},
      {"http://a.localhost", true},
      {"http://localhost.example.com", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://[::127.0.0.1]", true},
      {"http://[::]", true},
      {"http://0.0.0.0", true},
      // Addresses the reader refuses are left to the engine constructor.
      {"ftp://192.168.1.10", false},
      {"192.168.1.10", false},
      {"http://[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_insecure_relay_url(c.url), c.refused);
  }
  EXPECT_EQ(kRelayAddressMessage, "the relay address must use https, or http only to this computer");
}

// builds_engine: whether the engine constructor accepts the URL.
bool builds_engine(const std::string& url) {
  // The folder does not exist, yet the relay URL is the one ground for refusal accepted below. A
  // constructor that complained about the folder or another setting would fail the test instead of
  // passing for a refused address.
  engine::EngineConfig config;
  config.data_dir = "/nonexistent-orv-dir";
  config.relay_url = url;
  auto made = engine::Engine::from_config(std::move(config), engine::http_relay_client_factory());
  if (!made) {
    EXPECT_EQ(made.error(), records::EngineError::invalid_input("relay url")) << url;
  }
  return made.has_value();
}

// Addresses built to slip another computer past the address rule: the
// rule or the engine constructor refuses each, so no engine ever talks
// plain http to it.
TEST(RelayAddressRule, TrickyAddressesNeverBuild) {
  struct Case {
    const char* why;
    std::string url;
  };
  const Case cases[] = {
      {"user info naming loopback", "http://127.0.0.1@evil.example/"},
      {"user info with a port", "http://127.0.0.1:80@evil.example/"},
      {"backslash before @", "http://evil.example\\@127.0.0.1/"},
      {"backslash after loopback", "http://127.0.0.1\\@evil.example/"},
      {"backslash after localhost", "http://localhost\\@evil.example/"},
      {"percent-escaped dot", "http://evil%2eexample/"},
      {"percent-escaped slash", "http://127.0.0.1%2f@evil.example/"},
      {"white space inside", "http://evil.example /"},
      {"a tab inside", "http://local\thost.evil.example/"},
      {"localhost with a final dot", "http://localhost./"},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]/"},
      {"LAN address", "http://192.168.1.10:8443"},
      {"no scheme", "192.168.1.10:8443"},
      {"a path hides nothing", "http://evil.example/127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const bool refused_by_rule = is_insecure_relay_url(c.url);
    // Either defence is enough, and the constructor is tried only when the rule lets the URL
    // through. The LAN address with http stops at the rule; the one without a scheme does not read
    // there, so the constructor has to refuse it.
    EXPECT_TRUE(refused_by_rule || !builds_engine(c.url)) << c.url;
  }
  // After "#" or "?" an "@" is no user info: both readings connect to
  // 127.0.0.1.
  EXPECT_FALSE(is_insecure_relay_url("http://127.0.0.1#@evil.example/"));
  EXPECT_FALSE(is_insecure_relay_url("http://127.0.0.1?@evil.example/"));
  // The rule reads percent-escaped loopback hosts as loopback; whether such
  // an address builds is the constructor's reading, which is what connects.
  EXPECT_FALSE(is_insecure_relay_url("http://%31%32%37.0.0.1/"));
  // %61 is the letter a, so this host decodes to localhost, just as the escapes in the check
  // before it decode to 127.
  EXPECT_FALSE(is_insecure_relay_url("http://loc%61lhost/"));
  // An unreadable URL is not refused by the rule; the constructor refuses
  // plain http off this computer all the same.
  EXPECT_FALSE(is_insecure_relay_url("http://[::1/"));
  EXPECT_FALSE(builds_engine("http://[::1/"));
  EXPECT_FALSE(builds_engine("relay.example.com"));
  // Each is a LAN address spoilt in one way: a port one above 65535, a space after the host, a
  // second port. None of them reads as a URL, so the rule answers false and the refusal rests on
  // the constructor.
  for (const char* lan : {"http://192.168.1.10:65536", "http://192.168.1.10 x/", "http://192.168.1.10:8443:1"}) {
    SCOPED_TRACE(lan);
    EXPECT_FALSE(is_insecure_relay_url(lan));
    EXPECT_FALSE(builds_engine(lan));
  }
  // These two show that builds_engine can succeed; without them a constructor that refused
  // everything would satisfy the checks above.
  EXPECT_TRUE(builds_engine("http://127.0.0.1:1"));
  EXPECT_TRUE(builds_engine("https://relay.example.com"));
}

// Written without a final slash or a port, so the rows below can add the parts that serialisation
// removes.
const std::string kPinUrl = "https://relay.orvane.example";

TEST(PinnedRelayRule, KeyMode) {
  // The fingerprint passed here also fits kId, but an id that reads as a whole key takes
  // precedence, which the next assertion confirms.
  const auto pin = std::optional<PinnedRelay>(default_relay_settings(kPinUrl, kId, kId.substr(0, 16)));
  ASSERT_TRUE(std::holds_alternative<PinnedKey>(pin->id));
  std::string upper_id = kId;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other_id = kId;
  // Turns the last digit from f to e. The id still reads as a key and still begins with the
  // 16-digit fingerprint, so only a comparison of the whole key can reject it.
  other_id[63] = 'e';
  struct Case {
    const char* why;
    std::string url;
    std::string id;
    bool pass;
  };
  // Host capitals, a lone final slash and port 443 for https disappear when a URL is serialised,
  // so those rows equal the pin. A path, port 8443 or another scheme survives serialisation and
  // makes the relay a different one.
  const Case cases[] = {
      {"exactly the pin", kPinUrl, kId, true},
      {"capitals in the host", "https://RELAY.Orvane.example", kId, true},
      {"a final slash", kPinUrl + "/", kId, true},
      {"the default port written out", "https://relay.orvane.example:443/", kId, true},
      {"the id in capitals", kPinUrl, upper_id, true},
      {"a path", kPinUrl + "/v1", kId, false},
      {"another port", "https://relay.orvane.example:8443", kId, false},
      {"another scheme", "http://relay.orvane.example", kId, false},
      {"another host", "https://relay.orvane.example.net", kId, false},
      {"another id", kPinUrl, other_id, false},
      {"an id that does not read", kPinUrl, kId.substr(1), false},
      {"a URL that does not read", "relay.orvane.example", kId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_pinned_relay(pin, c.url, c.id), c.pass);
  }
  // With nothing pinned every relay passes.
  EXPECT_TRUE(is_pinned_relay(std::nullopt, "https://elsewhere.example", other_id));
  // Without a pin neither argument has to be readable.
  EXPECT_TRUE(is_pinned_relay(std::nullopt, "not a url", "nor an id"));
}

TEST(PinnedRelayRule, PrefixMode) {
  struct Case {
    const char* why;
    std::string fingerprint;
    std::string id;
    bool pass;
  };
  // The wrong fingerprint differs from kId in its 16th digit alone, e for f. An empty string
  // begins every id, so it needs a refusal of its own; otherwise a pin without a fingerprint would
  // admit any key. Sixty-five characters cannot begin a 64-digit id.
  const Case cases[] = {
      {"the fingerprint", "0123456789ABCDEF", kId, true},
      {"a one-digit prefix", "0", kId, true},
      {"all 64 digits", kId, kId, true},
      {"another key", "0123456789abcdee", kId, false},
      {"an empty prefix never matches", "", kId, false},
      {"65 characters never match", kId + "0", kId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // An id that does not read as a key leaves the fingerprint in charge.
    const auto pin = std::optional<PinnedRelay>(default_relay_settings(kPinUrl, "unset", c.fingerprint));
    ASSERT_TRUE(std::holds_alternative<PinnedPrefix>(pin->id));
    EXPECT_EQ(is_pinned_relay(pin, kPinUrl, c.id), c.pass);
  }
}

TEST(SameRelay, Table) {
  AppConfig a = with_id(kId);
  std::string upper_id = kId;
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  AppConfig b = with_id(upper_id);
  // The texts differ in case, but both read as the same 32-byte key.
  EXPECT_TRUE(is_same_relay(a, b));
  // is_pinned_relay accepts this added slash, because it compares serialised URLs; is_same_relay
  // does not.
  b.relay_url += "/";
  EXPECT_FALSE(is_same_relay(a, b));  // URLs compare byte for byte
  AppConfig c = with_id("not hex");
  AppConfig d = with_id("not hex");
  EXPECT_TRUE(is_same_relay(c, d));
  d.relay_id = "NOT HEX";
  // Ids that do not read are compared as raw text, without folding case.
  EXPECT_FALSE(is_same_relay(c, d));
}

TEST(SfuRule, HostAndPortTable) {
  struct Case {
    std::string addr;
    bool pass;
  };
  const Case cases[] = {
      {"sfu:4433", true},
      {"sfu.example.com:4433", true},
      {"localhost:4433", true},
      {"127.0.0.1:4433", true},
      {"[::1]:4433", true},
      {"[2001:db8::1]:1", true},
      {"[::ffff:1.2.3.4]:65535", true},
      {"a-b.c-d:00080", true},
      {"x.123a:1", true},
      {"sfu.example.com", false},
      {"sfu.example.com:0", false},
      {"127.0.0.1:0", false},
      {"[::1]:0", false},
      {"sfu.example.com:65536", false},
      {"sfu.example.com:", false},
      {"sfu.example.com:+1", false},
      {"sfu.example.com:-1", false},
      {"::1:4433", false},
      {"sfu_1.example.com:4433", false},
      {std::string(64, 'a') + ".com:4433", false},
      {std::string(63, 'a') + ".com:4433", true},
      {"-sfu.example.com:4433", false},
      {"sfu-.example.com:4433", false},
      {"sfu..example.com:4433", false},
      {".sfu.example.com:4433", false},
      {"sfu.example.com.:4433", false},
      {"1.2.3.999:4433", false},
      {"1.2.3.4.5:4433", false},
      {"01.2.3.4:4433", false},
      {":4433", false},
      {"s\xC3\xBC" "fu.example:4433", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_host_and_port(c.addr), c.pass);
  }
  // A host of exactly 253 bytes passes, 254 fails.
  const std::string h253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(61, 'd');
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253.
  ASSERT_EQ(h253.size(), 253u);
  EXPECT_TRUE(is_host_and_port(h253 + ":1"));
  // The extra d makes the last label 62 long, still within the limit of 63, so the total length is
  // what refuses it.
  EXPECT_FALSE(is_host_and_port(h253 + "d:1"));
}

TEST(SfuRule, CheckTable) {
  struct Case {
    const char* why;
    SfuConfig sfu;
    std::string want;  // "addr|hex of cert", or the refusal message
  };
  const std::string addr_msg = std::string(kSfuAddressMessage);
  // AQID decodes to the bytes 01 02 03. The Unicode row is wrapped in U+3000, U+00A0 and U+2028,
  // while C0 A0 is an invalid two-byte spelling of a space and stays in the address. In "AR==" the
  // R is 17, binary 010001: its top two bits complete the byte 01 and the remaining 0001 should be
  // zero, so strict decoding refuses it.
  const Case cases[] = {
      {"plain", {"sfu.example.com:4433", "AQID"}, "sfu.example.com:4433|010203"},
      {"spaces around are trimmed", {"  sfu.example.com:4433\t\n", "AQID"}, "sfu.example.com:4433|010203"},
      {"Unicode white space is trimmed", {"\xE3\x80\x80\xC2\xA0[::1]:4433\xE2\x80\xA8", "AQID"}, "[::1]:4433|010203"},
      {"an overlong-encoded space is no white space", {"\xC0\xA0sfu.example.com:4433", "AQID"}, addr_msg},
      {"a bad address", {"sfu.example.com", "AQID"}, addr_msg},
      {"the address is tested first", {"sfu.example.com", "***"}, addr_msg},
      {"an empty certificate", {"sfu:1", ""}, "the SFU certificate is empty"},
      {"outside the alphabet", {"sfu:1", "AQI*"}, "the SFU certificate must be base64"},
      {"padding missing", {"sfu:1", "AQ"}, "the SFU certificate must be base64"},
      {"spare bits set", {"sfu:1", "AR=="}, "the SFU certificate must be base64"},
      {"a line break", {"sfu:1", "AQID\nAQID"}, "the SFU certificate must be base64"},
      {"url-safe alphabet", {"sfu:1", "-_-_"}, "the SFU certificate must be base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = check_sfu_config(c.sfu);
    // Success and refusal are folded into one string, so a single comparison also catches a row
    // that ends the wrong way.
    const std::string got = r ? r->addr + "|" + hex_encode(r->cert_der) : r.error().message;
    EXPECT_EQ(got, c.want);
    if (!r) {
      // The folded string holds the message alone, so the code is checked separately.
      EXPECT_EQ(r.error().code, kConfigInvalidCode);
    }
  }
  // The rows compare this message with its own constant, so in this table only the length would
  // notice a change in its wording.
  EXPECT_EQ(addr_msg.size(), 87u);
}

TEST(EngineConfigFrom, BuildsAndRefuses) {
  AppConfig c = with_id(kId);
  // The spaces are there to show that the engine receives the trimmed address.
  c.sfu = SfuConfig{" sfu.example.com:4433 ", "AQID"};
  auto r = engine_config_from(c, "/data/engine");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data_dir, "/data/engine");
  EXPECT_EQ(r->relay_url, "https://relay.example.com");
  ASSERT_TRUE(r->sfu.has_value());
  EXPECT_EQ(r->sfu->addr, "sfu.example.com:4433");
  EXPECT_EQ(r->sfu->cert_der, (Bytes{1, 2, 3}));
  // The configuration carries the id as a 32-byte key, so it is turned back into hex to compare.
  EXPECT_EQ(records::hex32_string(r->relay_id), kId);
  EXPECT_EQ(r->vault_kdf.memory_kib, 65536u);
  EXPECT_EQ(r->vault_kdf.time_cost, 3u);
  EXPECT_EQ(r->vault_kdf.lanes, 1u);

  // A missing SFU is a valid configuration, not a refusal.
  c.sfu.reset();
  auto none = engine_config_from(c, "/d");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->sfu.has_value());

  // A bad id and a bad SFU: the id is reported.
  AppConfig bad = with_id("nope");
  bad.sfu = SfuConfig{"nope", ""};
  auto refused = engine_config_from(bad, "/d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the relay id must be 64 hex characters");
  // With the id mended, the address is the next fault reported; the empty certificate in the same
  // SfuConfig is not reached.
  bad.relay_id = kId;
  refused = engine_config_from(bad, "/d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kSfuAddressMessage);
  // The address and pinned rules are not part of it.
  AppConfig lan = with_id(kId);
  lan.relay_url = "http://192.168.1.10";
  // A caller that needs the address and pinned rules has to apply them itself before building an
  // engine.
  EXPECT_TRUE(engine_config_from(lan, "/d").has_value());
}

TEST(BuiltInPin, FollowsTheBuildSettings) {
  auto pin = built_in_pinned_relay();
  if (!pin) GTEST_SKIP() << "this build carries no pinned relay";
  // The pin must accept its own URL and an id made from it. A prefix is filled up with 48 zeros,
  // which makes a full 64-digit id from a 16-digit fingerprint.
  EXPECT_TRUE(is_pinned_relay(pin, pin->url, std::holds_alternative<PinnedKey>(pin->id)
                                                  ? records::hex32_string(std::get<PinnedKey>(pin->id).key)
                                                  : std::get<PinnedPrefix>(pin->id).prefix + std::string(48, '0')));
}

}  // namespace
}  // namespace orv::desktop
