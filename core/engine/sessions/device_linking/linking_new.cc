#include "core/engine/sessions/device_linking/linking_new.h"

#include <algorithm>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/sessions/device_linking/link_journal.h"
#include "core/engine/sessions/device_linking/link_proofs.h"
#include "core/engine/sessions/device_linking/link_slot.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/linking/frames.h"
#include "core/linking/pairing.h"
#include "core/records/compact.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/state_files.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

using linking::LinkFrame;
using linking::LinkFrameKind;
using linking::LinkRole;

namespace {

constexpr uint32_t kHighestIdentity = 2;

// FilesGuard wipes the account files unless dismissed: every failure after
// the vault exists must leave the installation without a vault, so the
// user can try again with a new code.
class FilesGuard {
 public:
  explicit FilesGuard(Engine& engine) : engine_(engine) {}
  ~FilesGuard() {
    if (armed_) {
      engine_.session_cache().clear_session();
      (void)storage::wipe_vault_files(engine_.file_system(), engine_.config().data_dir);
    }
  }
  FilesGuard(const FilesGuard&) = delete;
  FilesGuard& operator=(const FilesGuard&) = delete;
  void dismiss() { armed_ = false; }

 private:
  Engine& engine_;
  bool armed_ = true;
};

// read_announcement is the first read: exactly one message, numbered 1,
// that checks as the announcement of this code.
EngineResult<uint64_t> read_announcement(LinkMailbox& lane, const linking::LinkPsk& psk,
                                         const linking::MailboxId& mailbox) {
  std::vector<relay::LinkMessage> page = ORV_TRY(lane.read_all(0));
  auto first = std::find_if(page.begin(), page.end(), [](const relay::LinkMessage& m) { return m.sequence == 1; });
  if (first == page.end()) return Err(EngineError::link_failed());
  auto created_at = linking::check_link_announce(psk, mailbox, first->body);
  if (!created_at) return Err(EngineError::link_failed());
  // More than the announcement means the existing device already answered
  // another new device: the code is used.
  if (page.size() > 1) return Err(EngineError::link_failed());
  return *created_at;
}

// next_frame reads, decrypts and decodes the next frame; the plaintext is
// kept (wiped on drop) because a chunk frame's view points into it.
struct ReceivedFrame {
  SecretBuffer plaintext;
  LinkFrame frame;
};

EngineResult<ReceivedFrame> next_frame(LinkMailbox& lane, noise::TransportState& transport) {
  const Bytes message = ORV_TRY(lane.next());
  auto plain = linking::link_decrypt(transport, message);
  if (!plain) return Err(EngineError::link_failed());
  ReceivedFrame out{std::move(plain).value(), {}};
  auto frame = linking::decode_link_frame(out.plaintext.span());
  if (!frame) return Err(EngineError::link_failed());
  out.frame = *frame;
  return out;
}

// receive_bundle reads chunk frames until the bundle is whole.
EngineResult<SecretBuffer> receive_bundle(LinkMailbox& lane, noise::TransportState& transport) {
  linking::LinkChunkAssembly assembly;
  for (;;) {
    const Bytes message = ORV_TRY(lane.next());
    auto plain = linking::link_decrypt(transport, message);
    if (!plain) return Err(EngineError::link_failed());
    auto frame = linking::decode_link_frame(plain->span());
    if (frame && frame->kind == LinkFrameKind::kFailed) return Err(EngineError::link_failed());
    auto added = linking::add_link_bundle_chunk(assembly, plain->span());
    if (!added) return Err(EngineError::link_failed());
    if (*added) return std::move(**added);
  }
}

// checked_indexes applies the new device's rules to the bundle's index
// list: at least one, none twice, none above 2. Gives them ascending.
EngineResult<std::vector<uint32_t>> checked_indexes(const records::DeviceLinkBundle& bundle) {
  std::vector<uint32_t> indexes;
  for (const records::LinkedIdentity& id : bundle.identities) indexes.push_back(id.index);
  std::sort(indexes.begin(), indexes.end());
  if (indexes.empty()) return Err(EngineError::link_failed());
  if (std::adjacent_find(indexes.begin(), indexes.end()) != indexes.end()) return Err(EngineError::link_failed());
  if (indexes.back() > kHighestIdentity) return Err(EngineError::link_failed());
  return indexes;
}

// JoiningMark brackets a join in the link slot, so that the session the
// join enters does not settle the join's own record before the join has
// checked its window.
class JoiningMark {
 public:
  explicit JoiningMark(LinkSlot& slot) : slot_(slot) { slot_.begin_completing(); }
  ~JoiningMark() { slot_.end_completing(); }
  JoiningMark(const JoiningMark&) = delete;
  JoiningMark& operator=(const JoiningMark&) = delete;

 private:
  LinkSlot& slot_;
};

}  // namespace

EngineResult<Bytes> install_link_bundle(Engine& engine, const records::DeviceLinkBundle& bundle,
                                        const SecretArray<32>& vault_key, const storage::VaultRecord& record,
                                        const linking::LinkHandshakeHash& handshake_hash) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  const uint64_t issued_at = engine.now_ms();
  std::vector<LinkProof> proofs;
  for (const records::LinkedIdentity& entry : bundle.identities) {
    auto keys = identity::identity_keys_of(record.secret, entry.index);
    if (!keys) return Err(keys.error());

    olm::Account account = ORV_TRY(identity::new_olm_account());
    auto saved = storage::save_device_state(account, fs, dir, vault_key, entry.index);
    if (!saved) return Err(storage::device_state_engine_error(saved.error()));

    identity::LocalAccountState state;
    state.state.username = entry.username;
    state.state.display_name = entry.username.str();
    ORV_TRY(storage::save_account_state_file(state, fs, dir, vault_key, entry.index));

    auto store = storage::Store::open(fs, dir, entry.index, keys->storage_key());
    if (!store) return Err(EngineError::storage());
    for (const records::FriendRecord& f : entry.friends) {
      ORV_TRY(put_friend(**store, from_stored_entry(f.identity_key, f.entry)));
    }
    if (entry.trust_book) {
      if (!(*store)->kv_put(kTrustNamespace, as_bytes(kTrustBookKey), *entry.trust_book)) {
        return Err(EngineError::storage());
      }
    }

    const Id16 device = identity::identity_device_id(vault_key, record.device_id, entry.index);
    auto proof = prove_link_possession(entry.index, account, *keys, device, issued_at, handshake_hash);
    if (!proof) return Err(linking::link_engine_error(proof.error()));
    proofs.push_back(std::move(proof).value());
  }
  return encode_link_proofs(proofs);
}

EngineResult<SessionInfo> link_device(Engine& engine, std::string_view code, std::string_view new_password,
                                      const LinkTiming& timing, std::stop_token stop) {
  auto secret = linking::parse_pairing_code(code);
  if (!secret) return Err(EngineError::invalid_input(kPairingCodeField));
  if (!password_acceptable(new_password)) return Err(EngineError::invalid_input(kPasswordField));

  SessionGuard guard = engine.lock_session();
  ORV_TRY(engine.refuse_if_retired(guard));
  if (ORV_TRY(engine.vault_present())) return Err(EngineError::vault_exists());
  ORV_TRY(engine.relay_info(stop));

  const linking::MailboxId mailbox = linking::link_mailbox_id(*secret);
  const linking::LinkPsk psk = linking::link_psk(*secret);
  LinkMailbox lane(engine, mailbox, LinkRole::kB, timing, nullptr, stop);

  const uint64_t created_at = ORV_TRY(read_announcement(lane, psk, mailbox));
  const uint64_t wait_began = engine.now_ms();
  if (linking::link_wait_outcome(engine.now_ms(), created_at, wait_began) == linking::LinkWaitOutcome::kExpired) {
    return Err(EngineError::link_expired());
  }

  auto initiator = linking::link_handshake_initiator(psk);
  if (!initiator) return Err(linking::link_engine_error(initiator.error()));
  ORV_TRY(lane.put(initiator->first_message));
  lane.start_wait(created_at, wait_began, 1);
  const Bytes second = ORV_TRY(lane.next());
  auto link = linking::finish_link_handshake(initiator->state, second);
  if (!link) return Err(EngineError::link_failed());

  records::DeviceLinkBundle bundle;
  {
    SecretBuffer encoded = ORV_TRY(receive_bundle(lane, link->transport));
    auto decoded = records::DeviceLinkBundle::from_versioned(encoded.span());
    if (!decoded) return Err(EngineError::link_failed());
    bundle = std::move(decoded).value();
  }
  if (!constant_time_equal(bundle.relay_id, engine.config().relay_id)) return Err(EngineError::relay_untrusted());
  std::vector<uint32_t> indexes = ORV_TRY(checked_indexes(bundle));

  storage::VaultRecord record;
  storage::IdentitySeeds seeds;
  for (const records::LinkedIdentity& id : bundle.identities) {
    seeds.push_back(storage::IdentitySeed{id.index, id.seed.clone()});
  }
  record.secret = std::move(seeds);
  record.account_name = bundle.account_name.str();
  record.device_id = ORV_TRY(identity::new_device_id());
  record.identity_indexes = indexes;
  record.active_identity = indexes.front();
  record.relay_registered = false;

  // Files an earlier account left behind (a seed file above all, which
  // would make this linked device read as a main one) go before the vault
  // is made.
  if (auto wiped = storage::wipe_vault_files(engine.file_system(), engine.config().data_dir); !wiped) {
    return Err(storage::to_engine_error(wiped.error()));
  }
  storage::OpenedVault opened = ORV_TRY(engine.run_blocking(
      [&fs = engine.file_system(), dir = engine.config().data_dir, password = storage::password_secret(new_password),
       params = engine.config().vault_kdf, rec = record.clone()]() mutable {
        return storage::job_create(fs, dir, std::move(password), params, std::move(rec));
      }));
  FilesGuard files(engine);
  const JoiningMark joining(engine.link_slot());

  const Bytes proofs =
      ORV_TRY(install_link_bundle(engine, bundle, opened.vault_key, opened.record, link->handshake_hash));
  // Recorded before the proofs go out: from then on the existing device may
  // list this one, and a process killed after that point comes back from
  // these files; its next session posts the confirmation this one could
  // not, so that the existing device does not take a running device back.
  const JoinedLink joined{mailbox, linking::link_confirm_tag(link->handshake_hash)};
  ORV_TRY(save_joined_link(engine, opened.vault_key, joined));
  {
    const SecretBuffer frame = linking::encode_link_frame(LinkFrame::proofs(proofs));
    auto sealed = linking::link_encrypt(link->transport, frame.span());
    if (!sealed) return Err(EngineError::link_failed());
    ORV_TRY(lane.put(*sealed));
  }
  {
    ReceivedFrame verdict = ORV_TRY(next_frame(lane, link->transport));
    if (verdict.frame.kind != LinkFrameKind::kDone) return Err(EngineError::link_failed());
  }
  const uint64_t done_at = engine.now_ms();

  engine.session_cache().clear_session();
  UnlockedSession session = ORV_TRY(enter_unlocked(engine, std::move(opened), stop));
  // The other device takes this one back out of the lists when no
  // confirmation comes within twice this window after its done; past the
  // window this device cannot be sure it is still listed, so it ends as the
  // code does when it runs out and both ends agree that it was not linked.
  const uint64_t now = engine.now_ms();
  if (now > done_at && now - done_at > linking::kLinkConfirmWindowMs) {
    engine.session_work().stop_transport(engine, session);
    engine.session_cache().clear_session();
    return Err(EngineError::link_expired());
  }
  // A confirmation whose answer stays unclear leaves the record, and the
  // next session posts it again; this device stays linked meanwhile, since
  // a device taken back later is told so by the relay, whereas one wiped
  // here while the other side keeps it would be listed for good.
  if (post_link_confirmation(engine, joined.mailbox, joined.confirm, stop)) (void)remove_joined_link(engine);
  files.dismiss();
  const SessionInfo info = session_info(session);
  engine.install_session(guard, std::move(session));
  return info;
}

}  // namespace orv::engine
