#include "core/engine/sessions/device_linking/linking_existing.h"

#include <algorithm>
#include <utility>

#include "core/base/clock.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/sessions/device_linking/link_journal.h"
#include "core/engine/sessions/device_linking/link_proofs.h"
#include "core/engine/sessions/device_linking/link_slot.h"
#include "core/identity/identity_context.h"
#include "core/records/devices.h"
#include "core/storage/keys.h"
#include "core/storage/state_files.h"

namespace orv::engine {

using linking::LinkError;
using linking::LinkFrame;
using linking::LinkFrameKind;
using linking::LinkRole;

namespace {

bool contains(const std::vector<Id16>& ids, const Id16& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}


// BundleSource is what the bundle needs of one identity: its account state
// and its store, the session's own for the active identity. The state and
// store are found when asked: a loaded state moves with the value, so a
// pointer taken into it before a move would be left behind.
struct BundleSource {
  std::optional<identity::LocalAccountState> loaded_state;
  std::unique_ptr<storage::Store> opened_store;
  const identity::AccountState* session_state = nullptr;
  storage::Store* session_store = nullptr;

  const identity::AccountState& state() const { return loaded_state ? loaded_state->state : *session_state; }
  storage::Store& store() const { return opened_store ? *opened_store : *session_store; }
};

EngineResult<BundleSource> bundle_source(Engine& engine, UnlockedSession& session, uint32_t index) {
  BundleSource src;
  if (index == session.identity().index) {
    src.session_state = &session.identity().account.state;
    src.session_store = session.identity().store.get();
    return src;
  }
  identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(session.vault_record().secret, index));
  src.loaded_state = ORV_TRY(storage::load_account_state_file<identity::LocalAccountState>(
      engine.file_system(), engine.config().data_dir, session.vault_key(), index));
  auto store = storage::Store::open(engine.file_system(), engine.config().data_dir, index, keys.storage_key());
  if (!store) return Err(EngineError::storage());
  src.opened_store = std::move(store).value();
  return src;
}

// main_identity_state is identity 0's account state, which records every
// identity's username; nullopt when this device does not hold identity 0.
EngineResult<std::optional<identity::AccountState>> main_identity_state(Engine& engine,
                                                                         UnlockedSession& session) {
  if (!session.holds_identity(identity::kMainIdentity) &&
      session.identity().index != identity::kMainIdentity) {
    return std::optional<identity::AccountState>();
  }
  if (session.identity().index == identity::kMainIdentity) {
    return std::optional<identity::AccountState>(session.identity().account.state);
  }
  auto local = ORV_TRY(storage::load_account_state_file<identity::LocalAccountState>(
      engine.file_system(), engine.config().data_dir, session.vault_key(), identity::kMainIdentity));
  return std::optional<identity::AccountState>(std::move(local.state));
}

// check_and_add verifies one proof per identity and adds the new device to
// each identity's list. The link record is written first, before any list
// naming the device is published, so that a process that dies at any later
// point (a list taken by the relay whose answer never came above all)
// leaves this device knowing which entries to take back. recorded tells the
// caller whether the record exists.
EngineResult<void> check_and_add(Engine& engine, const PendingLink& pending, const LinkFrame& frame,
                                 const linking::LinkHandshakeHash& handshake_hash,
                                 const linking::MailboxId& mailbox, LinkJournal& journal, bool& recorded) {
  if (frame.kind != LinkFrameKind::kProofs) return Err(EngineError::link_failed());
  auto proofs = decode_link_proofs(frame.data);
  if (!proofs) return Err(EngineError::link_failed());

  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  if (proofs->size() != pending.identities.size()) return Err(EngineError::link_failed());

  std::vector<std::pair<uint32_t, Id16>> accepted;
  for (uint32_t index : pending.identities) {
    auto proof = std::find_if(proofs->begin(), proofs->end(),
                              [&](const LinkProof& p) { return p.index == index; });
    if (proof == proofs->end()) return Err(EngineError::link_failed());
    Key32 identity_key{};
    {
      identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(session->vault_record().secret, index));
      identity_key = keys.identity_key();
    }
    auto device = verify_link_possession(*proof, identity_key, handshake_hash);
    if (!device) return Err(EngineError::link_failed());
    accepted.emplace_back(index, *device);
  }

  // One record is kept: an earlier link still recorded (cancelled after its
  // done, say, and inside its window) is settled before this one replaces
  // it, its devices taken back unless they confirmed, so that it cannot
  // leave a device listed with nothing on disk to undo it.
  if (std::optional<LinkJournal> earlier = ORV_TRY(load_link_journal(engine, *session))) {
    const bool confirmed = earlier->confirm_by_ms != 0 && ORV_TRY(link_confirmed(engine, *earlier));
    if (!confirmed) ORV_TRY(take_back_linked_devices(engine, *session, *earlier));
  }

  journal.mailbox = mailbox;
  journal.confirm = linking::link_confirm_tag(handshake_hash);
  journal.confirm_by_ms = 0;
  journal.devices = accepted;
  ORV_TRY(save_link_journal(engine, *session, journal));
  recorded = true;

  EngineResult<void> result = Ok();
  bool swapped = false;
  for (const auto& entry : accepted) {
    const Id16 device = entry.second;
    result = for_link_identity(engine, *session, entry.first, swapped,
                               [&] { return add_linked_device(engine, *session, device); });
    if (!result) break;
  }
  if (swapped) {
    auto synced = engine.account_sync().sync_account(engine, *session, {});
    session->set_relay_registered(synced.has_value());
  }
  return result;
}

// settle_now ends the recorded link under the session lock: confirmed, or
// taken back. A failure keeps the record for the next unlock.
EngineResult<void> settle_now(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  return settle_link_journal(engine, *session);
}

// CompletingMark brackets a completion in the link slot.
class CompletingMark {
 public:
  explicit CompletingMark(LinkSlot& slot) : slot_(slot) { slot_.begin_completing(); }
  ~CompletingMark() { slot_.end_completing(); }
  CompletingMark(const CompletingMark&) = delete;
  CompletingMark& operator=(const CompletingMark&) = delete;

 private:
  LinkSlot& slot_;
};

}  // namespace

EngineResult<SecretBuffer> build_link_bundle(Engine& engine, UnlockedSession& session,
                                             const std::vector<uint32_t>& indexes) {
  const storage::VaultRecord& record = session.vault_record();
  records::DeviceLinkBundle bundle;
  auto name = records::AccountName::from_decoded(record.account_name);
  if (!name) return Err(EngineError::crypto());
  bundle.account_name = std::move(*name);
  bundle.relay_id = engine.config().relay_id;

  std::optional<std::optional<identity::AccountState>> main_state;
  for (uint32_t index : indexes) {
    records::LinkedIdentity entry;
    entry.index = index;
    auto seed = storage::identity_seed(record.secret, index);
    if (!seed) return Err(EngineError::crypto());
    entry.seed = std::move(seed).value();

    BundleSource src = ORV_TRY(bundle_source(engine, session, index));
    if (src.state().username) {
      entry.username = *src.state().username;
    } else {
      if (!main_state) main_state = ORV_TRY(main_identity_state(engine, session));
      const std::optional<identity::AccountState>& main = *main_state;
      if (!main) return Err(EngineError::internal());
      auto it = main->identities.find(index);
      if (it == main->identities.end()) return Err(EngineError::internal());
      entry.username = it->second;
    }
    FriendsAndTrustBook carried = ORV_TRY(collect_friends_and_trust_book(src.store()));
    for (const FriendEntry& f : carried.friends) entry.friends.push_back({f.identity, to_stored_entry(f)});
    entry.trust_book = std::move(carried.trust_book);
    bundle.identities.push_back(std::move(entry));
  }

  // Reserved at its exact size first (a bundle too large to send is only
  // refused after this), so the seeds leave no partial copy in freed heap.
  SecretBuffer out = records::encode_versioned_secret(bundle);
  for (records::LinkedIdentity& id : bundle.identities) {
    if (id.trust_book) secure_wipe(id.trust_book->data(), id.trust_book->size());
  }
  return out;
}

EngineResult<PairingOffer> start_device_link(Engine& engine, std::vector<uint32_t> identities) {
  const uint64_t generation = engine.link_slot().reset(EngineError::link_expired());

  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));

  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  if (identities.empty()) return Err(EngineError::invalid_input(kIdentitiesField));
  for (uint32_t index : identities) {
    if (!session->holds_identity(index)) return Err(EngineError::invalid_input(kIdentitiesField));
  }
  // An earlier link that never finished is ended before a new one begins;
  // when that cannot be done now, the next unlock does it.
  (void)settle_device_link(engine, *session);

  {
    SecretBuffer bundle = ORV_TRY(build_link_bundle(engine, *session, identities));
    auto chunks = linking::take_link_bundle_chunks(bundle.span());
    if (!chunks) return Err(linking::link_engine_error(chunks.error()));
  }

  ORV_TRY(engine.relay_info());

  auto secret = linking::new_pairing_secret();
  if (!secret) return Err(linking::link_engine_error(secret.error()));
  const uint64_t created_at = engine.now_ms();
  const linking::MailboxId mailbox = linking::link_mailbox_id(*secret);
  {
    const std::array<uint8_t, linking::kLinkAnnouncementBytes> announcement = [&] {
      const linking::LinkPsk psk = linking::link_psk(*secret);
      return linking::link_announce_record(psk, mailbox, created_at);
    }();
    const LinkTiming timing;
    LinkMailbox lane(engine, mailbox, LinkRole::kA, timing);
    ORV_TRY(lane.put(announcement));
  }

  auto [waiter, receiver] = make_link_channel();
  // The shown expiry comes from the same engine-clock reading the
  // announcement carries and every later check measures from.
  PairingOffer offer{linking::format_pairing_code(*secret),
                     created_at > UINT64_MAX - linking::kPairingCodeLifetimeMs
                         ? UINT64_MAX
                         : created_at + linking::kPairingCodeLifetimeMs};
  PendingLink pending{std::move(identities), std::move(secret).value(), created_at, std::move(receiver)};
  ORV_TRY(engine.link_slot().store(generation, std::move(pending), std::move(waiter)));
  return offer;
}

void cancel_device_link(Engine& engine) { engine.link_slot().reset(EngineError::link_expired()); }

EngineResult<LinkExchange> run_link_exchange(Engine& engine, const linking::MailboxId& mailbox,
                                             const linking::LinkPsk& psk,
                                             std::vector<SecretBuffer> chunk_frames,
                                             const LinkReceiver* cancel, uint64_t created_at,
                                             uint64_t wait_began, const LinkTiming& timing) {
  LinkMailbox lane(engine, mailbox, LinkRole::kA, timing, cancel);
  lane.start_wait(created_at, wait_began, 0);

  std::optional<linking::LinkResponderReply> reply;
  while (!reply) {
    const Bytes first = ORV_TRY(lane.next());
    // Anything that does not answer as a first handshake message (junk, a
    // message under another code) is dropped; the cursor is past it.
    auto answered = linking::link_handshake_responder(psk, first);
    if (answered) reply.emplace(std::move(answered).value());
  }
  ORV_TRY(lane.put(reply->second_message));

  for (SecretBuffer& frame : chunk_frames) {
    auto sealed = linking::link_encrypt(reply->transport, frame.span());
    if (!sealed) return Err(linking::link_engine_error(sealed.error()));
    ORV_TRY(lane.put(*sealed));
    frame = SecretBuffer();
  }

  for (;;) {
    const Bytes message = ORV_TRY(lane.next());
    auto plain = linking::link_decrypt(reply->transport, message);
    if (!plain) continue;  // a forgery or junk; the transport is unchanged
    return LinkExchange{std::move(plain).value(), reply->handshake_hash, std::move(reply->transport),
                        lane.cursor()};
  }
}

EngineResult<void> add_linked_device(Engine& engine, UnlockedSession& session, const Id16& device,
                                     std::stop_token stop) {
  identity::OwnDeviceList own = ORV_TRY(fetch_device_list(engine, session, stop));
  if (contains(own.list.revoked, device)) return Err(EngineError::link_failed());
  if (contains(own.list.active, device)) return Ok();
  own.list.active.push_back(device);
  return sync_own_device_list(engine, session, own.list, stop);
}

EngineResult<void> complete_device_link(Engine& engine, const LinkTiming& timing) {
  std::optional<PendingLink> pending = engine.link_slot().take();
  if (!pending) return Err(EngineError::link_failed());
  const CompletingMark completing(engine.link_slot());
  const linking::MailboxId mailbox = linking::link_mailbox_id(pending->secret);
  const linking::LinkPsk psk = linking::link_psk(pending->secret);
  const uint64_t wait_began = engine.now_ms();
  if (linking::link_wait_outcome(wait_began, pending->created_at, wait_began) ==
      linking::LinkWaitOutcome::kExpired) {
    return Err(EngineError::link_expired());
  }

  std::vector<SecretBuffer> chunks;
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
    SecretBuffer bundle = ORV_TRY(build_link_bundle(engine, *session, pending->identities));
    auto cut = linking::take_link_bundle_chunks(bundle.span());
    if (!cut) return Err(linking::link_engine_error(cut.error()));
    chunks = std::move(cut).value();
  }

  LinkExchange exchange = ORV_TRY(run_link_exchange(engine, mailbox, psk, std::move(chunks), &pending->cancel,
                                                    pending->created_at, wait_began, timing));
  auto frame = linking::decode_link_frame(exchange.plaintext.span());
  if (!frame) return Err(linking::link_engine_error(frame.error()));

  LinkJournal journal;
  bool recorded = false;
  const EngineResult<void> outcome =
      check_and_add(engine, *pending, *frame, exchange.handshake_hash, mailbox, journal, recorded);
  LinkMailbox lane(engine, mailbox, LinkRole::kA, timing, &pending->cancel);

  if (!outcome) {
    // A list whose answer was lost may still name the new device: it is
    // taken back before the new device hears that the link failed (and
    // wipes itself), so neither end keeps it. When that cannot be done now,
    // the record stays and the next unlock does it.
    if (recorded) (void)settle_now(engine);
    const SecretBuffer failed = linking::encode_link_frame(LinkFrame::failed());
    if (auto sealed = linking::link_encrypt(exchange.transport, failed.span())) {
      LinkMailbox verdict_lane(engine, mailbox, LinkRole::kA, timing);
      (void)verdict_lane.put(*sealed);
    }
    return outcome;
  }

  // From the moment done is posted the new device may finish, so the
  // record says so first: a restart then waits for its confirmation
  // instead of taking a running device back.
  const uint64_t done_at = engine.now_ms();
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
    journal.confirm_by_ms = done_at > UINT64_MAX - 2 * linking::kLinkConfirmWindowMs
                                ? UINT64_MAX
                                : done_at + 2 * linking::kLinkConfirmWindowMs;
    ORV_TRY(save_link_journal(engine, *session, journal));
  }
  const SecretBuffer verdict = linking::encode_link_frame(LinkFrame::done());
  auto sealed = linking::link_encrypt(exchange.transport, verdict.span());
  if (!sealed) {
    (void)settle_now(engine);
    return Err(EngineError::link_failed());
  }
  // The verdict goes out even when the slot was reset meanwhile: the lists
  // already carry the new device. A done whose answer was lost may still
  // have reached it, so the wait for its confirmation runs whatever the put
  // answered.
  {
    LinkMailbox verdict_lane(engine, mailbox, LinkRole::kA, timing);
    (void)verdict_lane.put(*sealed);
  }

  // The confirmation window is measured from done: the reading rule's
  // 120,000 ms from its start is twice the new device's window.
  lane.start_wait(done_at, done_at, exchange.cursor);
  const linking::LinkConfirmTag& tag = journal.confirm;
  for (;;) {
    auto next = lane.next();
    if (!next) {
      const EngineError& e = next.error();
      // A cancel, a new code or a lock says nothing about the new device,
      // which may be running: the record stays, and the next unlock settles
      // it by what the new device's lane then holds. So does a relay that
      // cannot be reached.
      if (pending->cancel.poll()) return Err(e);
      if (e.kind() == records::EngineErrorKind::kLinkExpired || e.kind() == records::EngineErrorKind::kLinkFailed) {
        // The new device never said it runs: it gave up and wiped itself,
        // or never heard done. Its entries go again.
        (void)settle_now(engine);
        return Err(EngineError::link_expired());
      }
      return Err(e);
    }
    if (next->size() == tag.size() && constant_time_equal(ByteView(*next), ByteView(tag))) break;
  }
  {
    SessionGuard guard = engine.lock_session();
    if (engine.unlocked_session(guard).has_value()) (void)remove_link_journal(engine);
  }
  return Ok();
}

}  // namespace orv::engine
