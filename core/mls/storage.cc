#include "core/mls/storage.h"

#include <mutex>

namespace orv::mls {

void Storage::put(ByteView key, ByteView value) {
  std::unique_lock lock(mu_);
  map_.insert_or_assign(Bytes(key.begin(), key.end()), SecretBuffer(value));
}

std::optional<SecretBuffer> Storage::get(ByteView key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  return it->second.clone();
}

bool Storage::contains(ByteView key) const {
  std::shared_lock lock(mu_);
  return map_.count(Bytes(key.begin(), key.end())) > 0;
}

void Storage::erase(ByteView key) {
  std::unique_lock lock(mu_);
  map_.erase(Bytes(key.begin(), key.end()));
}

size_t Storage::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

std::vector<std::pair<Bytes, SecretBuffer>> Storage::entries() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<Bytes, SecretBuffer>> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.emplace_back(k, v.clone());
  return out;
}

void Storage::visit(const std::function<void(const EntryViews&)>& fn) const {
  std::shared_lock lock(mu_);
  EntryViews views;
  views.reserve(map_.size());
  for (const auto& [k, v] : map_) views.emplace_back(ByteView(k), v.span());
  fn(views);
}

void Storage::assign(std::vector<std::pair<Bytes, SecretBuffer>> entries) {
  std::map<Bytes, SecretBuffer, BytesLess> fresh;
  for (auto& [k, v] : entries) fresh.insert_or_assign(std::move(k), std::move(v));
  std::unique_lock lock(mu_);
  map_.swap(fresh);
}

Bytes storage_key(StorageKind kind, ByteView id) {
  Bytes k;
  k.reserve(1 + id.size());
  k.push_back(static_cast<uint8_t>(kind));
  append(k, id);
  return k;
}

}  // namespace orv::mls
