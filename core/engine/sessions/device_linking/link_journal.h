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

// settle_device_link is settle_link_journal and settle_joined_link unless a
// completion or a join is running in this engine now (that one owns its
// record).
EngineResult<void> settle_device_link(Engine& engine, UnlockedSession& session,
                                      std::stop_token stop = {});

// The new device's record of a link it joined: "vault.joined", written
// before its proofs go out and removed once its confirmation is on the
// lane. A new device killed after that point may come back from its files
// already listed on the existing device, which waits for the confirmation
// and takes back a device that never sent one; the record lets the next
// session post it, so that a device that runs is never taken back by a
// later settle.
//
// Layout (version 1): u8 version, 16-byte mailbox id, 32-byte confirm tag.
// Nothing follows.
inline constexpr std::string_view kJoinedLinkFile = "vault.joined";

struct JoinedLink {
  linking::MailboxId mailbox{};
  linking::LinkConfirmTag confirm{};
  bool operator==(const JoinedLink&) const = default;
};

// encode_joined_link / decode_joined_link: the layout above; decode fails
// (nullopt) on any other length or version.
Bytes encode_joined_link(const JoinedLink& joined);
std::optional<JoinedLink> decode_joined_link(ByteView bytes);

// save_joined_link writes the record atomically under vault_key; storage
// errors as the vault maps them. It takes the key rather than a session
// because the new device writes it before its session exists.
EngineResult<void> save_joined_link(Engine& engine, const SecretArray<32>& vault_key,
                                    const JoinedLink& joined);
// load_joined_link reads it: nullopt when there is none. A file that does
// not open or decode is VaultCorrupt.
EngineResult<std::optional<JoinedLink>> load_joined_link(Engine& engine,
                                                         const SecretArray<32>& vault_key);
// remove_joined_link shreds it; an absent one is success.
EngineResult<void> remove_joined_link(Engine& engine);

// post_link_confirmation puts the confirm tag on the new device's lane. An
// unclear answer is checked against the lane before it is sent once more.
// True when the tag is known to be on the lane.
bool post_link_confirmation(Engine& engine, const linking::MailboxId& mailbox,
                            const linking::LinkConfirmTag& tag, std::stop_token stop = {});

// settle_joined_link posts the confirmation of a joined link whose record is
// still on disk, then drops the record. Nothing recorded is success; a
// confirmation that could not be posted keeps the record for the next
// session. A device the existing one already took back is refused by the
// relay at its next sign-in, so a late confirmation can only keep a
// device that is still listed.
EngineResult<void> settle_joined_link(Engine& engine, UnlockedSession& session,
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
