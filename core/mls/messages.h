// The wire structures of MLS 1.0 for cipher suite 0x0001, with their TLS
// presentation-language encodings.
//
// Each structure has encode(Writer&) and a static decode(Reader&) that reads
// exactly one value and leaves the reader after it; decode_all (codec.h)
// refuses trailing bytes. Values of a select whose type this library does not
// know (an unknown proposal or credential type) are kUnsupported, since their
// length cannot be known. Layouts are written as in the protocol:
// "x<V>" is a variable-length vector, "optional<T>" a presence byte then T.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/mls/codec.h"
#include "core/mls/error.h"
#include "core/mls/suite.h"

namespace orv::mls {

enum class WireFormat : uint16_t {
  kPublicMessage = 1,
  kPrivateMessage = 2,
  kWelcome = 3,
  kGroupInfo = 4,
  kKeyPackage = 5,
};

enum class ContentType : uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };

enum class SenderType : uint8_t { kMember = 1, kExternal = 2, kNewMemberProposal = 3, kNewMemberCommit = 4 };

enum class LeafNodeSource : uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };

enum class ProposalType : uint16_t {
  kAdd = 1,
  kUpdate = 2,
  kRemove = 3,
  kPreSharedKey = 4,
  kReInit = 5,
  kExternalInit = 6,
  kGroupContextExtensions = 7,
};

enum class ExtensionType : uint16_t {
  kApplicationId = 1,
  kRatchetTree = 2,
  kRequiredCapabilities = 3,
  kExternalPub = 4,
  kExternalSenders = 5,
  // last_resort: in a KeyPackage's extensions, with empty data. The package
  // may be used by more than one adder, so joining leaves it in place.
  kLastResort = 10,
};

inline constexpr uint16_t kCredentialBasic = 1;
inline constexpr uint16_t kCredentialX509 = 2;

// Extension: uint16 extension_type; opaque extension_data<V>.
struct Extension {
  uint16_t type = 0;
  Bytes data;
  void encode(Writer& w) const;
  static Result<Extension, Error> decode(Reader& r);
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;
void encode_extensions(Writer& w, const Extensions& e);
// decode_extensions refuses a list that names one type twice.
Result<Extensions, Error> decode_extensions(Reader& r);
const Extension* find_extension(const Extensions& e, ExtensionType type);

// Credential: uint16 credential_type; basic: opaque identity<V>;
// x509: Certificate certificates<V> (each opaque cert_data<V>).
struct Credential {
  uint16_t type = kCredentialBasic;
  Bytes identity;                  // basic
  std::vector<Bytes> certificates;  // x509
  static Credential basic(ByteView identity);
  void encode(Writer& w) const;
  static Result<Credential, Error> decode(Reader& r);
  bool operator==(const Credential&) const = default;
};

// Capabilities: versions<V> cipher_suites<V> extensions<V> proposals<V>
// credentials<V>, each a list of uint16.
struct Capabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;
  // defaults: mls10, suite 1, no extra extensions or proposals, basic.
  static Capabilities defaults();
  void encode(Writer& w) const;
  static Result<Capabilities, Error> decode(Reader& r);
  bool operator==(const Capabilities&) const = default;
};

// Lifetime: uint64 not_before; uint64 not_after (seconds).
struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// LeafNode: encryption_key<V> signature_key<V> Credential Capabilities
// uint8 leaf_node_source; key_package: Lifetime | update: - | commit:
// parent_hash<V>; Extension extensions<V>; signature<V>.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // key_package only
  Bytes parent_hash;  // commit only
  Extensions extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static Result<LeafNode, Error> decode(Reader& r);
  // to_be_signed is LeafNodeTBS; group_id and leaf_index are part of it for
  // the update and commit sources only.
  Bytes to_be_signed(ByteView group_id, uint32_t leaf_index) const;
  void sign(const crypto::Ed25519KeyPair& key, ByteView group_id, uint32_t leaf_index);
  Result<void, Error> verify(ByteView group_id, uint32_t leaf_index) const;
  bool operator==(const LeafNode&) const = default;
};

// KeyPackage: uint16 version; uint16 cipher_suite; init_key<V>; LeafNode;
// Extension extensions<V>; signature<V>.
struct KeyPackage {
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static Result<KeyPackage, Error> decode(Reader& r);
  Bytes to_be_signed() const;
  void sign(const crypto::Ed25519KeyPair& key);
  Result<void, Error> verify_signature() const;
  // ref is MakeKeyPackageRef of the encoding.
  Bytes ref() const;
  bool operator==(const KeyPackage&) const = default;
};

// ParentNode: encryption_key<V> parent_hash<V> uint32 unmerged_leaves<V>.
struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  void encode(Writer& w) const;
  static Result<ParentNode, Error> decode(Reader& r);
  bool operator==(const ParentNode&) const = default;
};

// Node: uint8 node_type (1 leaf, 2 parent) then the node.
struct Node {
  std::variant<LeafNode, ParentNode> value;
  bool is_leaf() const { return value.index() == 0; }
  const LeafNode& leaf() const { return std::get<0>(value); }
  LeafNode& leaf() { return std::get<0>(value); }
  const ParentNode& parent() const { return std::get<1>(value); }
  ParentNode& parent() { return std::get<1>(value); }
  const Bytes& encryption_key() const;
  void encode(Writer& w) const;
  static Result<Node, Error> decode(Reader& r);
  bool operator==(const Node&) const = default;
};

// The ratchet_tree extension: optional<Node> nodes<V>.
using NodeList = std::vector<std::optional<Node>>;
void encode_node_list(Writer& w, std::span<const std::optional<Node>> nodes);
Result<NodeList, Error> decode_node_list(Reader& r);

void encode_hpke_ciphertext(Writer& w, const HpkeCiphertext& c);
Result<HpkeCiphertext, Error> decode_hpke_ciphertext(Reader& r);

// UpdatePathNode: encryption_key<V> HPKECiphertext encrypted_path_secret<V>.
struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  void encode(Writer& w) const;
  static Result<UpdatePathNode, Error> decode(Reader& r);
  bool operator==(const UpdatePathNode&) const = default;
};

// UpdatePath: LeafNode leaf_node; UpdatePathNode nodes<V>.
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  void encode(Writer& w) const;
  static Result<UpdatePath, Error> decode(Reader& r);
  bool operator==(const UpdatePath&) const = default;
};

enum class PskType : uint8_t { kExternal = 1, kResumption = 2 };
enum class ResumptionPskUsage : uint8_t { kApplication = 1, kReInit = 2, kBranch = 3 };

// PreSharedKeyID: uint8 psktype; external: psk_id<V> | resumption: uint8
// usage, psk_group_id<V>, uint64 psk_epoch; then psk_nonce<V>.
struct PreSharedKeyId {
  PskType type = PskType::kExternal;
  Bytes psk_id;
  ResumptionPskUsage usage = ResumptionPskUsage::kApplication;
  Bytes psk_group_id;
  uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void encode(Writer& w) const;
  static Result<PreSharedKeyId, Error> decode(Reader& r);
  bool operator==(const PreSharedKeyId&) const = default;
};

struct AddProposal {
  KeyPackage key_package;
  bool operator==(const AddProposal&) const = default;
};
struct UpdateProposal {
  LeafNode leaf_node;
  bool operator==(const UpdateProposal&) const = default;
};
struct RemoveProposal {
  uint32_t removed = 0;
  bool operator==(const RemoveProposal&) const = default;
};
struct PreSharedKeyProposal {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKeyProposal&) const = default;
};
// ReInit: group_id<V> uint16 version uint16 cipher_suite extensions<V>.
struct ReInitProposal {
  Bytes group_id;
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = kCipherSuite;
  Extensions extensions;
  bool operator==(const ReInitProposal&) const = default;
};
struct ExternalInitProposal {
  Bytes kem_output;
  bool operator==(const ExternalInitProposal&) const = default;
};
struct GroupContextExtensionsProposal {
  Extensions extensions;
  bool operator==(const GroupContextExtensionsProposal&) const = default;
};

// Proposal: uint16 proposal_type then the proposal of that type.
struct Proposal {
  std::variant<AddProposal, UpdateProposal, RemoveProposal, PreSharedKeyProposal, ReInitProposal,
               ExternalInitProposal, GroupContextExtensionsProposal>
      value;
  ProposalType type() const { return static_cast<ProposalType>(value.index() + 1); }
  void encode(Writer& w) const;
  static Result<Proposal, Error> decode(Reader& r);
  // encode_body and decode_body are the proposal without its type.
  void encode_body(Writer& w) const;
  static Result<Proposal, Error> decode_body(Reader& r, ProposalType type);
  bool operator==(const Proposal&) const = default;
};

// ProposalOrRef: uint8 type; 1: Proposal | 2: ProposalRef reference<V>.
struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;
  bool is_reference() const { return value.index() == 1; }
  void encode(Writer& w) const;
  static Result<ProposalOrRef, Error> decode(Reader& r);
  bool operator==(const ProposalOrRef&) const = default;
};

// Commit: ProposalOrRef proposals<V>; optional<UpdatePath> path.
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  void encode(Writer& w) const;
  static Result<Commit, Error> decode(Reader& r);
  bool operator==(const Commit&) const = default;
};

// Sender: uint8 sender_type; member: uint32 leaf_index | external: uint32
// sender_index | new_member_*: nothing.
struct Sender {
  SenderType type = SenderType::kMember;
  uint32_t index = 0;
  static Sender member(uint32_t leaf) { return Sender{SenderType::kMember, leaf}; }
  void encode(Writer& w) const;
  static Result<Sender, Error> decode(Reader& r);
  bool operator==(const Sender&) const = default;
};

// FramedContent: group_id<V> uint64 epoch Sender authenticated_data<V>
// uint8 content_type; application_data<V> | Proposal | Commit.
struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;

  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  void encode(Writer& w) const;
  static Result<FramedContent, Error> decode(Reader& r);
  // encode_body / decode_body are the content alone, selected by type.
  void encode_body(Writer& w) const;
  static Result<std::variant<Bytes, Proposal, Commit>, Error> decode_body(Reader& r, ContentType type);
  bool operator==(const FramedContent&) const = default;
};

// FramedContentAuthData: signature<V>; for commits also confirmation_tag<V>.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;
  void encode(Writer& w, ContentType type) const;
  static Result<FramedContentAuthData, Error> decode(Reader& r, ContentType type);
  bool operator==(const FramedContentAuthData&) const = default;
};

// GroupContext: uint16 version uint16 cipher_suite group_id<V> uint64 epoch
// tree_hash<V> confirmed_transcript_hash<V> extensions<V>.
struct GroupContext {
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  void encode(Writer& w) const;
  static Result<GroupContext, Error> decode(Reader& r);
  Bytes serialize() const;
  bool operator==(const GroupContext&) const = default;
};

// AuthenticatedContent: uint16 wire_format FramedContent FramedContentAuthData.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::kPrivateMessage;
  FramedContent content;
  FramedContentAuthData auth;
  void encode(Writer& w) const;
  static Result<AuthenticatedContent, Error> decode(Reader& r);
  // to_be_signed is FramedContentTBS: version, wire_format, content, and the
  // group context for member and new-member-commit senders.
  Bytes to_be_signed(const GroupContext& context) const;
  void sign(const crypto::Ed25519KeyPair& key, const GroupContext& context);
  Result<void, Error> verify(ByteView signature_key, const GroupContext& context) const;
  bool operator==(const AuthenticatedContent&) const = default;
};

// PublicMessage: FramedContent FramedContentAuthData; membership_tag<V> for
// member senders.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;
  void encode(Writer& w) const;
  static Result<PublicMessage, Error> decode(Reader& r);
  bool operator==(const PublicMessage&) const = default;
};

// PrivateMessage: group_id<V> uint64 epoch uint8 content_type
// authenticated_data<V> encrypted_sender_data<V> ciphertext<V>.
struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static Result<PrivateMessage, Error> decode(Reader& r);
  bool operator==(const PrivateMessage&) const = default;
};

// GroupInfo: GroupContext extensions<V> confirmation_tag<V> uint32 signer
// signature<V>.
struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  void encode(Writer& w) const;
  static Result<GroupInfo, Error> decode(Reader& r);
  Bytes to_be_signed() const;
  void sign(const crypto::Ed25519KeyPair& key);
  Result<void, Error> verify(ByteView signature_key) const;
  bool operator==(const GroupInfo&) const = default;
};

// GroupSecrets: joiner_secret<V> optional<PathSecret> path_secret
// PreSharedKeyID psks<V>. Holds secrets, so it is move-only.
struct GroupSecrets {
  SecretBuffer joiner_secret;
  std::optional<SecretBuffer> path_secret;
  std::vector<PreSharedKeyId> psks;
  void encode(Writer& w) const;
  static Result<GroupSecrets, Error> decode(Reader& r);
};

// EncryptedGroupSecrets: KeyPackageRef new_member<V> HPKECiphertext.
struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

// Welcome: uint16 cipher_suite EncryptedGroupSecrets secrets<V>
// encrypted_group_info<V>.
struct Welcome {
  uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  void encode(Writer& w) const;
  static Result<Welcome, Error> decode(Reader& r);
  bool operator==(const Welcome&) const = default;
};

// MLSMessage: uint16 version uint16 wire_format then the message.
struct MlsMessage {
  uint16_t version = kProtocolVersion;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  void encode(Writer& w) const;
  // decode refuses versions other than mls10 (kUnsupported).
  static Result<MlsMessage, Error> decode(Reader& r);
  bool operator==(const MlsMessage&) const = default;
};

}  // namespace orv::mls
