// The release manifest the update endpoint serves:
//
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}},
//    "url": "https://…", "signature": "…"}
//
// `version` is required; `notes` and `pub_date` may be absent or null; the
// package for this computer is the `platforms` entry of its target, else
// the top-level `url` and `signature`. Members are read strictly: a member
// given twice, a member of the wrong type and text after the object are
// refused, so two readers of the same manifest never see two releases.
// Other members are left alone.
//
// Thread contract: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "desktop/updater/semver.h"

namespace orv::desktop::updater {

// The manifest body a check reads at most.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

struct Package {
  std::string url;
  std::string signature;
  bool operator==(const Package&) const = default;
};

struct Manifest {
  std::string version_text;
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // package: none when the manifest names none for the target.
  std::optional<Package> package;
  // raw_json: the manifest as compact JSON.
  std::string raw_json;
};

// parse_manifest reads a manifest body for `target` ("linux-x86_64").
Result<Manifest, std::string> parse_manifest(std::string_view body, std::string_view target);

// this_target is "linux-" + the machine name (uname), "linux-x86_64".
std::string this_target();

}  // namespace orv::desktop::updater
