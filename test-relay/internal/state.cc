/*
 * Turns a folder on disk into the relay's live state: two secret key files and a SQLite database.
 * Each key file is read if it exists and is otherwise generated and written, so later starts get
 * the same keys back. The database then goes through a schema script written to be run again on
 * every start, followed by a check for one column that the script cannot add to an existing table.
 * The steps run strictly in order and the first failure ends the start with a message, so a
 * RelayState is built only once keys, database and schema are all ready.
 */
#include "test-relay/internal/state.h"

#include "core/crypto/random.h"
#include "core/fs/fs.h"

namespace orv::test_relay {
namespace {

// The schema. Tokens that authorise requests are kept only as their derived
// tokens (session tokens as their BLAKE3 hash), so the database never holds a
// usable secret.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS identities (
  identity_key BLOB PRIMARY KEY,
  x25519_key BLOB NOT NULL,
  username TEXT NOT NULL,
  username_fold TEXT NOT NULL UNIQUE,
  account_id INTEGER,
  profile BLOB,
  avatar BLOB,
  suspended INTEGER NOT NULL DEFAULT 0,
  registered_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  cert BLOB NOT NULL,
  PRIMARY KEY (identity_key, device_id)
);
CREATE TABLE IF NOT EXISTS device_lists (
  identity_key BLOB PRIMARY KEY,
  version INTEGER NOT NULL,
  list BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
  account_id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_name TEXT NOT NULL UNIQUE,
  opaque_record BLOB NOT NULL,
  key_backup BLOB NOT NULL,
  main_identity BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS registrations (
  registration_id BLOB PRIMARY KEY,
  kind INTEGER NOT NULL,
  account_name TEXT NOT NULL,
  identity_key BLOB,
  challenge BLOB,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS challenges (
  challenge BLOB PRIMARY KEY,
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS one_time_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  key BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS one_time_key_ids (
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  key_id TEXT NOT NULL,
  PRIMARY KEY (identity_key, device_id, key_id)
);
CREATE TABLE IF NOT EXISTS fallback_keys (
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  key BLOB NOT NULL,
  PRIMARY KEY (identity_key, device_id)
);
CREATE TABLE IF NOT EXISTS key_packages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  package BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS last_resort_key_packages (
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  package BLOB NOT NULL,
  PRIMARY KEY (identity_key, device_id)
);
CREATE TABLE IF NOT EXISTS account_states (
  identity_key BLOB PRIMARY KEY,
  revision INTEGER NOT NULL,
  sealed BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS device_mailbox_tokens (
  identity_key BLOB NOT NULL,
  device_id BLOB NOT NULL,
  token BLOB NOT NULL,
  PRIMARY KEY (identity_key, device_id, token)
);
CREATE INDEX IF NOT EXISTS device_mailbox_tokens_by_token
  ON device_mailbox_tokens (identity_key, token);
-- A folder written before tokens were kept per device held one set per
-- identity: each of the identity's devices is taken to have published it.
CREATE TABLE IF NOT EXISTS mailbox_tokens (
  identity_key BLOB NOT NULL,
  token BLOB NOT NULL,
  PRIMARY KEY (identity_key, token)
);
INSERT OR IGNORE INTO device_mailbox_tokens (identity_key, device_id, token)
  SELECT t.identity_key, d.device_id, t.token FROM mailbox_tokens t
  JOIN devices d ON d.identity_key = t.identity_key;
DROP TABLE mailbox_tokens;
CREATE TABLE IF NOT EXISTS mailbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  identity_key BLOB NOT NULL,
  received_at INTEGER NOT NULL,
  trust INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS mailbox_by_identity ON mailbox (identity_key, seq);
-- mailbox_acks: which of the identity's devices have acknowledged an item.
-- An item leaves a device's view once that device acknowledged it, and the
-- mailbox once every device of the identity's current list has.
CREATE TABLE IF NOT EXISTS mailbox_acks (
  seq INTEGER NOT NULL REFERENCES mailbox (seq) ON DELETE CASCADE,
  device_id BLOB NOT NULL,
  PRIMARY KEY (seq, device_id)
);
CREATE TABLE IF NOT EXISTS groups (
  group_id BLOB PRIMARY KEY,
  epoch INTEGER NOT NULL,
  created_by BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS group_tokens (
  group_id BLOB NOT NULL,
  epoch INTEGER NOT NULL,
  post_token BLOB NOT NULL,
  read_token BLOB NOT NULL,
  PRIMARY KEY (group_id, epoch)
);
CREATE TABLE IF NOT EXISTS group_items (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id BLOB NOT NULL,
  epoch INTEGER NOT NULL,
  is_commit INTEGER NOT NULL,
  message BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS group_items_by_group ON group_items (group_id, seq);
CREATE TABLE IF NOT EXISTS blobs (
  blob_id BLOB PRIMARY KEY,
  owner BLOB NOT NULL,
  size INTEGER NOT NULL,
  key_token BLOB NOT NULL,
  finished INTEGER NOT NULL DEFAULT 0,
  retention INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS blob_chunks (
  blob_id BLOB NOT NULL,
  idx INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (blob_id, idx)
);
CREATE TABLE IF NOT EXISTS link_lanes (
  link_id BLOB NOT NULL,
  side INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (link_id, side, seq)
);
CREATE TABLE IF NOT EXISTS announcement (
  slot INTEGER PRIMARY KEY CHECK (slot = 0),
  id INTEGER NOT NULL,
  text TEXT NOT NULL,
  level INTEGER NOT NULL,
  posted_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS owner_pins (
  username_fold TEXT PRIMARY KEY,
  identity_key BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS room_slots (
  room BLOB PRIMARY KEY,
  next_slot INTEGER NOT NULL
);
)sql";

// add_blob_retention adds the retention column to a blobs table made
// without it.
SqlResult<void> add_blob_retention(Database& db) {
  auto columns = db.query("SELECT name FROM pragma_table_info('blobs') WHERE name = 'retention'");
  if (!columns) return Err(columns.error());
  auto found = columns->step();
  if (!found) return Err(found.error());
  if (*found) return Ok();
  // SQLite accepts a NOT NULL column on a table with rows only if it has a non-NULL default. Rows
  // already in the table then read as retention 0, the same value the schema gives new rows by
  // default.
  return db.exec("ALTER TABLE blobs ADD COLUMN retention INTEGER NOT NULL DEFAULT 0");
}

constexpr size_t kRelayKeyFileSize = 32;
// The file is the OPRF seed followed directly by the private key, with no header or separator. The
// writing and the splitting in open_state both rely on this order.
constexpr size_t kOpaqueKeyFileSize = opaque::kOprfSeedSize + opaque::kPrivateKeySize;

// load_or_create reads a secret file of exactly `size` bytes, or creates it
// with `make` when absent. A file of another size is an error, never
// replaced: it may be a key that records already depend on.
template <typename F>
Result<SecretBuffer, std::string> load_or_create(const std::string& path, size_t size, F&& make) {
  auto& fs = fs::PosixFileSystem::instance();
  auto info = fs.stat(path);
  // A failed stat is not taken as absence. Going on to create a key here could replace one that
  // exists but cannot be inspected at the moment.
  if (!info) return Err("cannot inspect " + path + ": " + info.error().to_string());
  if (info->exists) {
    auto bytes = fs.read_file(path, size);
    if (!bytes) return Err("cannot read " + path + ": " + bytes.error().to_string());
    SecretBuffer out(*bytes);
    // The plain buffer is wiped before the size check, so the error return below leaves no key
    // bytes behind in it either.
    secure_wipe(*bytes);
    // For example, a relay.key of 31 bytes stops the start here, and the file stays as it was.
    if (out.size() != size) return Err(path + " has the wrong size");
    return out;
  }
  // make runs only when the file is absent. If it fails, its error is returned before anything is
  // written.
  SecretBuffer fresh = ORV_TRY(make());
  // The new key is handed out only after the write succeeded. Otherwise the relay could run and
  // store records under a key that the next start would not find.
  auto written = fs::write_file_atomic(fs, path, fresh.span());
  if (!written) return Err("cannot write " + path + ": " + written.error().to_string());
  return fresh;
}

}  // namespace

Result<std::unique_ptr<RelayState>, std::string> open_state(Options options,
                                                            const std::string& dir) {
  auto& fs = fs::PosixFileSystem::instance();
  if (auto made = fs.create_dirs(dir); !made) {
    return Err("cannot create " + dir + ": " + made.error().to_string());
  }

  // The file holds the Ed25519 seed, not the key pair. The pair follows from the seed alone, so
  // the same file gives the same public key, and with it the same relay_id(), after every restart.
  SecretBuffer seed_bytes = ORV_TRY(load_or_create(
      dir + "/relay.key", kRelayKeyFileSize, []() -> Result<SecretBuffer, std::string> {
        SecretBuffer b(kRelayKeyFileSize);
        // A failed fill must end here, or a buffer without proper random bytes would be stored as
        // the relay's lasting key.
        if (!crypto::random_fill(b.span())) return Err(std::string("random source failed"));
        return b;
      }));
  crypto::Ed25519Seed seed = crypto::Ed25519Seed::from(seed_bytes.span());
  auto key = crypto::Ed25519KeyPair::from_seed(seed);

  SecretBuffer opaque_bytes = ORV_TRY(load_or_create(
      dir + "/opaque.key", kOpaqueKeyFileSize, []() -> Result<SecretBuffer, std::string> {
        auto setup = opaque::ServerSetup::generate();
        if (!setup) return Err(std::string("cannot make the password setup"));
        SecretBuffer b(kOpaqueKeyFileSize);
        std::copy(setup->oprf_seed().data(), setup->oprf_seed().data() + opaque::kOprfSeedSize,
                  b.data());
        // The private key starts at offset kOprfSeedSize, right after the seed, and fills the rest
        // of the buffer.
        std::copy(setup->private_key().data(),
                  setup->private_key().data() + opaque::kPrivateKeySize,
                  b.data() + opaque::kOprfSeedSize);
        return b;
      }));
  // A setup generated just now is also rebuilt from its bytes, so first and later starts take the
  // same path. load_or_create has already checked the total length, so the second part is exactly
  // kPrivateKeySize bytes.
  auto setup = opaque::ServerSetup::from_keys(
      opaque_bytes.span().subspan(0, opaque::kOprfSeedSize),
      opaque_bytes.span().subspan(opaque::kOprfSeedSize));
  if (!setup) return Err(dir + "/opaque.key does not hold a password setup");

  // The path always has a file name, so this never meets the empty path that opens an in-memory
  // database.
  auto db = Database::open(dir + "/relay.sqlite");
  if (!db) return Err("cannot open the database: " + db.error().message);
  // This must run on every open, not just the first: foreign_keys is a per-connection setting, and
  // the cascade from mailbox to mailbox_acks depends on it. The script also creates mailbox_tokens
  // if missing before it copies and drops it, so those steps work when an earlier start already
  // removed the table. It has to come before add_blob_retention, whose ALTER needs the blobs table
  // to exist.
  if (auto s = db->exec(kSchema); !s) return Err("cannot make the schema: " + s.error().message);
  // A database made before blobs had a retention keeps its blobs as kept.
  if (auto s = add_blob_retention(*db); !s) return Err("cannot add the blob retention: " + s.error().message);

  auto state = std::make_unique<RelayState>(std::move(options), std::move(key),
                                            std::move(setup).value(), std::move(db).value());
  // options has been moved into the state, so the time and the GIFs are taken through state from
  // here on. now() uses the clock from the options if one was given, else the system clock.
  state->started_at_ms = state->now();
  // The options are const, so the handlers' changeable list starts as a copy of theirs. mu is not
  // held because no other thread can reach the state before it is returned.
  state->gifs = state->options.gifs;
  return state;
}

}  // namespace orv::test_relay
