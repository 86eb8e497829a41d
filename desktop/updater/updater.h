// Updater: finds, downloads, checks and installs signed releases.
//
// A check reads the release manifest from the configured endpoint and,
// when it names a newer version, keeps it as an update resource. A
// download saves that update's package into a new private file, then
// checks its minisign signature against the configured public key before
// anything else may use it; the trusted comment must also name the
// manifest's version, since the manifest itself is not signed and could
// otherwise offer an old signed package as new. Only a checked package
// becomes a resource, and install copies it over the program file only
// while its bytes still hash to what was checked. Every failure is a text
// for the page and leaves no package behind.
//
// Thread contract: every member may be called from any thread at once; a
// call blocks on the network and the disk, so the plugin runs it on the
// task pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/fs/fs.h"
#include "desktop/config/updater_settings.h"
#include "desktop/updater/manifest.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/resources.h"
#include "desktop/updater/semver.h"
#include "desktop/updater/transport.h"

namespace orv::desktop::updater {

// The largest package a download accepts (512 MiB).
inline constexpr uint64_t kMaxPackageBytes = 536870912;

struct UpdaterOptions {
  UpdaterSettings settings;
  std::string running_version = "0.1.0";
  std::string target = this_target();
  // download_dir: the private folder packages are saved in.
  std::string download_dir;
  // program: the program file install replaces (the start-up path).
  std::string program;
  TransportLimits limits;
  uint64_t max_package_bytes = kMaxPackageBytes;
  // files: the file system install and downloads go through; null is the
  // real one.
  fs::FileSystem* files = nullptr;
};

// The metadata a check answers for a newer version.
struct UpdateInfo {
  ResourceId rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string raw_json;
  // to_json: {"rid","currentVersion","version","date","body","rawJson"}.
  std::string to_json() const;
};

// A download's progress, in order: started (with the announced length),
// chunk lengths, finished.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// The update a check found, until the page closes it. Closing it cancels a
// download of it that is under way.
class UpdateResource final : public Resource {
 public:
  UpdateResource(Manifest m) : manifest(std::move(m)) {}
  void on_close() override { cancel.request_stop(); }
  const Manifest manifest;
  std::stop_source cancel;
};

// A checked package on disk, until installed or closed; closing it deletes
// the file.
class PackageResource final : public Resource {
 public:
  PackageResource(fs::FileSystem& files, std::string p, Prehash h, uint64_t n)
      : files_(files), path(std::move(p)), hash(h), size(n) {}
  void on_close() override { (void)files_.remove(path); }

 private:
  fs::FileSystem& files_;

 public:
  const std::string path;
  const Prehash hash;
  const uint64_t size;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // check fetches the manifest within timeout_ms (0: no overall limit).
  // None when the manifest's version is not newer than the running one.
  Result<std::optional<UpdateInfo>, std::string> check(uint64_t timeout_ms, const std::vector<Header>& headers,
                                                       std::stop_token stop);

  // download saves and checks the package of update `rid`; answers the
  // package resource's id.
  Result<ResourceId, std::string> download(ResourceId rid, const std::vector<Header>& headers,
                                           const DownloadEvents& events, std::stop_token stop);

  // install replaces the program file with package `bytes_rid` of update
  // `update_rid`. The package resource is used up either way.
  Result<void, std::string> install(ResourceId update_rid, ResourceId bytes_rid);

  // installed: an install has replaced the program file since this updater
  // was made, so a restart would start the new program.
  bool installed() const { return installed_.load(); }

  ResourceTable& resources() { return resources_; }
  const UpdaterOptions& options() const { return options_; }

 private:
  UpdaterOptions options_;
  fs::FileSystem& files_;
  std::optional<Version> running_;
  // key_: the parsed public key, or why it cannot be used.
  Result<PublicKey, std::string> key_;
  ResourceTable resources_;
  std::atomic<bool> installed_{false};
};

// Fixed texts the page may see.
inline constexpr std::string_view kNoEndpointText = "this build has no update endpoint";

}  // namespace orv::desktop::updater
