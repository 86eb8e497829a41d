// Device linking on the new device (the role "b" end): an installation
// without an account types the pairing code shown on a signed-in device and
// becomes one more device of that account, holding the identities it was
// given (their seeds, not the master seed) under a new vault password.
//
// link_device is a blocking engine call for a command worker. It holds the
// session lock for its whole run, waits included, so every other operation
// that needs the session waits until the link ends.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/base/secret.h"
#include "core/engine/hub/engine.h"
#include "core/engine/sessions/lifecycle/password.h"
#include "core/engine/sessions/device_linking/link_mailbox.h"
#include "core/linking/handshake.h"
#include "core/records/devices.h"
#include "core/storage/vault.h"

namespace orv::engine {

inline constexpr std::string_view kPairingCodeField = "pairing code";
// link_device runs the whole link and answers the new session. In order:
// the code must read (InvalidInput "pairing code") and the password pass
// password_acceptable (InvalidInput "password") before any relay call; an
// existing vault is VaultExists; the relay's description must verify. The
// mailbox must hold exactly the announcement (link failed otherwise: none,
// a bad one, or a code in use), not older than 120,000 ms (code expired).
// Handshake, bundle and verdict failures are link failed; a bundle for
// another relay is RelayUntrusted. Nothing is written before the bundle
// checks out; once the vault exists, any later failure wipes the account
// files again, so the installation is back to no vault. After done and the
// new session's first sync it posts the confirmation (link_confirm_tag),
// without which the other device takes it out of the lists again; when
// that took longer than kLinkConfirmWindowMs after done it wipes itself and
// answers code expired instead.
EngineResult<SessionInfo> link_device(Engine& engine, std::string_view code, std::string_view new_password,
                                      const LinkTiming& timing = {}, std::stop_token stop = {});

// install_link_bundle writes every identity of the bundle, in its order:
// a fresh Olm account as the device state, a new account state naming the
// identity's username, the identity's store with its friends and trust
// book; and returns the encoded proofs (one per identity, same order).
// Later identities are not written once one fails; the caller wipes.
EngineResult<Bytes> install_link_bundle(Engine& engine, const records::DeviceLinkBundle& bundle,
                                        const SecretArray<32>& vault_key, const storage::VaultRecord& record,
                                        const linking::LinkHandshakeHash& handshake_hash);

}  // namespace orv::engine
