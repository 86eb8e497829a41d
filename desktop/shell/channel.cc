/*
 * Turns host messages into numbered JSON records handed to a poster, with one counter shared by
 * messages and the closing record, and reads a channel id out of a call argument.
 */
#include "desktop/shell/channel.h"

#include <nlohmann/json.hpp>

namespace orv::desktop {

bool PageChannel::send(std::string_view message_json) {
  conc::MutexLock lock(mu_);
  if (ended_) {
    return false;
  }
  // message_json is spliced in as it stands, so the caller must pass valid JSON text.
  post_(id_, "{\"index\":" + std::to_string(next_++) + ",\"message\":" + std::string(message_json) + "}");
  return true;
}

void PageChannel::end() {
  conc::MutexLock lock(mu_);
  if (ended_) {
    return;
  }
  ended_ = true;
  post_(id_, "{\"index\":" + std::to_string(next_++) + ",\"end\":true}");
}

std::optional<uint64_t> channel_id_of(std::string_view json) {
  // The false argument turns parse exceptions off: bad text gives a discarded value, which
  // is_object then rejects.
  const nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (!v.is_object() || v.size() != 1 || !v.contains("__orvaneChannel")) {
    return std::nullopt;
  }
  const nlohmann::json& id = v["__orvaneChannel"];
  if (!id.is_number_unsigned()) {
    return std::nullopt;
  }
  return id.get<uint64_t>();
}

}  // namespace orv::desktop
