/*
 * Translates the MLS structures to and from their wire bytes, writing fields in a fixed order
 * through Writer and reading them back in that order through Reader. A decode stops at its first
 * failing read, as ORV_TRY hands the error to the caller. LeafNode, KeyPackage and GroupInfo each
 * have one helper that writes the part before the signature, so the encoded and the signed bytes
 * can't drift apart. For framed content, the content type picks the body to decode and then tells
 * FramedContentAuthData whether a confirmation tag follows. MlsMessage sits on top and picks its
 * body by wire format.
 */
#include "core/mls/messages.h"

#include <algorithm>

namespace orv::mls {
namespace {

// Copies the bytes out of the reader's view, so the decoded structure doesn't depend on the input
// buffer staying alive.
Result<Bytes, Error> read_bytes(Reader& r) {
  ByteView v = ORV_TRY(r.opaque());
  return Bytes(v.begin(), v.end());
}

void write_u16_list(Writer& w, const std::vector<uint16_t>& v) {
  w.vector([&](Writer& in) {
    for (uint16_t x : v) in.u16(x);
  });
}

Result<std::vector<uint16_t>, Error> read_u16_list(Reader& r) {
  std::vector<uint16_t> out;
  ORV_TRY(read_vector(r, out, [](Reader& b) { return b.u16(); }));
  return out;
}

}  // namespace

// --- Extensions ---

void Extension::encode(Writer& w) const {
  w.u16(type);
  w.opaque(data);
}

Result<Extension, Error> Extension::decode(Reader& r) {
  Extension e;
  e.type = ORV_TRY(r.u16());
  e.data = ORV_TRY(read_bytes(r));
  return e;
}

void encode_extensions(Writer& w, const Extensions& e) {
  w.vector([&](Writer& in) {
    for (const auto& x : e) x.encode(in);
  });
}

Result<Extensions, Error> decode_extensions(Reader& r) {
  Extensions out;
  ORV_TRY(read_vector(r, out, [](Reader& b) { return Extension::decode(b); }));
  // Compares each pair once, so types 5, 7, 5 fail at i = 0, j = 2. encode_extensions makes no
  // such check, so a list with a repeated type can be written but not read back.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = i + 1; j < out.size(); ++j) {
      if (out[i].type == out[j].type) return Err(Error::kMalformed);
    }
  }
  return out;
}

// The pointer refers into e and is good only while e lives and isn't changed; null means the type
// is absent. At most one entry can match in a list that came from decode_extensions.
const Extension* find_extension(const Extensions& e, ExtensionType type) {
  for (const auto& x : e) {
    if (x.type == static_cast<uint16_t>(type)) return &x;
  }
  return nullptr;
}

// --- Credential, capabilities ---

Credential Credential::basic(ByteView identity) {
  Credential c;
  c.type = kCredentialBasic;
  c.identity.assign(identity.begin(), identity.end());
  return c;
}

void Credential::encode(Writer& w) const {
  w.u16(type);
  // Anything but a basic credential is written as a certificate list, although decode accepts that
  // layout for kCredentialX509 alone.
  if (type == kCredentialBasic) {
    w.opaque(identity);
  } else {
    w.vector([&](Writer& in) {
      for (const auto& c : certificates) in.opaque(c);
    });
  }
}

Result<Credential, Error> Credential::decode(Reader& r) {
  Credential c;
  c.type = ORV_TRY(r.u16());
  if (c.type == kCredentialBasic) {
    c.identity = ORV_TRY(read_bytes(r));
  } else if (c.type == kCredentialX509) {
    ORV_TRY(read_vector(r, c.certificates, [](Reader& b) { return read_bytes(b); }));
  } else {
    return Err(Error::kUnsupported);
  }
  return c;
}

Capabilities Capabilities::defaults() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {kCredentialBasic};
  return c;
}

// The five lists share one format and carry no tags, so only their order tells them apart.
// Swapping two here or in decode would still parse, with values in the wrong lists.
void Capabilities::encode(Writer& w) const {
  write_u16_list(w, versions);
  write_u16_list(w, cipher_suites);
  write_u16_list(w, extensions);
  write_u16_list(w, proposals);
  write_u16_list(w, credentials);
}

Result<Capabilities, Error> Capabilities::decode(Reader& r) {
  Capabilities c;
  c.versions = ORV_TRY(read_u16_list(r));
  c.cipher_suites = ORV_TRY(read_u16_list(r));
  c.extensions = ORV_TRY(read_u16_list(r));
  c.proposals = ORV_TRY(read_u16_list(r));
  c.credentials = ORV_TRY(read_u16_list(r));
  return c;
}

// --- LeafNode ---

namespace {

// Writes everything except the signature, for encode and to_be_signed alike. The source byte goes
// before the fields that depend on it, because decode needs it to know whether a lifetime, nothing
// or a parent hash follows.
void encode_leaf_content(Writer& w, const LeafNode& n) {
  w.opaque(n.encryption_key);
  w.opaque(n.signature_key);
  n.credential.encode(w);
  n.capabilities.encode(w);
  w.u8(static_cast<uint8_t>(n.source));
  switch (n.source) {
    case LeafNodeSource::kKeyPackage:
      w.u64(n.lifetime.not_before);
      w.u64(n.lifetime.not_after);
      break;
    case LeafNodeSource::kUpdate:
      break;
    case LeafNodeSource::kCommit:
      w.opaque(n.parent_hash);
      break;
  }
  encode_extensions(w, n.extensions);
}

}  // namespace

void LeafNode::encode(Writer& w) const {
  encode_leaf_content(w, *this);
  w.opaque(signature);
}

Result<LeafNode, Error> LeafNode::decode(Reader& r) {
  LeafNode n;
  n.encryption_key = ORV_TRY(read_bytes(r));
  n.signature_key = ORV_TRY(read_bytes(r));
  n.credential = ORV_TRY(Credential::decode(r));
  n.capabilities = ORV_TRY(Capabilities::decode(r));
  const uint8_t source = ORV_TRY(r.u8());
  // The case numbers must equal the LeafNodeSource values that encode_leaf_content casts to a
  // byte. Fields of the other sources keep their defaults.
  switch (source) {
    case 1:
      n.source = LeafNodeSource::kKeyPackage;
      n.lifetime.not_before = ORV_TRY(r.u64());
      n.lifetime.not_after = ORV_TRY(r.u64());
      break;
    case 2:
      n.source = LeafNodeSource::kUpdate;
      break;
    case 3:
      n.source = LeafNodeSource::kCommit;
      n.parent_hash = ORV_TRY(read_bytes(r));
      break;
    default:
      return Err(Error::kMalformed);
  }
  n.extensions = ORV_TRY(decode_extensions(r));
  n.signature = ORV_TRY(read_bytes(r));
  return n;
}

Bytes LeafNode::to_be_signed(ByteView group_id, uint32_t leaf_index) const {
  Writer w;
  encode_leaf_content(w, *this);
  // A key package's leaf is signed before it belongs to a group, so both arguments are ignored for
  // it. For the other sources they tie the signature to one group and position: a signature made
  // for leaf 3 covers different bytes from those checked for leaf 4.
  if (source != LeafNodeSource::kKeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.bytes();
}

// Must run last, once the other fields are set, since a later change to an encoded field alters
// the bytes that verify rebuilds.
void LeafNode::sign(const crypto::Ed25519KeyPair& key, ByteView group_id, uint32_t leaf_index) {
  signature = sign_with_label(key, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

// Uses the key stored in the node itself, so success ties the contents to that key and says
// nothing about who holds it.
Result<void, Error> LeafNode::verify(ByteView group_id, uint32_t leaf_index) const {
  return verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index), signature);
}

// --- KeyPackage ---

namespace {
// The leaf goes in complete with its own signature, so the leaf has to be signed before the
// package is.
void encode_key_package_content(Writer& w, const KeyPackage& k) {
  w.u16(k.version);
  w.u16(k.cipher_suite);
  w.opaque(k.init_key);
  k.leaf_node.encode(w);
  encode_extensions(w, k.extensions);
}
}  // namespace

void KeyPackage::encode(Writer& w) const {
  encode_key_package_content(w, *this);
  w.opaque(signature);
}

Result<KeyPackage, Error> KeyPackage::decode(Reader& r) {
  KeyPackage k;
  k.version = ORV_TRY(r.u16());
  k.cipher_suite = ORV_TRY(r.u16());
  k.init_key = ORV_TRY(read_bytes(r));
  k.leaf_node = ORV_TRY(LeafNode::decode(r));
  k.extensions = ORV_TRY(decode_extensions(r));
  k.signature = ORV_TRY(read_bytes(r));
  return k;
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  encode_key_package_content(w, *this);
  return w.bytes();
}

void KeyPackage::sign(const crypto::Ed25519KeyPair& key) {
  signature = sign_with_label(key, "KeyPackageTBS", to_be_signed());
}

// The package has no signature key of its own, so the one in its leaf is used. The leaf's own
// signature is a separate check, made by LeafNode::verify.
Result<void, Error> KeyPackage::verify_signature() const {
  return verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}

// Covers the whole encoding, signature included, so the reference is final only after sign has
// run.
Bytes KeyPackage::ref() const {
  Writer w;
  encode(w);
  return make_key_package_ref(w.bytes());
}

// --- Tree nodes ---

void ParentNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.vector([&](Writer& in) {
    for (uint32_t l : unmerged_leaves) in.u32(l);
  });
}

Result<ParentNode, Error> ParentNode::decode(Reader& r) {
  ParentNode p;
  p.encryption_key = ORV_TRY(read_bytes(r));
  p.parent_hash = ORV_TRY(read_bytes(r));
  ORV_TRY(read_vector(r, p.unmerged_leaves, [](Reader& b) { return b.u32(); }));
  return p;
}

const Bytes& Node::encryption_key() const {
  return is_leaf() ? leaf().encryption_key : parent().encryption_key;
}

void Node::encode(Writer& w) const {
  if (is_leaf()) {
    w.u8(1);
    leaf().encode(w);
  } else {
    w.u8(2);
    parent().encode(w);
  }
}

Result<Node, Error> Node::decode(Reader& r) {
  const uint8_t type = ORV_TRY(r.u8());
  if (type == 1) return Node{ORV_TRY(LeafNode::decode(r))};
  if (type == 2) return Node{ORV_TRY(ParentNode::decode(r))};
  return Err(Error::kMalformed);
}

// A blank node takes a single 0 byte and a present one a 1 followed by its encoding. A leaf and
// then a blank give 1, 1, the leaf's bytes, 0, where the second 1 is the node type.
void encode_node_list(Writer& w, std::span<const std::optional<Node>> nodes) {
  w.vector([&](Writer& in) {
    for (const auto& n : nodes) {
      in.u8(n.has_value() ? 1 : 0);
      if (n) n->encode(in);
    }
  });
}

Result<NodeList, Error> decode_node_list(Reader& r) {
  auto item = [](Reader& b) -> Result<std::optional<Node>, Error> {
    const bool present = ORV_TRY(b.optional());
    // Blanks are kept as empty entries, so a node's position in the list survives decoding.
    if (!present) return std::optional<Node>();
    return std::optional<Node>(ORV_TRY(Node::decode(b)));
  };
  NodeList out;
  ORV_TRY(read_vector(r, out, item));
  return out;
}

void encode_hpke_ciphertext(Writer& w, const HpkeCiphertext& c) {
  w.opaque(c.kem_output);
  w.opaque(c.ciphertext);
}

Result<HpkeCiphertext, Error> decode_hpke_ciphertext(Reader& r) {
  HpkeCiphertext c;
  c.kem_output = ORV_TRY(read_bytes(r));
  c.ciphertext = ORV_TRY(read_bytes(r));
  return c;
}

void UpdatePathNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.vector([&](Writer& in) {
    for (const auto& c : encrypted_path_secret) encode_hpke_ciphertext(in, c);
  });
}

Result<UpdatePathNode, Error> UpdatePathNode::decode(Reader& r) {
  UpdatePathNode n;
  n.encryption_key = ORV_TRY(read_bytes(r));
  ORV_TRY(read_vector(r, n.encrypted_path_secret, [](Reader& b) { return decode_hpke_ciphertext(b); }));
  return n;
}

void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  w.vector([&](Writer& in) {
    for (const auto& n : nodes) n.encode(in);
  });
}

Result<UpdatePath, Error> UpdatePath::decode(Reader& r) {
  UpdatePath p;
  p.leaf_node = ORV_TRY(LeafNode::decode(r));
  ORV_TRY(read_vector(r, p.nodes, [](Reader& b) { return UpdatePathNode::decode(b); }));
  return p;
}

// --- Proposals ---

void PreSharedKeyId::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  // An external PSK leaves out usage, group id and epoch, so values set in them are lost on
  // encoding. make_psk_secret also feeds this encoding into its derivation, so a change of layout
  // changes the derived secret.
  if (type == PskType::kExternal) {
    w.opaque(psk_id);
  } else {
    w.u8(static_cast<uint8_t>(usage));
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}

Result<PreSharedKeyId, Error> PreSharedKeyId::decode(Reader& r) {
  PreSharedKeyId p;
  const uint8_t type = ORV_TRY(r.u8());
  if (type == 1) {
    p.type = PskType::kExternal;
    p.psk_id = ORV_TRY(read_bytes(r));
  } else if (type == 2) {
    p.type = PskType::kResumption;
    const uint8_t usage = ORV_TRY(r.u8());
    // Checked before the cast, so 0 and 4 are refused and usage never takes a number outside the
    // range here.
    if (usage < 1 || usage > 3) return Err(Error::kMalformed);
    p.usage = static_cast<ResumptionPskUsage>(usage);
    p.psk_group_id = ORV_TRY(read_bytes(r));
    p.psk_epoch = ORV_TRY(r.u64());
  } else {
    return Err(Error::kMalformed);
  }
  p.psk_nonce = ORV_TRY(read_bytes(r));
  return p;
}

void Proposal::encode_body(Writer& w) const {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        // The choice is made at compile time, since a branch names members that other proposal
        // types lack. The final else takes whatever the named types don't, here
        // GroupContextExtensionsProposal, so a new kind needs its own branch above it.
        if constexpr (std::is_same_v<T, AddProposal>) {
          p.key_package.encode(w);
        } else if constexpr (std::is_same_v<T, UpdateProposal>) {
          p.leaf_node.encode(w);
        } else if constexpr (std::is_same_v<T, RemoveProposal>) {
          w.u32(p.removed);
        } else if constexpr (std::is_same_v<T, PreSharedKeyProposal>) {
          p.psk.encode(w);
        } else if constexpr (std::is_same_v<T, ReInitProposal>) {
          w.opaque(p.group_id);
          w.u16(p.version);
          w.u16(p.cipher_suite);
          encode_extensions(w, p.extensions);
        } else if constexpr (std::is_same_v<T, ExternalInitProposal>) {
          w.opaque(p.kem_output);
        } else {
          encode_extensions(w, p.extensions);
        }
      },
      value);
}

void Proposal::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(type()));
  encode_body(w);
}

Result<Proposal, Error> Proposal::decode_body(Reader& r, ProposalType type) {
  switch (type) {
    case ProposalType::kAdd:
      return Proposal{AddProposal{ORV_TRY(KeyPackage::decode(r))}};
    case ProposalType::kUpdate:
      return Proposal{UpdateProposal{ORV_TRY(LeafNode::decode(r))}};
    case ProposalType::kRemove:
      return Proposal{RemoveProposal{ORV_TRY(r.u32())}};
    case ProposalType::kPreSharedKey:
      return Proposal{PreSharedKeyProposal{ORV_TRY(PreSharedKeyId::decode(r))}};
    case ProposalType::kReInit: {
      ReInitProposal p;
      p.group_id = ORV_TRY(read_bytes(r));
      p.version = ORV_TRY(r.u16());
      p.cipher_suite = ORV_TRY(r.u16());
      p.extensions = ORV_TRY(decode_extensions(r));
      return Proposal{std::move(p)};
    }
    case ProposalType::kExternalInit:
      return Proposal{ExternalInitProposal{ORV_TRY(read_bytes(r))}};
    case ProposalType::kGroupContextExtensions:
      return Proposal{GroupContextExtensionsProposal{ORV_TRY(decode_extensions(r))}};
  }
  return Err(Error::kUnsupported);
}

Result<Proposal, Error> Proposal::decode(Reader& r) {
  const uint16_t type = ORV_TRY(r.u16());
  // Types outside 1 to 7 are reported as unsupported, not malformed: 8 may be a valid proposal of
  // a kind this code can't read.
  if (type < 1 || type > 7) return Err(Error::kUnsupported);
  return decode_body(r, static_cast<ProposalType>(type));
}

void ProposalOrRef::encode(Writer& w) const {
  // The wire tags are one higher than the variant indexes: index 0, a full proposal, is written as
  // 1, and index 1, a reference, as 2.
  if (is_reference()) {
    w.u8(2);
    w.opaque(std::get<1>(value));
  } else {
    w.u8(1);
    std::get<0>(value).encode(w);
  }
}

Result<ProposalOrRef, Error> ProposalOrRef::decode(Reader& r) {
  const uint8_t type = ORV_TRY(r.u8());
  if (type == 1) return ProposalOrRef{ORV_TRY(Proposal::decode(r))};
  if (type == 2) return ProposalOrRef{ORV_TRY(read_bytes(r))};
  return Err(Error::kMalformed);
}

void Commit::encode(Writer& w) const {
  w.vector([&](Writer& in) {
    for (const auto& p : proposals) p.encode(in);
  });
  // The byte is written even without a path; decode reads it through r.optional() to decide
  // whether an UpdatePath follows.
  w.u8(path.has_value() ? 1 : 0);
  if (path) path->encode(w);
}

Result<Commit, Error> Commit::decode(Reader& r) {
  Commit c;
  ORV_TRY(read_vector(r, c.proposals, [](Reader& b) { return ProposalOrRef::decode(b); }));
  if (ORV_TRY(r.optional())) c.path = ORV_TRY(UpdatePath::decode(r));
  return c;
}

// --- Framing ---

void Sender::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  // Only these two kinds are identified by a number; for the others the type byte is the whole
  // encoding. A member at leaf 5 gives its type byte and then 5 in four bytes.
  if (type == SenderType::kMember || type == SenderType::kExternal) w.u32(index);
}

Result<Sender, Error> Sender::decode(Reader& r) {
  Sender s;
  const uint8_t type = ORV_TRY(r.u8());
  if (type < 1 || type > 4) return Err(Error::kMalformed);
  s.type = static_cast<SenderType>(type);
  if (s.type == SenderType::kMember || s.type == SenderType::kExternal) s.index = ORV_TRY(r.u32());
  return s;
}

void FramedContent::encode_body(Writer& w) const {
  // The variant order of bytes, proposal, commit decides the branch here and in decode_body, which
  // builds by index. The body doesn't record its own kind, so encode writes the content type just
  // before it.
  switch (content.index()) {
    case 0:
      w.opaque(std::get<0>(content));
      break;
    case 1:
      std::get<1>(content).encode(w);
      break;
    default:
      std::get<2>(content).encode(w);
      break;
  }
}

void FramedContent::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  w.u8(static_cast<uint8_t>(content_type()));
  encode_body(w);
}

Result<std::variant<Bytes, Proposal, Commit>, Error> FramedContent::decode_body(Reader& r, ContentType type) {
  using V = std::variant<Bytes, Proposal, Commit>;
  switch (type) {
    case ContentType::kApplication:
      return V(std::in_place_index<0>, ORV_TRY(read_bytes(r)));
    case ContentType::kProposal:
      return V(std::in_place_index<1>, ORV_TRY(Proposal::decode(r)));
    case ContentType::kCommit:
      return V(std::in_place_index<2>, ORV_TRY(Commit::decode(r)));
  }
  return Err(Error::kMalformed);
}

static Result<ContentType, Error> read_content_type(Reader& r) {
  const uint8_t t = ORV_TRY(r.u8());
  if (t < 1 || t > 3) return Err(Error::kMalformed);
  return static_cast<ContentType>(t);
}

Result<FramedContent, Error> FramedContent::decode(Reader& r) {
  FramedContent c;
  c.group_id = ORV_TRY(read_bytes(r));
  c.epoch = ORV_TRY(r.u64());
  c.sender = ORV_TRY(Sender::decode(r));
  c.authenticated_data = ORV_TRY(read_bytes(r));
  const ContentType type = ORV_TRY(read_content_type(r));
  c.content = ORV_TRY(decode_body(r, type));
  return c;
}

void FramedContentAuthData::encode(Writer& w, ContentType type) const {
  w.opaque(signature);
  // Only a commit has a confirmation tag, and nothing in the encoding says whether one is there.
  // The type must therefore come from the content that this data belongs to; a wrong one shifts
  // the reading of everything after the signature.
  if (type == ContentType::kCommit) w.opaque(confirmation_tag);
}

Result<FramedContentAuthData, Error> FramedContentAuthData::decode(Reader& r, ContentType type) {
  FramedContentAuthData a;
  a.signature = ORV_TRY(read_bytes(r));
  if (type == ContentType::kCommit) a.confirmation_tag = ORV_TRY(read_bytes(r));
  return a;
}

// These bytes feed both the key schedule and the content signatures, so members must produce them
// identically; changing a field or the order here gives other secrets and breaks verification.
void GroupContext::encode(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  encode_extensions(w, extensions);
}

Result<GroupContext, Error> GroupContext::decode(Reader& r) {
  GroupContext g;
  g.version = ORV_TRY(r.u16());
  g.cipher_suite = ORV_TRY(r.u16());
  g.group_id = ORV_TRY(read_bytes(r));
  g.epoch = ORV_TRY(r.u64());
  g.tree_hash = ORV_TRY(read_bytes(r));
  g.confirmed_transcript_hash = ORV_TRY(read_bytes(r));
  g.extensions = ORV_TRY(decode_extensions(r));
  return g;
}

Bytes GroupContext::serialize() const {
  Writer w;
  encode(w);
  return w.bytes();
}

void AuthenticatedContent::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w, content.content_type());
}

static Result<WireFormat, Error> read_wire_format(Reader& r) {
  const uint16_t wf = ORV_TRY(r.u16());
  if (wf < 1 || wf > 5) return Err(Error::kUnsupported);
  return static_cast<WireFormat>(wf);
}

Result<AuthenticatedContent, Error> AuthenticatedContent::decode(Reader& r) {
  AuthenticatedContent a;
  a.wire_format = ORV_TRY(read_wire_format(r));
  a.content = ORV_TRY(FramedContent::decode(r));
  a.auth = ORV_TRY(FramedContentAuthData::decode(r, a.content.content_type()));
  return a;
}

Bytes AuthenticatedContent::to_be_signed(const GroupContext& context) const {
  Writer w;
  w.u16(kProtocolVersion);
  // The wire format is covered, so a signature made for one format doesn't hold for the same
  // content in another.
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  // Current members and a newcomer joining by its own commit also sign the group context, which
  // binds the signature to one epoch's state. For the other sender kinds context is ignored and
  // has no effect on the bytes.
  if (content.sender.type == SenderType::kMember || content.sender.type == SenderType::kNewMemberCommit) {
    context.encode(w);
  }
  return w.bytes();
}

// Sets the signature alone. For a commit it has to come before the confirmation tag:
// confirmed_transcript_hash takes in this signature, the tag is a MAC over that hash, and
// to_be_signed therefore leaves the tag out.
void AuthenticatedContent::sign(const crypto::Ed25519KeyPair& key, const GroupContext& context) {
  auth.signature = sign_with_label(key, "FramedContentTBS", to_be_signed(context));
}

Result<void, Error> AuthenticatedContent::verify(ByteView signature_key, const GroupContext& context) const {
  return verify_with_label(signature_key, "FramedContentTBS", to_be_signed(context), auth.signature);
}

void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  // Other sender kinds carry no membership tag, and decode tests the same field, so a tag set for
  // them is not sent.
  if (content.sender.type == SenderType::kMember) w.opaque(membership_tag);
}

Result<PublicMessage, Error> PublicMessage::decode(Reader& r) {
  PublicMessage m;
  m.content = ORV_TRY(FramedContent::decode(r));
  m.auth = ORV_TRY(FramedContentAuthData::decode(r, m.content.content_type()));
  if (m.content.sender.type == SenderType::kMember) m.membership_tag = ORV_TRY(read_bytes(r));
  return m;
}

void PrivateMessage::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

Result<PrivateMessage, Error> PrivateMessage::decode(Reader& r) {
  PrivateMessage m;
  m.group_id = ORV_TRY(read_bytes(r));
  m.epoch = ORV_TRY(r.u64());
  m.content_type = ORV_TRY(read_content_type(r));
  m.authenticated_data = ORV_TRY(read_bytes(r));
  m.encrypted_sender_data = ORV_TRY(read_bytes(r));
  m.ciphertext = ORV_TRY(read_bytes(r));
  return m;
}

// --- Joining ---

namespace {
// The confirmation tag and signer are part of what is signed, so both must be set before sign
// runs.
void encode_group_info_content(Writer& w, const GroupInfo& g) {
  g.group_context.encode(w);
  encode_extensions(w, g.extensions);
  w.opaque(g.confirmation_tag);
  w.u32(g.signer);
}
}  // namespace

void GroupInfo::encode(Writer& w) const {
  encode_group_info_content(w, *this);
  w.opaque(signature);
}

Result<GroupInfo, Error> GroupInfo::decode(Reader& r) {
  GroupInfo g;
  g.group_context = ORV_TRY(GroupContext::decode(r));
  g.extensions = ORV_TRY(decode_extensions(r));
  g.confirmation_tag = ORV_TRY(read_bytes(r));
  g.signer = ORV_TRY(r.u32());
  g.signature = ORV_TRY(read_bytes(r));
  return g;
}

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  encode_group_info_content(w, *this);
  return std::move(w).release();
}

void GroupInfo::sign(const crypto::Ed25519KeyPair& key) {
  signature = sign_with_label(key, "GroupInfoTBS", to_be_signed());
}

// The key is passed in because the message holds only the signer's number, from which the caller
// has to find the key.
Result<void, Error> GroupInfo::verify(ByteView signature_key) const {
  return verify_with_label(signature_key, "GroupInfoTBS", to_be_signed(), signature);
}

void GroupSecrets::encode(Writer& w) const {
  w.opaque(joiner_secret);
  w.u8(path_secret.has_value() ? 1 : 0);
  if (path_secret) w.opaque(*path_secret);
  w.vector([&](Writer& in) {
    for (const auto& p : psks) p.encode(in);
  });
}

Result<GroupSecrets, Error> GroupSecrets::decode(Reader& r) {
  GroupSecrets g;
  // Goes straight from the reader's view into a SecretBuffer, avoiding the plain Bytes copy that
  // read_bytes would make.
  g.joiner_secret = SecretBuffer(ORV_TRY(r.opaque()));
  if (ORV_TRY(r.optional())) g.path_secret = SecretBuffer(ORV_TRY(r.opaque()));
  ORV_TRY(read_vector(r, g.psks, [](Reader& b) { return PreSharedKeyId::decode(b); }));
  return g;
}

void Welcome::encode(Writer& w) const {
  w.u16(cipher_suite);
  w.vector([&](Writer& in) {
    for (const auto& s : secrets) {
      in.opaque(s.new_member);
      encode_hpke_ciphertext(in, s.encrypted_group_secrets);
    }
  });
  w.opaque(encrypted_group_info);
}

Result<Welcome, Error> Welcome::decode(Reader& r) {
  Welcome m;
  m.cipher_suite = ORV_TRY(r.u16());
  auto item = [](Reader& b) -> Result<EncryptedGroupSecrets, Error> {
    EncryptedGroupSecrets s;
    s.new_member = ORV_TRY(read_bytes(b));
    s.encrypted_group_secrets = ORV_TRY(decode_hpke_ciphertext(b));
    return s;
  };
  ORV_TRY(read_vector(r, m.secrets, item));
  m.encrypted_group_info = ORV_TRY(read_bytes(r));
  return m;
}

void MlsMessage::encode(Writer& w) const {
  w.u16(version);
  w.u16(static_cast<uint16_t>(wire_format()));
  std::visit([&](const auto& b) { b.encode(w); }, body);
}

Result<MlsMessage, Error> MlsMessage::decode(Reader& r) {
  MlsMessage m;
  m.version = ORV_TRY(r.u16());
  // Checked before the wire format is read, as the layout of another version is unknown here.
  if (m.version != kProtocolVersion) return Err(Error::kUnsupported);
  // read_wire_format has already refused numbers outside 1 to 5, so there is no default. Decoding
  // doesn't look past the chosen body; bytes left over stay in the reader for the caller to deal
  // with.
  switch (ORV_TRY(read_wire_format(r))) {
    case WireFormat::kPublicMessage:
      m.body = ORV_TRY(PublicMessage::decode(r));
      break;
    case WireFormat::kPrivateMessage:
      m.body = ORV_TRY(PrivateMessage::decode(r));
      break;
    case WireFormat::kWelcome:
      m.body = ORV_TRY(Welcome::decode(r));
      break;
    case WireFormat::kGroupInfo:
      m.body = ORV_TRY(GroupInfo::decode(r));
      break;
    case WireFormat::kKeyPackage:
      m.body = ORV_TRY(KeyPackage::decode(r));
      break;
  }
  return m;
}

}  // namespace orv::mls
