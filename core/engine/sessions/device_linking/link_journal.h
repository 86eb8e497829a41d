// The existing device's record of a link whose device lists it is changing:
// "vault.link", written before the first list naming the new device is
// published and removed once the new device has confirmed that it runs, or
// once the new device has been taken out of the lists again. A link that
// did not finish (the process died, a reply was lost, the new device gave
// up and wiped itself) then never leaves an entry for a device that exists
// nowhere: the record says which entries to take back.
//
// The file is sealed under a subkey of the vault key, and its name starts
// with "vault.", so a wipe takes it with the rest of the account.
//
// Every function here runs under the session lock, on the session it is
// given.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/engine/hub/session_work.h"
#include "core/linking/handshake.h"
#include "core/linking/pairing.h"

namespace orv::engine {

inline constexpr std::string_view kLinkJournalFile = "vault.link";

// LinkJournal: one link in progress.
//
// Layout (version 1): u8 version, 16-byte mailbox id, 32-byte confirm tag,
// u64 little-endian confirm_by_ms, u8 count, then count entries of
// (u32 little-endian identity index, 16-byte device id). Nothing follows.
struct LinkJournal {
  linking::MailboxId mailbox{};
  linking::LinkConfirmTag confirm{};
  // confirm_by_ms: 0 while the done frame has not gone out (the new device
  // cannot have finished); afterwards the engine-clock moment after which
  // an unconfirmed device is taken back.
  uint64_t confirm_by_ms = 0;
  // devices: (identity index, new device id) for every identity whose list
  // may name the new device, ascending by index.
  std::vector<std::pair<uint32_t, Id16>> devices;
  bool operator==(const LinkJournal&) const = default;
};

// encode_link_journal / decode_link_journal: the layout above; decode fails
// (nullopt) on any other length, version or a count above 3.
Bytes encode_link_journal(const LinkJournal& journal);
std::optional<LinkJournal> decode_link_journal(ByteView bytes);

// save_link_journal writes the record atomically; storage errors as the
// vault maps them.
EngineResult<void> save_link_journal(Engine& engine, UnlockedSession& session,
                                     const LinkJournal& journal);
// load_link_journal reads it: nullopt when there is none. A file that does
// not open or decode is VaultCorrupt.
EngineResult<std::optional<LinkJournal>> load_link_journal(Engine& engine,
                                                           UnlockedSession& session);
// remove_link_journal shreds it; an absent one is success.
EngineResult<void> remove_link_journal(Engine& engine);

// for_link_identity runs step with identity index as the session's active
// identity: the active one directly; another one opened and swapped in,
// with the cached relay session (the active identity's) emptied on the way
// in and on the way out, since that identity's device authenticates as
// itself. swapped is set when another identity was swapped in, so the
// caller knows to sync the active identity again afterwards.
EngineResult<void> for_link_identity(Engine& engine, UnlockedSession& session, uint32_t index,
                                     bool& swapped,
                                     const std::function<EngineResult<void>()>& step);

// take_back_linked_devices revokes each journal device in its identity's
// list (a device the list does not hold active is left alone), then syncs
// the active identity again when another one was swapped in. Stops at the
// first failure; the journal stays for the next try.
EngineResult<void> take_back_linked_devices(Engine& engine, UnlockedSession& session,
                                            const LinkJournal& journal, std::stop_token stop = {});

// link_confirmed reads the new device's lane once: true when it holds the
// journal's confirm tag. Relay errors as usual.
EngineResult<bool> link_confirmed(Engine& engine, const LinkJournal& journal,
                                  std::stop_token stop = {});

// settle_link_journal ends a recorded link that no running completion is
// waiting on: confirmed (or still inside its confirm window), the record is
// kept or dropped and the devices stay; otherwise they are taken back and
// the record is dropped. Nothing recorded is success. A failure (offline)
// keeps the record for the next call.
EngineResult<void> settle_link_journal(Engine& engine, UnlockedSession& session,
                                       std::stop_token stop = {});

// settle_device_link is settle_link_journal unless a completion is running
// in this engine now (that one owns its record).
EngineResult<void> settle_device_link(Engine& engine, UnlockedSession& session,
                                      std::stop_token stop = {});

// LinkSessionWork settles a recorded link whenever a session starts or
// switches identity (an unlock after a restart above all); its other steps
// do nothing. rest, when given, is asked first at every step.
class LinkSessionWork final : public SessionWork {
 public:
  explicit LinkSessionWork(std::shared_ptr<SessionWork> rest = nullptr);
  void end_session_work(Engine& engine) override;
  void stop_transport(Engine& engine, UnlockedSession& session) override;
  void resume_trust(Engine& engine, UnlockedSession& session) override;

 private:
  std::shared_ptr<SessionWork> rest_;
};

}  // namespace orv::engine
