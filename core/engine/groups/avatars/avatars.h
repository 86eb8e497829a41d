// Avatars: setting the active identity's picture and fetching any
// identity's, checked against the avatar hash its owner signed in its
// profile card, with the engine's AvatarCache in front of the relay.
//
// Blocking engine calls for command workers. The picture work (decoding,
// scaling, encoding) and the file read run on the engine's blocking pool.
// set_avatar holds the session lock from the session check through the
// upload, the change step and the cache refresh; avatar_of takes it only for
// short cache reads and writes, never across a relay call, and writes the
// caches only while the unlock generation it started with is current.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/images/avatar.h"

namespace orv::engine {

inline constexpr std::string_view kPathField = "path";

// set_avatar makes the avatar from picture bytes and publishes it: over
// 2 MiB, or a picture the pipeline refuses, is InvalidInput "avatar"; then,
// under the session lock, the PNG goes to the relay (retry rule; a failure
// here changes nothing), the held account state takes the new hash through
// the change step, and the cached own card and the avatar cache are
// refreshed. Gives the avatar hash.
EngineResult<images::AvatarHash> set_avatar(Engine& engine, ByteView picture, std::stop_token stop = {});

// avatar_of gives an identity's avatar PNG, or nullopt when it has no
// profile, no avatar hash, or the relay has no avatar. Bytes that do not
// hash to the card's avatar hash make it fetch the card again; when the
// fresh card still names another hash it is Crypto. A card that does not
// verify for the key is RelayUntrusted, as is an avatar over 262,144 bytes.
EngineResult<std::optional<Bytes>> avatar_of(Engine& engine, const Key32& identity, std::stop_token stop = {});

// FileReadFailure is a picture file that could not be opened, inspected or
// read: the page shows the system's text for sys_errno.
struct FileReadFailure {
  int sys_errno = 0;
  std::string text() const;
  bool operator==(const FileReadFailure&) const = default;
};

using AvatarCommandError = std::variant<EngineError, FileReadFailure>;

// set_avatar_from_file is the command's work: path must be absolute
// (InvalidInput "path", before the file is touched); the file is read on the
// blocking pool (regular files only, at most 2 MiB: over is InvalidInput
// "avatar", other failures FileReadFailure); then set_avatar. Gives the
// hash as 64 lower-case hex digits.
Result<std::string, AvatarCommandError> set_avatar_from_file(Engine& engine, std::string_view path,
                                                             std::stop_token stop = {});

// avatar_of_hex is the command's work: identity as 64 hex digits in either
// case (InvalidInput "identity"), the avatar as standard Base64 with
// padding, or nullopt.
EngineResult<std::optional<std::string>> avatar_of_hex(Engine& engine, std::string_view identity_hex,
                                                       std::stop_token stop = {});

}  // namespace orv::engine
