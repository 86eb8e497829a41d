/*
 * Keeps two sealed on-disk records of a device link, one for each end, and settles what an
 * interrupted link left behind. Both records take the same path: a fixed byte layout, a file
 * sealed under its own subkey, and a load that tells a missing file from a damaged one. Settling
 * loads the record, does the relay work it calls for, and removes the file only once that work has
 * succeeded, so a failure leaves the record for another call. Devices are taken back one identity
 * at a time, with the session switched to that identity while its list changes.
 */
#include "core/engine/sessions/device_linking/link_journal.h"

#include <algorithm>

#include "core/engine/state/devices/device_ops.h"
#include "core/engine/sessions/device_linking/link_slot.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"

namespace orv::engine {

namespace {

// The sealed-file kind of "vault.link"; the vault's other files use 1 to 5.
constexpr uint8_t kKindLinkJournal = 6;
constexpr uint8_t kLinkJournalVersion = 1;
// The head is 1 + 16 + 32 + 8 + 1 = 58 bytes, with the entry count in its last byte, offset 57. A
// full journal of three 20-byte entries is 58 + 60 = 118 bytes.
constexpr size_t kHeadBytes = 1 + 16 + 32 + 8 + 1;
constexpr size_t kEntryBytes = 4 + 16;
constexpr size_t kMostEntries = 3;
constexpr uint8_t kKindJoinedLink = 7;
constexpr uint8_t kJoinedLinkVersion = 1;
constexpr size_t kJoinedLinkBytes = 1 + 16 + 32;

std::string journal_path(Engine& engine) {
  return storage::join_path(engine.config().data_dir, kLinkJournalFile);
}

storage::Key32 journal_key(UnlockedSession& session) {
  return storage::vault_subkey(session.vault_key(), as_bytes("link-journal"));
}

std::string joined_path(Engine& engine) {
  return storage::join_path(engine.config().data_dir, kJoinedLinkFile);
}

storage::Key32 joined_key(const SecretArray<32>& vault_key) {
  // The label differs from the journal's, so the two files are sealed under separate subkeys of
  // the same vault key.
  return storage::vault_subkey(vault_key, as_bytes("link-joined"));
}

// Shifting out the lowest byte first gives the same file whatever the host's byte order: 300 is
// written as 2c 01 00 00.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads back what put_u32 and put_u64 wrote, with n of 4 or 8. It does no bounds check, so the
// caller must already know that at + n lies within bytes.
uint64_t get_le(ByteView bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

}  // namespace

Bytes encode_link_journal(const LinkJournal& journal) {
  Bytes out;
  out.reserve(kHeadBytes + kEntryBytes * journal.devices.size());
  out.push_back(kLinkJournalVersion);
  out.insert(out.end(), journal.mailbox.begin(), journal.mailbox.end());
  out.insert(out.end(), journal.confirm.begin(), journal.confirm.end());
  put_u64(out, journal.confirm_by_ms);
  // Callers must keep devices to at most three: nothing is checked here, and decode_link_journal
  // refuses a higher count, which would make the saved file load as corrupt.
  out.push_back(static_cast<uint8_t>(journal.devices.size()));
  for (const auto& [index, device] : journal.devices) {
    put_u32(out, index);
    out.insert(out.end(), device.begin(), device.end());
  }
  return out;
}

std::optional<LinkJournal> decode_link_journal(ByteView bytes) {
  // The length is tested before bytes[0] is read, so empty input is refused without being indexed,
  // and the count byte below is sure to exist.
  if (bytes.size() < kHeadBytes || bytes[0] != kLinkJournalVersion) return std::nullopt;
  const size_t count = bytes[kHeadBytes - 1];
  // The count must account for the length exactly: a count of 2 needs 58 + 40 = 98 bytes, and 97
  // or 99 are refused. The entry loop relies on this to stay in bounds.
  if (count > kMostEntries || bytes.size() != kHeadBytes + kEntryBytes * count) return std::nullopt;
  LinkJournal journal;
  size_t at = 1;
  std::copy_n(bytes.begin() + at, 16, journal.mailbox.begin());
  at += 16;
  std::copy_n(bytes.begin() + at, 32, journal.confirm.begin());
  at += 32;
  journal.confirm_by_ms = get_le(bytes, at, 8);
  // Steps over the 8 bytes of confirm_by_ms and the count byte already read, from offset 49 to the
  // first entry at 58.
  at += 9;
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint32_t>(get_le(bytes, at, 4));
    Id16 device{};
    std::copy_n(bytes.begin() + at + 4, 16, device.begin());
    journal.devices.emplace_back(index, device);
    at += kEntryBytes;
  }
  return journal;
}

EngineResult<void> save_link_journal(Engine& engine, UnlockedSession& session,
                                     const LinkJournal& journal) {
  const Bytes plain = encode_link_journal(journal);
  auto written = storage::write_sealed_file(engine.file_system(), journal_path(engine),
                                            kKindLinkJournal, journal_key(session), plain);
  if (!written) return Err(storage::to_engine_error(written.error()));
  return Ok();
}

EngineResult<std::optional<LinkJournal>> load_link_journal(Engine& engine,
                                                           UnlockedSession& session) {
  auto plain = storage::read_sealed_file(engine.file_system(), journal_path(engine),
                                         kKindLinkJournal, journal_key(session));
  if (!plain) {
    // Only a missing file is the empty success. Any other read failure stays an error, so settling
    // cannot mistake an unreadable record for having nothing to do.
    if (plain.error().kind == storage::VaultErrorKind::kMissing)
      return std::optional<LinkJournal>();
    return Err(storage::to_engine_error(plain.error()));
  }
  auto journal = decode_link_journal(plain->span());
  if (!journal) return Err(EngineError::vault_corrupt());
  return journal;
}

EngineResult<void> remove_link_journal(Engine& engine) {
  auto shredded = storage::shred_file(engine.file_system(), journal_path(engine));
  if (!shredded) return Err(storage::to_engine_error(shredded.error()));
  return Ok();
}

Bytes encode_joined_link(const JoinedLink& joined) {
  Bytes out;
  out.reserve(kJoinedLinkBytes);
  out.push_back(kJoinedLinkVersion);
  out.insert(out.end(), joined.mailbox.begin(), joined.mailbox.end());
  out.insert(out.end(), joined.confirm.begin(), joined.confirm.end());
  return out;
}

std::optional<JoinedLink> decode_joined_link(ByteView bytes) {
  // With exactly 49 bytes the fixed offsets below hold: the mailbox id takes bytes 1 to 16 and the
  // tag bytes 17 to 48.
  if (bytes.size() != kJoinedLinkBytes || bytes[0] != kJoinedLinkVersion) return std::nullopt;
  JoinedLink joined;
  std::copy_n(bytes.begin() + 1, 16, joined.mailbox.begin());
  std::copy_n(bytes.begin() + 17, 32, joined.confirm.begin());
  return joined;
}

EngineResult<void> save_joined_link(Engine& engine, const SecretArray<32>& vault_key,
                                    const JoinedLink& joined) {
  const Bytes plain = encode_joined_link(joined);
  auto written = storage::write_sealed_file(engine.file_system(), joined_path(engine), kKindJoinedLink,
                                            joined_key(vault_key), plain);
  if (!written) return Err(storage::to_engine_error(written.error()));
  return Ok();
}

EngineResult<std::optional<JoinedLink>> load_joined_link(Engine& engine,
                                                         const SecretArray<32>& vault_key) {
  auto plain = storage::read_sealed_file(engine.file_system(), joined_path(engine), kKindJoinedLink,
                                         joined_key(vault_key));
  if (!plain) {
    if (plain.error().kind == storage::VaultErrorKind::kMissing) return std::optional<JoinedLink>();
    return Err(storage::to_engine_error(plain.error()));
  }
  auto joined = decode_joined_link(plain->span());
  if (!joined) return Err(EngineError::vault_corrupt());
  return joined;
}

EngineResult<void> remove_joined_link(Engine& engine) {
  auto shredded = storage::shred_file(engine.file_system(), joined_path(engine));
  if (!shredded) return Err(storage::to_engine_error(shredded.error()));
  return Ok();
}

bool post_link_confirmation(Engine& engine, const linking::MailboxId& mailbox,
                            const linking::LinkConfirmTag& tag, std::stop_token stop) {
  // A failed put may still have reached the relay, so the lane is read before another try, and
  // also after the second one. A failed read just uses up the attempt. False therefore means the
  // tag was not seen, not that it is absent.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (engine.relay().put_link_message(stop, mailbox, true, tag)) return true;
    auto read = engine.relay().get_link_messages(stop, mailbox, true, 0);
    if (!read) continue;
    for (const relay::LinkMessage& m : *read) {
      if (m.body.size() == tag.size() && constant_time_equal(ByteView(m.body), ByteView(tag))) return true;
    }
  }
  return false;
}

EngineResult<void> settle_joined_link(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  std::optional<JoinedLink> joined = ORV_TRY(load_joined_link(engine, session.vault_key()));
  if (!joined) return Ok();
  if (!post_link_confirmation(engine, joined->mailbox, joined->confirm, stop)) {
    return Err(EngineError::relay_unreachable());
  }
  // The record goes last. If removing it fails, the next call posts the tag again, which does no
  // harm because link_confirmed accepts the first match it finds.
  return remove_joined_link(engine);
}

EngineResult<void> for_link_identity(Engine& engine, UnlockedSession& session, uint32_t index,
                                     bool& swapped,
                                     const std::function<EngineResult<void>()>& step) {
  // No swap is needed here, and swapped keeps its value, so one flag can gather the answer over
  // several calls.
  if (index == session.identity().index) return step();
  auto other = identity::open_identity(engine.file_system(), engine.config().data_dir,
                                       session.vault_key(), session.vault_record(), index);
  if (!other) return Err(other.error());
  swapped = true;
  identity::IdentityContext held = std::move(other).value();
  // After this swap, held carries the identity that was active before, and the same call further
  // down puts it back. The registered flag is cleared along with the cache both times, since it
  // described the other identity.
  session.swap_identity(held);
  engine.session_cache().clear_session();
  session.set_relay_registered(false);
  // The result is kept instead of returned at once, so the former identity is restored even when
  // step fails.
  EngineResult<void> result = step();
  session.swap_identity(held);
  engine.session_cache().clear_session();
  session.set_relay_registered(false);
  return result;
}

EngineResult<void> take_back_linked_devices(Engine& engine, UnlockedSession& session,
                                            const LinkJournal& journal, std::stop_token stop) {
  EngineResult<void> result = Ok();
  bool swapped = false;
  for (const auto& entry : journal.devices) {
    const uint32_t index = entry.first;
    const Id16 device = entry.second;
    // An identity that the session neither holds nor has active is passed over without an error,
    // so its entry does not stop the others or keep the journal from being removed.
    if (!session.holds_identity(index) && index != session.identity().index) continue;
    // An error inside the lambda returns only from the lambda, so for_link_identity still swaps
    // back. After a partial failure the whole journal is run again, and entries already revoked
    // publish nothing new.
    result = for_link_identity(engine, session, index, swapped, [&]() -> EngineResult<void> {
      identity::OwnDeviceList own = ORV_TRY(fetch_device_list(engine, session, stop));
      // Revoked rather than dropped: a revocation outlives any older copy of
      // the list that still names the device, and a relink brings a new id.
      if (!identity::revoke_device(own.list, device)) return Ok();
      return sync_own_device_list(engine, session, own.list, stop);
    });
    if (!result) break;
  }
  // The loop breaks on failure instead of returning so that this still runs. A failed sync only
  // leaves the session marked as not registered; it does not change the result.
  if (swapped) {
    auto synced = engine.account_sync().sync_account(engine, session, stop);
    session.set_relay_registered(synced.has_value());
  }
  return result;
}

EngineResult<bool> link_confirmed(Engine& engine, const LinkJournal& journal,
                                  std::stop_token stop) {
  // The new device writes lane "b".
  auto read = engine.relay().get_link_messages(stop, journal.mailbox, true, 0);
  // A failed read is an error and not false, because settle_link_journal would take false, once
  // the window is over, as leave to revoke the device.
  if (!read) return Err(engine_error_from_relay(read.error()));
  for (const relay::LinkMessage& m : *read) {
    if (m.body.size() == journal.confirm.size() &&
        constant_time_equal(ByteView(m.body), ByteView(journal.confirm))) {
      return true;
    }
  }
  return false;
}

EngineResult<void> settle_link_journal(Engine& engine, UnlockedSession& session,
                                       std::stop_token stop) {
  std::optional<LinkJournal> journal = ORV_TRY(load_link_journal(engine, session));
  if (!journal) return Ok();
  // With 0 the lane is not consulted and the devices are taken back straight away. Otherwise the
  // lane is read before the clock, so a tag that arrived late still keeps the device.
  if (journal->confirm_by_ms != 0) {
    // The done frame went out: the new device may be running.
    if (ORV_TRY(link_confirmed(engine, *journal, stop))) return remove_link_journal(engine);
    // The last moment still counts as inside the window: with confirm_by_ms at 5000, a clock at
    // 5000 keeps the record and 5001 goes on to take the devices back.
    if (engine.now_ms() <= journal->confirm_by_ms) return Ok();
  }
  ORV_TRY(take_back_linked_devices(engine, session, *journal, stop));
  return remove_link_journal(engine);
}

EngineResult<void> settle_device_link(Engine& engine, UnlockedSession& session,
                                      std::stop_token stop) {
  if (engine.link_slot().completing()) return Ok();
  // Both run: a device that joined a link may since have offered one.
  const EngineResult<void> joined = settle_joined_link(engine, session, stop);
  ORV_TRY(settle_link_journal(engine, session, stop));
  return joined;
}

// A null rest is replaced by a NoSessionWork, so the methods below can call through rest_ without
// a null check.
LinkSessionWork::LinkSessionWork(std::shared_ptr<SessionWork> rest)
    : rest_(rest ? std::move(rest) : std::make_shared<NoSessionWork>()) {}

void LinkSessionWork::end_session_work(Engine& engine) { rest_->end_session_work(engine); }

void LinkSessionWork::stop_transport(Engine& engine, UnlockedSession& session) {
  rest_->stop_transport(engine, session);
}

void LinkSessionWork::resume_trust(Engine& engine, UnlockedSession& session) {
  // The settle result is dropped on purpose: a session must not fail to resume over it, and a
  // failed settle leaves its record on disk for a later call.
  rest_->resume_trust(engine, session);
  (void)settle_device_link(engine, session);
}

}  // namespace orv::engine
