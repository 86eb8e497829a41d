// What the room commands read of the servers this device holds: each
// server's custom emoji registry (to resolve the page's emoji picks), the
// server list and a server as this identity sees it (for the channels the
// room list shows). The servers area provides the real source; NoServers
// holds none until it is wired in.
//
// Thread contract: every call is made with the engine's session lock held
// by the caller; implementations must not take it.
#pragma once

#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/room_records/server_views.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/stamp.h"

namespace orv::engine {

class UnlockedSession;

// ServerEmojiEntry is one entry of a server's custom emoji and sticker
// registry.
struct ServerEmojiEntry {
  records::Id16 id{};
  records::CustomEmojiEntry entry;
};

// ServerEmojiSource reaches the servers' emoji registries.
class ServerEmojiSource {
 public:
  virtual ~ServerEmojiSource() = default;
  // registry is the server's registry in id order, nothing when the device
  // does not hold the server, or Storage.
  virtual Result<std::optional<std::vector<ServerEmojiEntry>>, records::EngineError> registry(
      UnlockedSession& session, const records::Id16& server) = 0;
};

// ServerRooms adds what the room list reads of the servers.
class ServerRooms : public ServerEmojiSource {
 public:
  // server_list is every server this device is or was in, in the servers
  // area's order, or its error.
  virtual Result<std::vector<ServerListEntry>, records::EngineError> server_list(UnlockedSession& session) = 0;
  // server_view is the server as this identity sees it: its channel list
  // holds only the channels this identity may read, each under its room id.
  virtual Result<ServerView, records::EngineError> server_view(UnlockedSession& session,
                                                               const records::Id16& server) = 0;
};

// NoServers holds no server: the list is empty, no registry is found (so
// every pick names an unknown server) and any server asked for is
// InvalidInput "server".
class NoServers final : public ServerRooms {
 public:
  Result<std::optional<std::vector<ServerEmojiEntry>>, records::EngineError> registry(
      UnlockedSession&, const records::Id16&) override {
    return std::optional<std::vector<ServerEmojiEntry>>();
  }
  Result<std::vector<ServerListEntry>, records::EngineError> server_list(UnlockedSession&) override {
    return std::vector<ServerListEntry>{};
  }
  Result<ServerView, records::EngineError> server_view(UnlockedSession&, const records::Id16&) override {
    return Err(records::EngineError::invalid_input("server"));
  }
};

}  // namespace orv::engine
