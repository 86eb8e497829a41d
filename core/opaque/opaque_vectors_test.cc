// OPAQUE-3DH against the published RFC 9807 vectors for ristretto255 with
// SHA-512, with the identity key-stretching function and context
// "OPAQUE-POC": every message, key and the fake-record answer byte for byte.
#include <gtest/gtest.h>

#include "core/opaque/internal/opaque_internal.h"
#include "core/opaque/opaque.h"
#include "testing/testdata.h"

namespace orv::opaque {
namespace {

using orv::testing::read_json;
using orv::testing::unhex;

// One test vector, split as in the JSON file. Inputs are decoded to bytes to feed the code, while
// outputs and intermediates stay hex text, to be compared with hex_encode, so a mismatch prints
// readably.
struct Vector {
  nlohmann::json in;
  nlohmann::json mid;
  nlohmann::json out;
  // The key must exist: operator[] on a const json object has undefined behaviour for a missing
  // one. Values that may be absent go through optional_input.
  Bytes get(const nlohmann::json& j, const char* name) const {
    return unhex(j[name].get<std::string>());
  }
  Bytes input(const char* name) const { return get(in, name); }
  // An absent value becomes empty Bytes, which Identities takes as the default identity.
  Bytes optional_input(const char* name) const {
    return in.contains(name) ? input(name) : Bytes{};
  }
  std::string output(const char* name) const { return out[name].get<std::string>(); }
  std::string intermediate(const char* name) const { return mid[name].get<std::string>(); }
};

// Returns the ristretto255 vectors whose Fake flag matches, each paired with its config. The other
// groups in the file are skipped.
std::vector<std::pair<nlohmann::json, Vector>> ristretto_vectors(bool fake) {
  std::vector<std::pair<nlohmann::json, Vector>> found;
  for (const auto& v : read_json("opaque/vectors.json")) {
    const auto& c = v["config"];
    if (c["Group"] != "ristretto255" || (c["Fake"] == "True") != fake) continue;
    // A ristretto255 vector with another hash or stretching function would fail in every later
    // comparison; these checks name the cause first.
    EXPECT_EQ(c["OPRF"], "ristretto255-SHA512");
    EXPECT_EQ(c["Hash"], "SHA512");
    EXPECT_EQ(c["KSF"], "Identity");
    EXPECT_EQ(c["Name"], "3DH");
    found.push_back({c, Vector{v["inputs"], v["intermediates"], v["outputs"]}});
  }
  return found;
}

TEST(OpaqueVectorsTest, RegistrationAndLogin) {
  auto vectors = ristretto_vectors(false);
  // The exact count also keeps the test from passing with an empty loop if the filter matches
  // nothing.
  ASSERT_EQ(vectors.size(), 2u);  // without and with explicit identities
  for (const auto& [config, v] : vectors) {
    const Bytes client_identity = v.optional_input("client_identity");
    const Bytes server_identity = v.optional_input("server_identity");
    SCOPED_TRACE(client_identity.empty() ? "default identities" : "explicit identities");
    const Config cfg{unhex(config["Context"].get<std::string>()), identity_ksf()};
    const Identities ids{client_identity, server_identity};
    const Bytes password = v.input("password");
    const Bytes credential_identifier = v.input("credential_identifier");

    auto setup = ServerSetup::from_keys(v.input("oprf_seed"), v.input("server_private_key"));
    ASSERT_TRUE(setup.has_value());
    // from_keys gets only the seed and the private key, so this checks the public key it derives.
    EXPECT_EQ(hex_encode(setup->public_key()), v.in["server_public_key"].get<std::string>());
    // Checked on its own so that an error in deriving the key for this account is seen here,
    // before it spreads into each later message.
    auto oprf_key = internal::derive_oprf_key(*setup, credential_identifier);
    ASSERT_TRUE(oprf_key.has_value());
    EXPECT_EQ(hex_encode(*oprf_key), v.intermediate("oprf_key"));

    // Registration.
    auto reg = internal::client_registration_start_with(
        password, SecretArray<32>::from(v.input("blind_registration")));
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(hex_encode(reg->request), v.output("registration_request"));
    // The public function serves here because the server's registration answer uses no randomness.
    // The steps that draw a blind, nonce or seed are run through their internal _with forms, which
    // take those values from the vector.
    auto response = server_registration_response(*setup, reg->request, credential_identifier);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(hex_encode(*response), v.output("registration_response"));
    auto finish = internal::client_registration_finish_with(
        std::move(reg->state), password, *response, cfg, ids, v.input("envelope_nonce"));
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(hex_encode(finish->upload), v.output("registration_upload"));
    EXPECT_EQ(hex_encode(finish->export_key), v.output("export_key"));

    auto record = RegistrationRecord::decode(finish->upload);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(hex_encode(record->client_public_key), v.intermediate("client_public_key"));
    EXPECT_EQ(hex_encode(record->masking_key), v.intermediate("masking_key"));
    EXPECT_EQ(hex_encode(record->envelope), v.intermediate("envelope"));
    // Encoding the decoded record must give back the upload byte for byte, so storing it loses
    // nothing.
    EXPECT_EQ(hex_encode(record->encode()), v.output("registration_upload"));

    // Login.
    auto ke1 = internal::client_login_start_with(
        password, SecretArray<32>::from(v.input("blind_login")), v.input("client_nonce"),
        v.input("client_keyshare_seed"));
    ASSERT_TRUE(ke1.has_value());
    EXPECT_EQ(hex_encode(ke1->ke1), v.output("KE1"));
    // The server gets the same identities and context as the client. Both go into the transcript
    // under the MACs, so KE2 would not match if either side used others.
    auto ke2 = internal::server_login_start_with(
        *setup, *record, credential_identifier, ke1->ke1, cfg.context, ids,
        v.input("masking_nonce"), v.input("server_nonce"), v.input("server_keyshare_seed"));
    ASSERT_TRUE(ke2.has_value());
    EXPECT_EQ(hex_encode(ke2->ke2), v.output("KE2"));
    auto ke3 = client_login_finish(std::move(ke1->state), password, ke2->ke2, cfg, ids);
    ASSERT_TRUE(ke3.has_value());
    EXPECT_EQ(hex_encode(ke3->ke3), v.output("KE3"));
    EXPECT_EQ(hex_encode(ke3->session_key), v.output("session_key"));
    // Compared with the same vector value as at registration, which ties the two phases together.
    EXPECT_EQ(hex_encode(ke3->export_key), v.output("export_key"));
    auto server_key = server_login_finish(std::move(ke2->state), ke3->ke3);
    ASSERT_TRUE(server_key.has_value());
    EXPECT_EQ(hex_encode(*server_key), v.output("session_key"));
  }
}

TEST(OpaqueVectorsTest, FakeRecordForUnknownAccount) {
  auto vectors = ristretto_vectors(true);
  // With no match the loop would check nothing and still pass, hence the exact count.
  ASSERT_EQ(vectors.size(), 1u);
  for (const auto& [config, v] : vectors) {
    const Bytes client_identity = v.optional_input("client_identity");
    const Bytes server_identity = v.optional_input("server_identity");
    const Identities ids{client_identity, server_identity};
    auto setup = ServerSetup::from_keys(v.input("oprf_seed"), v.input("server_private_key"));
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(hex_encode(setup->public_key()), v.in["server_public_key"].get<std::string>());
    // The client key and masking key of the made-up record come from the vector, so that KE2 can
    // be reproduced.
    RegistrationRecord fake =
        internal::fake_record(v.input("client_public_key"), v.input("masking_key"));
    // KE1 is an input here, not computed, since the vector covers only the server's answer. No
    // client state exists, so the exchange ends with KE2.
    auto ke2 = internal::server_login_start_with(
        *setup, fake, v.input("credential_identifier"), v.input("KE1"),
        unhex(config["Context"].get<std::string>()), ids, v.input("masking_nonce"),
        v.input("server_nonce"), v.input("server_keyshare_seed"));
    ASSERT_TRUE(ke2.has_value());
    EXPECT_EQ(hex_encode(ke2->ke2), v.output("KE2"));
  }
}

}  // namespace
}  // namespace orv::opaque
