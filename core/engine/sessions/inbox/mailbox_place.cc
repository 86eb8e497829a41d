/*
 * Loads how far one device's mailbox has been read from the identity's store into the unlocked
 * session, and builds the key and bytes of the stored entry; writing that entry is left to the
 * caller. mailbox_place_of hands out the session's copy while it fits the active identity and
 * device, and otherwise has load_place fill a new one.
 */
#include "core/engine/sessions/inbox/mailbox_place.h"

namespace orv::engine {

ORV_FIELD_CODEC(StoredMailboxPlace)

Bytes mailbox_place_key(Engine& engine, const records::Id16& device) {
  Bytes key(device.begin(), device.end());
  key.insert(key.end(), engine.config().relay_id.begin(), engine.config().relay_id.end());
  return key;
}

Bytes mailbox_place_value(const MailboxPlace& place) {
  StoredMailboxPlace stored;
  stored.met_through = place.met_through;
  stored.retry_from = place.retry_from;
  return stored.to_versioned();
}

namespace {

// load_place reads the stored place into place; a missing entry, one that
// does not read or one that does not hold leaves it at the start.
void load_place(Engine& engine, UnlockedSession& session, MailboxPlace& place) {
  auto value = session.identity().store->kv_get(kMailboxPlaceNs, mailbox_place_key(engine, place.device));
  if (!value || !value->has_value()) return;
  auto stored = StoredMailboxPlace::from_versioned((*value)->span());
  // Both fields are set only after this check, so a stored pair 7, 300 leaves them at 0.
  if (!stored || stored->retry_from > stored->met_through) return;
  place.met_through = stored->met_through;
  place.retry_from = stored->retry_from;
}

}  // namespace

std::shared_ptr<MailboxPlace> mailbox_place_of(Engine& engine, UnlockedSession& session) {
  const identity::IdentityContext& id = session.identity();
  std::shared_ptr<MailboxPlace> place = session.mailbox_place();
  if (!place || place->identity != id.keys.identity_key() || place->device != id.device_id) {
    // A new object replaces the old one, so whoever still holds the old pointer sees no change.
    place = std::make_shared<MailboxPlace>();
    place->identity = id.keys.identity_key();
    place->device = id.device_id;
    load_place(engine, session, *place);
    session.set_mailbox_place(place);
  }
  return place;
}

}  // namespace orv::engine
